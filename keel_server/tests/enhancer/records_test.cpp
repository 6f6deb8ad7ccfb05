/*
 * Reads the JSON bodies of play and stopped requests and checks what is accepted, what is refused
 * and how a refusal is worded. Parsing gives either a filled record or an error with a kind, a
 * path to the field and a message. The device part of a play request is then combined with the
 * free-form preferences into the profile used for planning. Parsing is strict about the types of
 * the named fields, while the preferences are kept as plain JSON and judged later, when a value is
 * taken out of them.
 */
#include "keel/server/enhancer/records.hpp"

#include <gtest/gtest.h>

namespace keel::server::enhancer {
namespace {

namespace json = core::json;
using platform::DeviceClass;

TEST(PlayRequest, SmallestBody) {
  const auto r = PlayRequest::parse(R"({"item": "i_aaaaaaaaaaaaaaaa", "device": {"class": "tv"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->item, "i_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r->start_sec, std::nullopt);
  EXPECT_EQ(r->audio, std::nullopt);
  // Missing preferences read as JSON null, not as an empty object, so code that looks into them
  // must cope with null.
  EXPECT_TRUE(r->prefs.is_null());
  // The three flags may be left out and are then false. Writing null for one is an error, though,
  // as NullHdr10 among the refusals shows.
  EXPECT_EQ(r->device, (DeviceRequest{std::nullopt, std::nullopt, "tv", false, false, false}));
}

TEST(PlayRequest, FullBody) {
  // "extra" and "more" are unknown keys, one at the top and one inside the device, and neither
  // stops the parse.
  const auto r = PlayRequest::parse(R"({"item": "plex-12345", "start_sec": 90.5, "audio": 2,
      "extra": [1, 2], "prefs": {"Off": false, "BurnSubtitle": 2},
      "device": {"id": "abc", "name": "Vision Pro", "class": "immersive", "hdr10": true,
                 "dolby_vision": true, "hdr10_plus": true, "more": null}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->start_sec, 90.5);
  EXPECT_EQ(r->audio, 2u);
  EXPECT_EQ(r->device, (DeviceRequest{"abc", "Vision Pro", "immersive", true, true, true}));
  EXPECT_EQ(r->burn_subtitle(), 2u);
  // The preferences come back with their keys in the order sent, and BurnSubtitle stays among them
  // although burn_subtitle() reads it too.
  EXPECT_EQ(json::write_compact(r->prefs), R"({"Off":false,"BurnSubtitle":2})");
}

TEST(PlayRequest, Values) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<double> start;
    std::optional<std::uint64_t> audio;
  };
  // A whole number is fine for the start, so 90 becomes 90.0. For optional fields null means the
  // same as leaving them out. The big audio value is the largest that 64 unsigned bits can hold
  // and must arrive unrounded, which a detour through double would not allow.
  const Case cases[] = {
      {"WholeStart", R"({"item": "x", "start_sec": 90, "device": {"class": "tv"}})", 90.0,
       std::nullopt},
      {"NullStartAndAudio",
       R"({"item": "x", "start_sec": null, "audio": null, "device": {"class": "tv"}})",
       std::nullopt, std::nullopt},
      {"BigAudio", R"({"item": "x", "audio": 18446744073709551615, "device": {"class": "tv"}})",
       std::nullopt, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    const auto r = PlayRequest::parse(c.body);
    ASSERT_TRUE(r) << c.name << " " << r.error().text();
    EXPECT_EQ(r->start_sec, c.start) << c.name;
    EXPECT_EQ(r->audio, c.audio) << c.name;
  }
  // The class "x" passes as well: parsing asks for a text and no more, and the meaning is settled
  // in profile().
  const auto null_id = PlayRequest::parse(R"({"item": "x", "device": {"id": null, "class": "x"}})");
  ASSERT_TRUE(null_id);
  EXPECT_EQ(null_id->device.id, std::nullopt);
}

TEST(PlayRequest, Refusals) {
  struct Case {
    const char* name;
    const char* body;
    RecordError::Kind kind;
    const char* path;
    // Only the start of the message is compared. The empty text of NotJson therefore accepts
    // whatever the JSON parser says.
    const char* message_start;
  };
  using Kd = RecordError::Kind;
  // The path names the place of the bad value, such as device.class for a class of 3. For a
  // missing field it names the object that lacks it: "device" without a class, or nothing for the
  // top level. The duplicate key inside the device is reported with an empty path.
  const Case cases[] = {
      {"NotJson", R"({"item": )", Kd::Syntax, "", ""},
      {"MissingItem", R"({"device": {"class": "tv"}})", Kd::Shape, "", "missing field `item`"},
      {"MissingDevice", R"({"item": "x"})", Kd::Shape, "", "missing field `device`"},
      {"DeviceWithoutClass", R"({"item": "x", "device": {"id": "a"}})", Kd::Shape, "device",
       "missing field `class`"},
      {"FractionalAudio", R"({"item": "x", "audio": 1.5, "device": {"class": "tv"}})", Kd::Shape,
       "audio", "invalid type: floating point `1.5`"},
      {"NegativeAudio", R"({"item": "x", "audio": -1, "device": {"class": "tv"}})", Kd::Shape,
       "audio", "invalid value: integer `-1`"},
      {"TextAudio", R"({"item": "x", "audio": "1", "device": {"class": "tv"}})", Kd::Shape, "audio",
       "invalid type: string"},
      {"TextStart", R"({"item": "x", "start_sec": "9", "device": {"class": "tv"}})", Kd::Shape,
       "start_sec", "invalid type: string"},
      {"NumberClass", R"({"item": "x", "device": {"class": 3}})", Kd::Shape, "device.class",
       "invalid type: integer `3`"},
      {"TextHdr10", R"({"item": "x", "device": {"class": "tv", "hdr10": "yes"}})", Kd::Shape,
       "device.hdr10", "invalid type: string"},
      {"NullHdr10", R"({"item": "x", "device": {"class": "tv", "hdr10": null}})", Kd::Shape,
       "device.hdr10", "invalid type: null"},
      {"DeviceNoObject", R"({"item": "x", "device": 5})", Kd::Shape, "device",
       "invalid type: integer `5`, expected struct DeviceRequest"},
      {"BodyNoObject", R"("x")", Kd::Shape, "",
       "invalid type: string \"x\", expected struct "
       "PlayRequest"},
      {"DuplicateInDevice", R"({"item": "x", "device": {"class": "tv", "class": "tv"}})", Kd::Shape,
       "", "duplicate field `class`"},
  };
  for (const auto& c : cases) {
    const auto r = PlayRequest::parse(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().path, c.path) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start))
        << c.name << ": " << r.error().message;
  }
  // text() puts the path and a colon before the message.
  const auto r = PlayRequest::parse(R"({"item": "x", "device": {"class": 3}})");
  EXPECT_EQ(r.error().text(), "device.class: " + r.error().message);
}

