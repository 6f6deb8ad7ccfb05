/*
 * Exercises the settings model with GoogleTest: default values, range checks, JSON reading and
 * writing, and two text forms, the query string and the debug dump. The validation test edits a
 * fresh default object for each table row, while the section tests feed JSON text through parse()
 * into a section's from_json by way of the shared check_sections() helper. Error messages are
 * compared in full, so rewording one in the settings code breaks a row here. The expected numbers
 * assume the defaults, so a changed default must be followed up in several tests. The tests share
 * no mutable state and can run in any order.
 */
#include "keel/core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::core {
namespace {

// Turns JSON text into a value for the tests. Malformed text is recorded as a failure that quotes
// it, and a default Value is returned so that the caller can go on. EXPECT is needed here because
// the ASSERT macros only work in functions that return void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Collects an object's keys in the order items() yields them. Returning a vector instead of a set
// makes a swapped key fail the comparison as well as a missing or extra one.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(Settings, DefaultsAreValid) {
  const Settings s = Settings::defaults();
  EXPECT_TRUE(s.validate());
  EXPECT_EQ(s.schema, 1u);
  EXPECT_TRUE(s.folders.empty());
  EXPECT_EQ(s.network.port, 47800);
  EXPECT_EQ(s.library.watch_mode, WatchMode::Auto);
  EXPECT_EQ(s.app.theme, Theme::System);
  // Ties defaults() to the plain member initialisers. Other tests start from a bare Settings
  // object and treat it as valid, so the two must stay equal.
  EXPECT_EQ(s, Settings{});
}

