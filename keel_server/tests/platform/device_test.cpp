/*
 * These tests check how a playback request becomes a DeviceProfile and its ScreenPrefs. The
 * authorization text supplies the client, name, id and device class, while the JSON body supplies
 * the HDR and AV1 flags and the viewer's preferences. Bodies are built as text and go through the
 * real JSON parser, so a row can hold values of the wrong type or leave a member out. Most tests
 * loop over a table and print the row's name or value on failure, so one bad row does not hide the
 * rest.
 */
#include "keel/server/platform/device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keel::server::platform {
namespace {

namespace json = core::json;

// Text that does not parse fails the test without ending it: EXPECT_TRUE records the failure and
// an empty Value is returned, so nothing dereferences a missing result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

/// A playback-information body whose device profile names HDR10, DOVI and HDR10Plus, with the
/// given codec profiles.
json::Value body_with(std::string_view codec_profiles) {
  // The codec profiles are pasted in unquoted, so they must be JSON themselves, an array or null.
  // The key "Names" has no meaning of its own; the flags depend on the markers standing somewhere
  // in the profile's text.
  return parse(std::string(R"({"DeviceProfile": {"Names": "HDR10 DOVI HDR10Plus",)") +
               R"("CodecProfiles": )" + std::string(codec_profiles) + "}}");
}

TEST(DeviceProfile, ClassFromAuthorization) {
  struct Case {
    const char* name;
    std::optional<std::string_view> auth;
    DeviceClass expected;
  };
  // Either field can decide for Tv: the first row has a plain phone name as its device, and the
  // second has a web client on a Shield. The "Shield app" row has no Device field at all, and
  // missing authorization falls back to Handheld.
  const Case cases[] = {
      {"AndroidTvClient", R"(MediaBrowser Client="Jellyfin Android TV", Device="Pixel")",
       DeviceClass::Tv},
      {"ShieldDevice", R"(MediaBrowser Client="Jellyfin Web", Device="SHIELD Android TV")",
       DeviceClass::Tv},
      {"Iphone", R"(MediaBrowser Client="Jellyfin iOS", Device="iPhone")", DeviceClass::Handheld},
      {"ShieldClient", R"(MediaBrowser Client="Shield app")", DeviceClass::Tv},
      {"NoAuth", std::nullopt, DeviceClass::Handheld},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceProfile::from_jellyfin(c.auth, json::Value()).device_class, c.expected)
        << c.name;
  }
}