TEST(PlayRequest, ArrayForm) {
  // The device's array form follows its key order: id, name, class.
  const auto r = PlayRequest::parse(R"(["x", 12.5, 1, ["tv"]])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "device");
  EXPECT_TRUE(r.error().message.starts_with("invalid length 2, expected struct DeviceRequest"))
      << r.error().message;
  // The null holds the place of id so that "tv" falls on class. Entries may be missing at the end:
  // the last two flags become false, and the outer array has no preferences.
  const auto ok = PlayRequest::parse(R"(["x", 12.5, 1, [null, "Den", "tv", true]])");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->start_sec, 12.5);
  EXPECT_EQ(ok->device, (DeviceRequest{std::nullopt, "Den", "tv", true, false, false}));
  EXPECT_FALSE(PlayRequest::parse(R"(["x"])"));  // the device must be there
  const auto stopped = StoppedRequest::parse(R"(["abc"])");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->device, "abc");
}

TEST(PlayRequest, BurnSubtitle) {
  struct Case {
    const char* prefs;
    std::optional<std::uint32_t> burn;
  };
  // The number must fit 32 unsigned bits. 4294967295 is the last that does; one more gives nothing
  // instead of wrapping round to 0.
  const Case cases[] = {{R"({"BurnSubtitle": 2})", 2u},
                        {R"({"BurnSubtitle": 4294967295})", 4294967295u},
                        {R"({"BurnSubtitle": 4294967296})", std::nullopt},
                        {R"({"BurnSubtitle": -1})", std::nullopt},
                        {R"({"BurnSubtitle": 1.5})", std::nullopt},
                        {R"({"BurnSubtitle": "2"})", std::nullopt},
                        {R"([2])", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    const auto r = PlayRequest::parse(std::string(R"({"item": "x", "device": {"class": "tv"},)") +
                                      R"("prefs": )" + c.prefs + "}");
    // A bad BurnSubtitle does not refuse the request, unlike a bad audio value; burn_subtitle()
    // just finds nothing.
    ASSERT_TRUE(r) << c.prefs;
    EXPECT_EQ(r->burn_subtitle(), c.burn) << c.prefs;
  }
}

TEST(StoppedRequest, Reading) {
  EXPECT_EQ(StoppedRequest::parse(R"({"device": "abc", "x": 1})")->device, "abc");
  // The device is required here, and its two failures differ: left out, it is a missing field,
  // while null counts as a value of the wrong type and gets the path "device".
  const auto missing = StoppedRequest::parse("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `device`");
  const auto wrong = StoppedRequest::parse(R"({"device": null})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().path, "device");
  EXPECT_EQ(StoppedRequest::parse("nope").error().kind, RecordError::Kind::Syntax);
}

TEST(DeviceRequest, Profile) {
  struct Case {
    const char* name;
    const char* device_class;
    const char* prefs;
    DeviceClass expected_class;
    bool off;
  };
  // The class is compared with its case, so "TV" is no TV and falls back to Handheld, as "phone"
  // does. Off must be the JSON value true; the text "true" and the number 1 both leave it false.
  const Case cases[] = {
      {"Headset", "immersive", "null", DeviceClass::Immersive, false},
      {"Tv", "tv", R"({"Off": true})", DeviceClass::Tv, true},
      {"OffText", "TV", R"({"Off": "true"})", DeviceClass::Handheld, false},
      {"OffNumber", "phone", R"({"Off": 1})", DeviceClass::Handheld, false},
      {"OffFalse", "tv", R"({"Off": false})", DeviceClass::Tv, false},
  };
  for (const auto& c : cases) {
    // The flags are hdr10, dolby_vision and hdr10_plus. The false one in the middle shows up if it
    // is swapped with a neighbour.
    const DeviceRequest d{"id-1", "Den", c.device_class, true, false, true};
    const auto prefs = json::parse(c.prefs);
    ASSERT_TRUE(prefs);
    const platform::DeviceProfile p = d.profile(*prefs);
    EXPECT_EQ(p.device_class, c.expected_class) << c.name;
    EXPECT_EQ(p.prefs.off, c.off) << c.name;
    EXPECT_EQ(p.id, "id-1");
    EXPECT_EQ(p.name, "Den");
    EXPECT_EQ(p.client, "Vorelan");
    EXPECT_EQ(p.note, std::nullopt);
    EXPECT_TRUE(p.hdr10);
    EXPECT_FALSE(p.dolby_vision);
    EXPECT_TRUE(p.hdr10_plus);
    // The request has no AV1 fields, so both of these stay false in the profile.
    EXPECT_FALSE(p.av1);
    EXPECT_FALSE(p.av1_hdr10);
  }
  // The preferences are those of a Jellyfin client, read from under "Vorelan".
  const auto prefs = json::parse(R"({"TwoViews": true, "Hue": 4, "DisplayHz": 90})");
  const platform::DeviceProfile p = DeviceRequest{{}, {}, "immersive"}.profile(*prefs);
  EXPECT_TRUE(p.prefs.two_views);
  EXPECT_EQ(p.prefs.hue, 4);
  // The refresh rate is kept in thousandths of a hertz: 90 becomes 90000.
  EXPECT_EQ(p.prefs.display_mhz, 90000u);
  EXPECT_EQ(p.id, std::nullopt);
}

}  // namespace
}  // namespace keel::server::enhancer