// Runs each edit on its own default object and compares the outcome with the exact message. Most
// limits are tested on the boundary or one step past it, for example 86400 accepted and 86401
// refused, so an off-by-one in a range shows up.
TEST(Settings, ValidationReportsTheFirstFailure) {
  using Edit = void (*)(Settings&);
  struct Case {
    const char* name;
    Edit edit;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"port 0", [](Settings& s) { s.network.port = 0; }, nullptr},
      {"port 65535", [](Settings& s) { s.network.port = 65535; }, nullptr},
      {"schema 0", [](Settings& s) { s.schema = 0; }, "schema: unknown settings version"},
      {"schema 2", [](Settings& s) { s.schema = 2; }, "schema: unknown settings version"},
      {"blank folder",
       [](Settings& s) {
         // A path made only of whitespace counts as empty, although the string itself has two
         // characters.
         s.folders = {{" \t", true}};
       },
       "folders: empty path"},
      {"trailing slash twice",
       [](Settings& s) {
         // Duplicates are found after trailing separators are dropped, and differing enabled flags
         // do not make two entries distinct. The message quotes the second entry as it was
         // written, slash included.
         s.folders = {{"/Volumes/Films", true}, {"/Volumes/Films/", false}};
       },
       "folders: /Volumes/Films/ is listed twice"},
      {"trailing backslash twice",
       [](Settings& s) {
         // Here the first entry carries the trailing backslash, so the message shows the plain
         // spelling of the second one.
         s.folders = {{"/Movies\\", true}, {"/Movies", true}};
       },
       "folders: /Movies is listed twice"},
      {"case differs",  // Linux folders are case-sensitive
       [](Settings& s) {
         s.folders = {{"/Volumes/Films", true}, {"/volumes/films/", true}};
       },
       nullptr},
      {"leading space differs",
       [](Settings& s) {
         // Leading whitespace is part of the path: it is not trimmed before entries are compared,
         // so these two are different folders.
         s.folders = {{"/a", true}, {" /a", true}};
       },
       nullptr},
      {"hide 86400", [](Settings& s) { s.library.hide_short_clips_under_sec = 86400; }, nullptr},
      {"hide 86401", [](Settings& s) { s.library.hide_short_clips_under_sec = 86401; },
       "library.hide_short_clips_under_sec: 86401 is outside 0..=86400"},
      {"settle 3601", [](Settings& s) { s.library.settle_seconds = 3601; },
       "library.settle_seconds: 3601 is outside 0..=3600"},
      {"poll 1", [](Settings& s) { s.library.poll_interval_seconds = 1; },
       "library.poll_interval_seconds: 1 is outside 2..=3600"},
      {"poll 2", [](Settings& s) { s.library.poll_interval_seconds = 2; }, nullptr},
      {"rescan 0", [](Settings& s) { s.library.full_rescan_minutes = 0; },
       "library.full_rescan_minutes: 0 is outside 1..=10080"},
      {"rescan 10080", [](Settings& s) { s.library.full_rescan_minutes = 10080; }, nullptr},
      {"name 63", [](Settings& s) { s.network.device_name = std::string(63, 'n'); }, nullptr},
      {"name 63 wide",
       [](Settings& s) {
         // Builds 63 two-byte UTF-8 characters, 126 bytes in total. It passes because the limit of
         // 63 counts characters, not bytes; a check on size() would refuse this name.
         std::string n;
         for (int i = 0; i < 63; ++i) n += "\xc3\xa9";
         s.network.device_name = n;
       },
       nullptr},
      {"name 64", [](Settings& s) { s.network.device_name = std::string(64, 'n'); },
       "network.device_name: 1-63 printable characters"},
      {"name blank", [](Settings& s) { s.network.device_name = "   "; },
       "network.device_name: 1-63 printable characters"},
      {"name empty", [](Settings& s) { s.network.device_name = ""; },
       "network.device_name: 1-63 printable characters"},
      {"name tab", [](Settings& s) { s.network.device_name = "Living\tRoom"; },
       "network.device_name: 1-63 printable characters"},
      {"name C1", [](Settings& s) { s.network.device_name = "TV\xc2\x85"; },
       "network.device_name: 1-63 printable characters"},
      {"name none", [](Settings& s) { s.network.device_name.reset(); }, nullptr},
      {"kib 63", [](Settings& s) { s.transport.tcp_send_buffer_kib = 63; },
       "transport.tcp_send_buffer_kib: 63 is outside 64..=65536"},
      {"kib 65536", [](Settings& s) { s.transport.tcp_send_buffer_kib = 65536; }, nullptr},
      {"probe 20", [](Settings& s) { s.jobs.max_probe = 20; },
       "jobs.max_probe: 20 is outside 1..=16"},
      {"thumb 0", [](Settings& s) { s.jobs.max_thumb = 0; }, "jobs.max_thumb: 0 is outside 1..=16"},
      {"enhance at its bounds",
       [](Settings& s) {
         // Puts six fields on an end of their ranges at once, so each of these bounds must be
         // inclusive. Hue sits at its negative end, -30.
         s.enhance.saturation = 0;
         s.enhance.contrast = 200;
         s.enhance.brightness = 10;
         s.enhance.peak = 1400;
         s.enhance.hue = -30;
         s.enhance.gamut = 0;
       },
       nullptr},
      {"saturation 201", [](Settings& s) { s.enhance.saturation = 201; },
       "enhance.saturation: 201 is outside 0..=200"},
      {"contrast -1", [](Settings& s) { s.enhance.contrast = -1; },
       "enhance.contrast: -1 is outside 0..=200"},
      {"brightness 9", [](Settings& s) { s.enhance.brightness = 9; },
       "enhance.brightness: 9 is outside 10..=100"},
      {"peak 399", [](Settings& s) { s.enhance.peak = 399; },
       "enhance.peak: 399 is outside 400..=1400"},
      {"hue 31", [](Settings& s) { s.enhance.hue = 31; }, "enhance.hue: 31 is outside -30..=30"},
      {"gamut 101", [](Settings& s) { s.enhance.gamut = 101; },
       "enhance.gamut: 101 is outside 0..=100"},
      {"strength 150", [](Settings& s) { s.enhance.strength = 150; },
       "enhance.strength: 150 is outside 0..=100"},
      {"first failure wins",
       [](Settings& s) {
         // Two sections are invalid together. The library message is expected even though the jobs
         // field is set first here, so the result depends on the order in which validate() checks
         // the sections, not on the order of edits.
         s.jobs.max_probe = 0;
         s.library.settle_seconds = 9999;
       },
       "library.settle_seconds: 9999 is outside 0..=3600"},
  };
  for (const auto& c : cases) {
    Settings s;
    c.edit(s);
    // The copy is compared after the call to show that validate() only reports and does not clamp
    // or repair a bad value. The comparison comes before the branch so that it covers valid and
    // invalid rows alike.
    const Settings before = s;
    auto r = s.validate();
    EXPECT_EQ(s, before) << c.name;
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // Must be ASSERT, since the lines below read error(), which needs a failed result. A row that
    // wrongly passes therefore ends the whole test and later rows do not run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSettings) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // text() is the message with a prefix for the error kind, while message() is the bare part.
    EXPECT_EQ(r.error().text(), std::string("invalid settings: ") + c.message) << c.name;
  }
}