TEST(DeviceProfile, AuthorizationFieldsAreTrimmed) {
  // Spaces around names, equals signs and commas are dropped. "ab=c" keeps its own equals sign, so
  // a pair is split at the first one, and the trailing Token without a value does not disturb the
  // fields before it.
  const std::string auth =
      R"(MediaBrowser Client = "Jellyfin iOS" ,Device= "iPhone 15",  DeviceId ="ab=c", Token)";
  const DeviceProfile d = DeviceProfile::from_jellyfin(auth, json::Value());
  EXPECT_EQ(d.client, "Jellyfin iOS");
  EXPECT_EQ(d.name, "iPhone 15");
  EXPECT_EQ(d.id, "ab=c");
  EXPECT_EQ(d.note, std::nullopt);

  // auth_field tells an empty value from a missing one, but from_jellyfin does not: an empty
  // client is stored as nullopt, as the next line shows.
  EXPECT_EQ(device::auth_field(R"(X Client="")", "Client"), "");
  EXPECT_EQ(DeviceProfile::from_jellyfin(R"(X Client="")", json::Value()).client, std::nullopt);
  EXPECT_EQ(device::auth_field(R"(X Client="a")", "client"), std::nullopt);  // case-sensitive
  EXPECT_EQ(device::auth_field(R"(Client="a")", "Client"), "a");             // no scheme word
  // A word without an equals sign is no field, even when it matches the name asked for.
  EXPECT_EQ(device::auth_field("NoSpace", "NoSpace"), std::nullopt);
  // Repeated quotes are stripped from both ends, not just one pair.
  EXPECT_EQ(device::auth_field(R"(S Device="""x""")", "Device"), "x");

  // Clients percent-encode every value; one that does not decode stays as sent.
  const std::string sent =
      R"(MediaBrowser Client="Vorelan%20Peer%20Test", Device="Living%20Room%20TV", )"
      R"(DeviceId="tv%2F1", Version="1%2E0%ZZ", Token="t%20k")";
  // Decoding is all or nothing for a value: %2E alone would give a dot, but the bad %ZZ leaves the
  // whole value untouched, %2E included.
  EXPECT_EQ(device::auth_field(sent, "Version"), "1%2E0%ZZ");
  EXPECT_EQ(device::auth_field(sent, "Token"), "t k");
  const auto seen = DeviceProfile::from_jellyfin(sent, json::Value());
  EXPECT_EQ(seen.client, "Vorelan Peer Test");
  EXPECT_EQ(seen.name, "Living Room TV");
  EXPECT_EQ(seen.id, "tv/1");
  EXPECT_EQ(seen.device_class, DeviceClass::Tv);
}

TEST(DeviceProfile, HdrFlags) {
  struct Case {
    const char* name;
    std::string codec_profiles;
    bool hdr10, dolby_vision, hdr10_plus;
  };
  // The codec and value arguments are whole JSON members, not bare values, so a row can leave the
  // codec out or put an unrelated member where Value belongs. A codec member has to bring its own
  // trailing comma.
  const auto hevc = [](std::string codec, std::string condition, std::string value) {
    return R"([{"Type": "Video", )" + codec + R"("Conditions": [{"Property": "VideoRangeType", )" +
           R"("Condition": ")" + condition + R"(", )" + value + "}]}]";
  };
  // The three booleans are the expected hdr10, dolby_vision and hdr10_plus. Refusing HDR10 takes
  // the other two down with it, while refusing HDR10_PLUS costs just that flag. An EqualsAny list
  // keeps what it names, so "SDR|HDR10" leaves hdr10 alone, and a missing Value keeps nothing.
  // Codec lists are trimmed and compared without case ("h264, H265 " counts), but range values are
  // split at the bar and not trimmed, so " HDR10" matches no range.
  const Case cases[] = {
      {"NoProfiles", "null", true, true, true},
      {"HevcNotEqualsHdr10", hevc(R"("Codec": "hevc", )", "NotEquals", R"("Value": "HDR10|HLG")"),
       false, false, false},
      {"H264DoesNotCount", hevc(R"("Codec": "h264", )", "NotEquals", R"("Value": "HDR10|HLG")"),
       true, true, true},
      {"NoCodecCounts", hevc("", "NotEquals", R"("Value": "HDR10|HLG")"), false, false, false},
      {"EmptyCodecCounts", hevc(R"("Codec": "", )", "NotEquals", R"("Value": "HDR10")"), false,
       false, false},
      {"SpacedH265Counts", hevc(R"("Codec": "h264, H265 ", )", "NotEquals", R"("Value": "HDR10")"),
       false, false, false},
      {"SpaceInValueNamesNothing",
       hevc(R"("Codec": "hevc", )", "NotEquals", R"("Value": "SDR| HDR10")"), true, true, true},
      {"EqualsAnyWithoutValueExcludesAll", hevc(R"("Codec": "hevc", )", "EqualsAny", R"("X": 1)"),
       false, false, false},
      {"EqualsAnySdrHdr10", hevc(R"("Codec": "hevc", )", "EqualsAny", R"("Value": "SDR|HDR10")"),
       true, false, false},
      {"EqualsAnyListsDovi",
       hevc(R"("Codec": "hevc", )", "EqualsAny", R"("Value": "HDR10|DOVI_WITH_HDR10|HDR10Plus")"),
       true, true, true},
      {"NotEqualsPlus", hevc(R"("Codec": "hevc", )", "NotEquals", R"("Value": "HDR10_PLUS")"), true,
       true, false},
      {"AudioProfileIgnored",
       R"([{"Type": "Audio", "Conditions": [{"Property": "VideoRangeType",
           "Condition": "NotEquals", "Value": "HDR10"}]}])",
       true, true, true},
  };
  // No authorization is passed, so the flags depend on the body alone.
  for (const auto& c : cases) {
    const DeviceProfile d = DeviceProfile::from_jellyfin(std::nullopt, body_with(c.codec_profiles));
    EXPECT_EQ(d.hdr10, c.hdr10) << c.name;
    EXPECT_EQ(d.dolby_vision, c.dolby_vision) << c.name;
    EXPECT_EQ(d.hdr10_plus, c.hdr10_plus) << c.name;
  }

  // The markers must appear in the profile's text, case-sensitively.
  const DeviceProfile none =
      DeviceProfile::from_jellyfin(std::nullopt, parse(R"({"DeviceProfile": {"a": "hdr10"}})"));
  EXPECT_FALSE(none.hdr10);
  const DeviceProfile no_dv =
      DeviceProfile::from_jellyfin(std::nullopt, parse(R"({"DeviceProfile": {"a": "HDR10"}})"));
  EXPECT_TRUE(no_dv.hdr10);
  EXPECT_FALSE(no_dv.dolby_vision);
  EXPECT_FALSE(no_dv.hdr10_plus);
  // Without HDR10 neither of the others holds.
  const DeviceProfile only_dv = DeviceProfile::from_jellyfin(
      std::nullopt, parse(R"({"DeviceProfile": {"a": "DOVI HDR1OPlus"}})"));
  // HDR1OPlus is spelled with the letter O. With a zero it would contain the HDR10 marker, and the
  // text would no longer be one without HDR10.
  EXPECT_FALSE(only_dv.dolby_vision);
}

TEST(DeviceProfile, Av1Flags) {
  struct Case {
    const char* name;
    std::string conditions;
    std::string codec;
    bool av1, av1_hdr10;
  };
  // AV1 support hangs on this condition: the row that has a height limit but no VideoProfile
  // condition expects av1 to be false.
  const std::string profile = R"({"Property": "VideoProfile", "Condition": "NotEquals",
                                  "Value": "None"})";
  // The height is taken as text and quoted, so rows can pass forms such as "+2160" or "tall".
  const auto height = [](std::string h) {
    return R"({"Property": "Height", "Condition": "LessThanEqual", "Value": ")" + h + R"("})";
  };
  const std::string range = R"({"Property": "VideoRangeType", "Condition": "NotEquals",
                                "Value": "SDR|HDR10"})";
  // A height limit of 1080 refuses AV1 altogether, while 2160 is enough. "+2160" reads as 2160,
  // and a limit that is not a number is skipped as if absent. Refusing the HDR10 range clears
  // av1_hdr10 but leaves av1 set.
  const Case cases[] = {
      {"ProfileAnd2160", profile + "," + height("2160"), "av1", true, true},
      {"Height1080", profile + "," + height("1080"), "av1", false, false},
      {"RangeRefusesHdr", profile + "," + height("2160") + "," + range, "av1", true, false},
      {"WithoutProfileCondition", height("2160"), "av1", false, false},
      {"PlusHeight", profile + "," + height("+2160"), "av1", true, true},
      {"UnreadableHeightIgnored", profile + "," + height("tall"), "av1", true, true},
      {"CodecListIgnoringCase", profile, "h264, AV1 ", true, true},
      {"OtherCodec", profile, "vp9", false, false},
  };
  for (const auto& c : cases) {
    // Apart from the range condition, these bodies contain no HDR10 text, yet av1_hdr10 is
    // expected to be true. It is therefore worked out from the AV1 conditions and not from the
    // hdr10 marker.
    const std::string body = R"({"DeviceProfile": {"CodecProfiles": [{"Type": "Video",
        "Codec": ")" + c.codec +
                             R"(", "Conditions": [)" + c.conditions + "]}]}}";
    const DeviceProfile d = DeviceProfile::from_jellyfin(std::nullopt, parse(body));
    EXPECT_EQ(d.av1, c.av1) << c.name;
    EXPECT_EQ(d.av1_hdr10, c.av1_hdr10) << c.name;
  }
}

TEST(ScreenPrefs, PictureValues) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> saturation;
  };
  // Only whole JSON numbers that fit 32 signed bits are taken: 3000000000 is above 2147483647 and
  // is dropped, not clamped. The lowest value is written as a subtraction because 2147483648 does
  // not fit an int literal.
  const Case cases[] = {{"1.5", std::nullopt},           {"-20", -20},
                        {"3000000000", std::nullopt},    {"\"5\"", std::nullopt},
                        {"2147483647", 2147483647},      {"null", std::nullopt},
                        {"-2147483648", -2147483647 - 1}};
  for (const auto& c : cases) {
    const auto v = parse(std::string(R"({"Vorelan": {"Saturation": )") + c.value + "}}");
    EXPECT_EQ(ScreenPrefs::from_jellyfin(v, std::nullopt).saturation, c.saturation) << c.value;
  }
  // Each key gets a different number, so two fields swapped in the reader would show up here.
  const auto all = parse(R"({"Vorelan": {"Saturation": 1, "Contrast": 2, "Brightness": 3,
      "Peak": 4, "Hue": 5, "Gamut": 6, "Strength": 7}})");
  const ScreenPrefs p = ScreenPrefs::from_jellyfin(all, std::nullopt);
  EXPECT_EQ(p.contrast, 2);
  EXPECT_EQ(p.brightness, 3);
  EXPECT_EQ(p.peak, 4);
  EXPECT_EQ(p.hue, 5);
  EXPECT_EQ(p.gamut, 6);
  EXPECT_EQ(p.strength, 7);
}

TEST(ScreenPrefs, DisplayRate) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> mhz;
  };
  // Hertz are stored as thousandths, rounded to the nearest: 23.9765 x 1000 = 23976.5 becomes
  // 23977. Both ends of the range, 20 and 1000, are accepted; 19.9 and 1000.1 give nothing instead
  // of the nearest limit.
  const Case cases[] = {{"59.94", 59940},         {"19.9", std::nullopt}, {"1000.1", std::nullopt},
                        {"\"60\"", std::nullopt}, {"20", 20000},          {"1000", 1000000},
                        {"23.9765", 23977},       {"true", std::nullopt}};
  for (const auto& c : cases) {
    const auto v = parse(std::string(R"({"Vorelan": {"DisplayHz": )") + c.value + "}}");
    EXPECT_EQ(ScreenPrefs::from_jellyfin(v, std::nullopt).display_mhz, c.mhz) << c.value;
  }
}

TEST(ScreenPrefs, SwitchesWishesAndPassthrough) {
  // A switch needs a real JSON boolean, so the number 1 and the text "true" both leave it off.
  // EnableTranscoding is read from the outer object, the rest from "Vorelan".
  const auto v = parse(R"({"EnableTranscoding": true, "Vorelan": {
      "LosslessAudio": true, "AacAudio": 1, "Browser": true, "Interpolate2D": true,
      "InterpolateInsist": "true", "TwoViews": true, "RtxHdr": false, "DeepenBlacks": true,
      "DolbyVision": 0, "PassthroughAudio": ["truehd", "dts", "eac3", 4]}})");
  const ScreenPrefs p = ScreenPrefs::from_jellyfin(v, std::nullopt);
  EXPECT_FALSE(p.off);
  EXPECT_TRUE(p.lossless_audio);
  EXPECT_FALSE(p.aac_audio);
  EXPECT_TRUE(p.browser);
  EXPECT_TRUE(p.interpolate_2d);
  EXPECT_FALSE(p.interpolate_insist);
  EXPECT_TRUE(p.two_views);
  // The wishes have three states: false was asked for here, while DolbyVision with the number 0
  // and the absent interpolate key both stay nullopt, meaning no wish was expressed.
  EXPECT_EQ(p.rtx_hdr, false);
  EXPECT_EQ(p.deepen_blacks, true);
  EXPECT_EQ(p.dolby_vision, std::nullopt);
  EXPECT_EQ(p.interpolate, std::nullopt);
  // The list is folded into one number, and the entry 4, which is not a name, does not discard the
  // names beside it.
  EXPECT_EQ(p.passthrough, 5);

  const auto upper = parse(R"({"Vorelan": {"PassthroughAudio": ["TrueHD", "dtshd"]}})");
  // Format names are matched with case, so "TrueHD" adds nothing and the flag for "dtshd" is what
  // remains.
  EXPECT_EQ(ScreenPrefs::from_jellyfin(upper, std::nullopt).passthrough, kPassDtsHd);
  const auto cased = parse(R"({"Vorelan": {"PassthroughAudio": ["TrueHD"]}})");
  EXPECT_EQ(ScreenPrefs::from_jellyfin(cased, std::nullopt).passthrough, 0);
  // Without the "Vorelan" object everything keeps its default.
  EXPECT_EQ(ScreenPrefs::from_jellyfin(parse(R"({"Saturation": 5})"), std::nullopt), ScreenPrefs{});
}

TEST(ScreenPrefs, Off) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string_view> override_text;
    bool off;
  };
  // The override can switch things off but not back on: "true" over a body that says false still
  // gives off. It is compared without case but in full, so "false " with its trailing space has no
  // effect. In the body, just the JSON value false counts, not the text "false".
  const Case cases[] = {
      {"TranscodingFalse", R"({"EnableTranscoding": false})", std::nullopt, true},
      {"TranscodingTrue", R"({"EnableTranscoding": true})", std::nullopt, false},
      {"TranscodingText", R"({"EnableTranscoding": "false"})", std::nullopt, false},
      {"OverrideWins", R"({"EnableTranscoding": true})", "FALSE", true},
      {"OverrideTrue", R"({"EnableTranscoding": false})", "true", true},
      {"LongerOverride", R"({})", "false ", false},
      {"NotAnObject", R"([false])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenPrefs::from_jellyfin(parse(c.value), c.override_text).off, c.off) << c.name;
  }
}

TEST(DeviceProfile, PrefsComeFromTheBody) {
  // One body feeds both readers: the preferences are filled although there is no DeviceProfile,
  // and that absence leaves hdr10 false.
  const auto body = parse(R"({"EnableTranscoding": false, "Vorelan": {"Hue": 3}})");
  const DeviceProfile d = DeviceProfile::from_jellyfin(std::nullopt, body);
  EXPECT_TRUE(d.prefs.off);
  EXPECT_EQ(d.prefs.hue, 3);
  EXPECT_FALSE(d.hdr10);
}

}  // namespace
}  // namespace keel::server::platform