TEST(Settings, FolderKeyKeepsCaseAndDropsTrailingSeparators) {
  EXPECT_EQ(folder_key("/Movies/"), "/Movies");
  // The input ends in a backslash, a slash and a backslash. The whole mixed run is removed, not
  // just the last character.
  EXPECT_EQ(folder_key("/Movies\\/\\"), "/Movies");
  EXPECT_EQ(folder_key("/MOVIES"), "/MOVIES");
  // A lone 0xE9 byte is not valid UTF-8. The key holds U+FFFD, the bytes EF BF BD, in its place,
  // so the key is valid text even when the path is not.
  EXPECT_EQ(folder_key(std::string("/caf\xe9")), "/caf\xef\xbf\xbd");
}

// Each case reads one section from a JSON text and checks the outcome.
struct SectionCase {
  // Serves as both the input and the label printed when the row fails.
  const char* json;
  bool ok;
  std::string error;  // when !ok
};

// Reads each row with T::from_json and compares either the value or the exact error. One check
// function serves every accepted row of a table, so those rows must all parse to what that
// function expects. A null check skips the value comparison.
template <class T>
void check_sections(const std::vector<SectionCase>& cases, void (*check)(const T&, const char*)) {
  for (const auto& c : cases) {
    auto r = T::from_json(parse(c.json));
    if (c.ok) {
      // A failed ASSERT returns from this helper only. The remaining rows are skipped, but the
      // calling test carries on with its next section.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      if (check) check(*r, c.json);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// A section can be read from an object or from an array that fills the fields in declaration
// order: the four-element row reaches watch_mode as its fourth field, and the rest keep their
// defaults. Nine elements are too many for eight fields. An enum may be a string or an object with
// a single key whose value is null. Integers are strict: 10.0 is refused although it is whole, and
// 4294967296 is one past the largest u32.
TEST(SettingsSections, LibrarySection) {
  check_sections<LibrarySettings>(
      {
          {R"({"watch_mode":"polling_only"})", true, ""},
          {R"({"watch_mode":{"polling_only":null}})", true, ""},
          {R"([true, 150, 10, "polling_only"])", true, ""},
          {R"({"watch_mode":"Polling"})", false,
           "unknown variant `Polling`, expected `auto` or `polling_only`"},
          {R"({"watch_mode":{"auto":1}})", false, "invalid type: integer `1`, expected unit"},
          {R"({"watch_mode":{"auto":null,"polling_only":null}})", false,
           "invalid value: map, expected map with a single key"},
          {R"(null)", false, "invalid type: null, expected struct LibrarySettings"},
          {R"("x")", false, "invalid type: string \"x\", expected struct LibrarySettings"},
          {R"({"settle_seconds":-1})", false, "invalid value: integer `-1`, expected u32"},
          {R"({"settle_seconds":1.5})", false, "invalid type: floating point `1.5`, expected u32"},
          {R"({"settle_seconds":10.0})", false,
           "invalid type: floating point `10.0`, expected u32"},
          {R"({"settle_seconds":4294967296})", false,
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"show_on_tvs":null})", false, "invalid type: null, expected a boolean"},
          {R"([true,1,2,"auto",3,4,true,true,"surplus"])", false,
           "invalid length 9, expected fewer elements in array"},
      },
      +[](const LibrarySettings& s, const char*) {
        // Comparing with a default object changed in one field also proves that the other fields
        // kept their defaults. The array row meets this because its true, 150 and 10 equal the
        // defaults.
        LibrarySettings expected;
        expected.watch_mode = WatchMode::PollingOnly;
        EXPECT_EQ(s, expected);
      });
  // Key names are matched by exact case. Watch_Mode is ignored as an unknown key, so its value of
  // 1 neither causes a type error nor replaces the real one.
  auto aut = LibrarySettings::from_json(parse(R"({"watch_mode":{"auto":null},"Watch_Mode":1})"));
  ASSERT_TRUE(aut);
  EXPECT_EQ(aut->watch_mode, WatchMode::Auto);
}

TEST(SettingsSections, NetworkTransportToolsJobsEnhanceApp) {
  check_sections<NetworkSettings>(
      {
          {R"({"port":8080,"unknown":[1,2]})", true, ""},
          {R"({"port":70000})", false, "invalid value: integer `70000`, expected u16"},
          {R"({"port":"80"})", false, "invalid type: string \"80\", expected u16"},
      },
      +[](const NetworkSettings& s, const char*) {
        EXPECT_EQ(s.port, 8080);
        // Keys absent from the JSON keep their defaults, and the unknown key in the input is
        // skipped whatever its value.
        EXPECT_EQ(s.device_name, std::nullopt);
        EXPECT_TRUE(s.advertise_bonjour);
      });
  // Null is accepted for this field because it is optional, and it reads the same as an absent
  // key. The required max_probe below refuses null.
  check_sections<TransportSettings>(
      {
          {R"({"tcp_send_buffer_kib":null})", true, ""},
          {R"({"tcp_send_buffer_kib":"a"})", false, "invalid type: string \"a\", expected u32"},
      },
      +[](const TransportSettings& s, const char*) { EXPECT_EQ(s, TransportSettings{}); });
  check_sections<ToolSettings>(
      {
          {R"({"ffmpeg_path":null,"ffprobe_path":"/opt/ffprobe"})", true, ""},
          {R"({"ffmpeg_path":3})", false, "invalid type: integer `3`, expected path string"},
      },
      +[](const ToolSettings& s, const char*) {
        EXPECT_EQ(s.ffmpeg_path, std::nullopt);
        EXPECT_EQ(s.ffprobe_path, std::filesystem::path("/opt/ffprobe"));
      });
  check_sections<JobSettings>(
      {
          {R"({"max_probe":null})", false, "invalid type: null, expected u32"},
          {R"({"max_thumb":4})", true, ""},
      },
      +[](const JobSettings& s, const char*) { EXPECT_EQ(s.max_thumb, 4u); });
  // Reading checks only that a number fits its type. These extremes lie far outside the ranges
  // validate() allows, yet they load unchanged, so a caller has to validate after reading. One
  // step below the i32 minimum fails here.
  check_sections<EnhanceSettings>(
      {
          {R"({"hue":-2147483648,"peak":2147483647})", true, ""},
          {R"({"hue":-2147483649})", false, "invalid value: integer `-2147483649`, expected i32"},
      },
      +[](const EnhanceSettings& s, const char*) {
        EXPECT_EQ(s.hue, INT32_MIN);
        EXPECT_EQ(s.peak, INT32_MAX);
      });
  check_sections<AppSettings>(
      {
          {R"({"theme":"dark"})", true, ""},
          {R"({"theme":"Dark"})", false,
           "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      },
      +[](const AppSettings& s, const char*) { EXPECT_EQ(s.theme, Theme::Dark); });
}

// Unlike the sections, a folder has no defaults to fall back on: both keys are required, and the
// array form needs exactly two elements. Extra object keys are still ignored, whereas an extra
// array element is an error.
TEST(SettingsSections, FoldersNeedBothKeys) {
  check_sections<LibraryFolder>(
      {
          {R"({"path":"/Movies","enabled":false,"extra":1})", true, ""},
          {R"(["/Movies",false])", true, ""},
          {R"({"path":"/Movies"})", false, "missing field `enabled`"},
          {R"({"enabled":true})", false, "missing field `path`"},
          {R"(["/Movies"])", false,
           "invalid length 1, expected struct LibraryFolder with 2 elements"},
          {R"(["/Movies",true,1])", false, "invalid length 3, expected fewer elements in array"},
          {R"({"path":null,"enabled":true})", false, "invalid type: null, expected path string"},
      },
      +[](const LibraryFolder& f, const char*) {
        EXPECT_EQ(f.path, std::filesystem::path("/Movies"));
        EXPECT_FALSE(f.enabled);
      });
}

// Fixes the written key order section by section. The order also matters for reading, because the
// array form assigns values by position.
TEST(Settings, JsonHasEveryKeyInOrderWithNullForAbsentValues) {
  Settings s;
  // One folder is needed so that the element at index 0 exists for the key check and the read-back
  // below.
  s.folders = {{"/Movies", true}};
  const json::Value v = s.to_json();
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"schema", "folders", "library", "network", "transport",
                                      "serving", "tools", "jobs", "enhance", "app"}));
  EXPECT_EQ(keys_of(v["folders"][0]), (std::vector<std::string>{"path", "enabled"}));
  EXPECT_EQ(
      keys_of(v["library"]),
      (std::vector<std::string>{"strip_site_prefix", "hide_short_clips_under_sec", "settle_seconds",
                                "watch_mode", "poll_interval_seconds", "full_rescan_minutes",
                                "show_on_tvs", "online_show_details"}));
  EXPECT_EQ(keys_of(v["network"]), (std::vector<std::string>{"port", "advertise_bonjour",
                                                             "device_name", "remote_access"}));
  EXPECT_EQ(keys_of(v["transport"]),
            (std::vector<std::string>{"tcp_send_buffer_kib", "tcp_nodelay"}));
  EXPECT_EQ(keys_of(v["serving"]),
            (std::vector<std::string>{"transcode_audio", "patched_serving"}));
  EXPECT_EQ(keys_of(v["tools"]), (std::vector<std::string>{"ffmpeg_path", "ffprobe_path"}));
  EXPECT_EQ(keys_of(v["jobs"]),
            (std::vector<std::string>{"thumbnails", "detect_vr_content", "max_probe", "max_thumb",
                                      "pause_while_streaming"}));
  EXPECT_EQ(keys_of(v["enhance"]),
            (std::vector<std::string>{"rtx_hdr", "deepen_blacks", "dolby_vision", "interpolate",
                                      "saturation", "contrast", "brightness", "peak", "hue",
                                      "gamut", "strength"}));
  EXPECT_EQ(keys_of(v["app"]), (std::vector<std::string>{"autostart", "start_minimized",
                                                         "close_to_tray", "theme", "auto_update"}));
  // Optional values that are not set are written as null instead of being left out, so the set of
  // keys stays the same for every settings object.
  EXPECT_TRUE(v["network"]["device_name"].is_null());
  EXPECT_TRUE(v["transport"]["tcp_send_buffer_kib"].is_null());
  EXPECT_TRUE(v["tools"]["ffmpeg_path"].is_null());
  EXPECT_EQ(v["library"]["watch_mode"], "auto");
  EXPECT_EQ(v["app"]["theme"], "system");

  // Every section reads back to itself.
  EXPECT_EQ(LibrarySettings::from_json(v["library"]), s.library);
  EXPECT_EQ(NetworkSettings::from_json(v["network"]), s.network);
  EXPECT_EQ(TransportSettings::from_json(v["transport"]), s.transport);
  EXPECT_EQ(ServingSettings::from_json(v["serving"]), s.serving);
  EXPECT_EQ(ToolSettings::from_json(v["tools"]), s.tools);
  EXPECT_EQ(JobSettings::from_json(v["jobs"]), s.jobs);
  EXPECT_EQ(EnhanceSettings::from_json(v["enhance"]), s.enhance);
  EXPECT_EQ(AppSettings::from_json(v["app"]), s.app);
  EXPECT_EQ(LibraryFolder::from_json(v["folders"][0]), s.folders[0]);
}

// The query text takes brightness under the name mid. Passing false leaves only saturation and
// hue.
TEST(PictureLook, QueryText) {
  PictureLook look = PictureLook::from(EnhanceSettings{});
  EXPECT_EQ(look.query(true), "&sat=100&con=100&mid=50&peak=1000&hue=0&gamut=100&str=100");
  EXPECT_EQ(look.query(false), "&sat=100&hue=0");
  // A gamut of 0 drops its parameter entirely, whereas a hue of 0 is still written, as the first
  // expectation shows. Negative hue keeps its minus sign.
  look.gamut = 0;
  look.hue = -5;
  EXPECT_EQ(look.query(true), "&sat=100&con=100&mid=50&peak=1000&hue=-5&str=100");
}

TEST(Settings, DiagnosticForm) {
  Settings s;
  s.folders = {{"/Movies", true}};
  s.network.device_name = "Den \"TV\"";
  s.library.watch_mode = WatchMode::PollingOnly;
  s.app.theme = Theme::Dark;
  const std::string d = s.debug();
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the dump begins with this text.
  EXPECT_EQ(d.rfind("Settings { schema: 1, folders: [LibraryFolder { path: \"/Movies\", "
                    "enabled: true }], library: LibrarySettings { strip_site_prefix: true, "
                    "hide_short_clips_under_sec: 150, settle_seconds: 10, watch_mode: PollingOnly,",
                    0),
            0u)
      << d;
  // A set optional is wrapped in Some and its inner quotes are escaped with backslashes; an unset
  // one prints as None.
  EXPECT_NE(d.find("device_name: Some(\"Den \\\"TV\\\"\")"), std::string::npos) << d;
  EXPECT_NE(d.find("tcp_send_buffer_kib: None"), std::string::npos) << d;
  EXPECT_NE(d.find("theme: Dark"), std::string::npos) << d;
  // The two closing braces end the last nested section and then Settings itself.
  EXPECT_EQ(d.substr(d.size() - 4), " } }");
  // A default PictureLook prints the same seven numbers that the query test gets by building one
  // from default EnhanceSettings, so the two sets of defaults must change together.
  EXPECT_EQ(PictureLook{}.debug(),
            "PictureLook { saturation: 100, contrast: 100, brightness: 50, peak: 1000, hue: 0, "
            "gamut: 100, strength: 100 }");
}

}  // namespace
}  // namespace keel::core
