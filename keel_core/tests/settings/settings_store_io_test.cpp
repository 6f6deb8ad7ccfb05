/*
 * Runs SettingsStore against real files in a temporary home. Loading sorts what it finds: a
 * missing file gives defaults, an unusable one is moved aside and gives defaults, a readable one
 * with bad values is repaired in memory only, and a newer schema is refused. Saving validates the
 * record, then looks at the file it is about to replace and keeps a copy if that file could not be
 * read in full. The tests share the process environment through VORELAN_HOME, so within one
 * process they have to run one after another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using ::testing::ElementsAre;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or empties the file but not its folder, so data_ has to exist before this is called.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Directory iteration has no defined order; sorting lets the tests compare the list by position.
// Listing every name also reveals temporary files left behind by a save.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary home set as VORELAN_HOME, with the data folder resolved the way start-up does.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the paths are resolved, since the data folder is derived from this
    // variable.
    ASSERT_EQ(::setenv("VORELAN_HOME", home_.path().c_str(), 1), 0);
    auto paths = AppPaths::platform_default_from(ProcessEnvironment());
    ASSERT_TRUE(paths);
    data_ = paths->data_dir;
    // Several tests call remove_all(data_). If the folder were resolved anywhere but in the
    // temporary home, this fatal check ends the test before its body can delete anything.
    ASSERT_EQ(data_, home_ / "Library/Application Support/Vorelan Server");
    fs::create_directories(data_);
    path_ = data_ / "settings.json";
  }
  // The environment outlives the fixture; left set, the variable would point later code at a home
  // folder that has been deleted.
  void TearDown() override { ::unsetenv("VORELAN_HOME"); }

  // Builds a new store for each call, so a load and a later save share no store object. What the
  // save learns about the earlier file it has to find on disk.
  SettingsStore store() const { return SettingsStore::in_folder(data_); }
  Result<LoadedSettings> load() const { return store().load_with_report(view_); }
  Result<LoadedSettings> load(std::string_view content) {
    write_all(path_, content);
    return load();
  }
  // The suffix replaces the default and is not added to it: bad() is settings.json.bad and
  // bad(".bad.1") is settings.json.bad.1.
  std::string bad(std::string_view suffix = ".bad") const {
    return path_.string() + std::string(suffix);
  }

  TempDir home_;
  OsFileSystem view_;
  fs::path data_;
  fs::path path_;
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings, Settings::defaults());
  EXPECT_TRUE(r->report.empty());
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(SettingsStoreTest, DamagedFilesAreSetAsideWithTheReportLine) {
  struct Case {
    const char* content;
    std::string reason;
  };
  // Taken from the parser itself, so the test checks that its reason is passed on without fixing
  // the parser's wording.
  const std::string parse_reason = json::parse("{\"a\": ").error().text();
  const std::string trailing_reason = json::parse("{} x").error().text();
  // 1.0 is refused although it equals 1, and so is -1: the schema has to be written as a whole
  // number without a sign. 0 passes this check and is repaired as an unknown version instead, as a
  // later test shows.
  const Case cases[] = {
      {"{\"a\": ", parse_reason},
      {"{} x", trailing_reason},
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {R"({"schema": 1.0})", "schema is not a number"},
      {R"({"schema": "1"})", "schema is not a number"},
      {R"({"schema": -1})", "schema is not a number"},
      {R"({"schema": null})", "schema is not a number"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty folder. A copy left by the case before would push this one to
    // settings.json.bad.1, and the expected line would no longer match.
    fs::remove_all(data_);
    fs::create_directories(data_);
    CapturedLog log;
    auto r = load(c.content);
    ASSERT_TRUE(r) << c.content;
    EXPECT_EQ(r->settings, Settings::defaults());
    const std::string line =
        "damaged (" + c.reason + "); using the default settings, the file was kept as " + bad();
    EXPECT_THAT(r->report, ElementsAre(line)) << c.content;
    // The log repeats the report line once, with the file's path added, and holds nothing else.
    EXPECT_THAT(log.lines(),
                ElementsAre("warning settings.json: " + line + " file=" + path_.string()));
    EXPECT_EQ(read_all(bad()), c.content);
    EXPECT_THAT(names_in(data_), ElementsAre("settings.json.bad"));
  }
}

TEST_F(SettingsStoreTest, AnEarlierBadCopyIsNeverOverwritten) {
  write_all(bad(), "first damage");
  // With .bad and .bad.1 both taken, the next free name is .bad.2.
  write_all(bad(".bad.1"), "second damage");
  auto r = load("third damage");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->report.size(), 1u);
  EXPECT_THAT(r->report[0], ::testing::EndsWith(", the file was kept as " + bad(".bad.2")));
  EXPECT_EQ(read_all(bad()), "first damage");
  EXPECT_EQ(read_all(bad(".bad.1")), "second damage");
  EXPECT_EQ(read_all(bad(".bad.2")), "third damage");
  // The damaged file is moved, not copied, so nothing is left under the original name.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsStoreTest, SizeLimit) {
  std::string exact = "{}";
  // Spaces after the object are valid JSON, so the length is the only thing that differs between
  // the two halves of this test. A file of exactly kMaxFileBytes is still accepted.
  exact.resize(SettingsStore::kMaxFileBytes, ' ');
  auto r = load(exact);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->report.empty());
  EXPECT_TRUE(fs::exists(path_));

  // One byte more is damaged. It was never read, so it is moved aside, never left where the
  // next save would replace it.
  exact.push_back(' ');
  r = load(exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings, Settings::defaults());
  EXPECT_THAT(r->report, ElementsAre("damaged (the file is far larger than any settings file); "
                                     "using the default settings, the file was kept as " +
                                     bad()));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(bad()), SettingsStore::kMaxFileBytes + 1);
  // The oversized file has already been moved away, so this save finds nothing to replace and must
  // leave the kept copy as it is.
  ASSERT_TRUE(store().save(view_, Settings::defaults()));
  EXPECT_EQ(fs::file_size(bad()), SettingsStore::kMaxFileBytes + 1);
}

TEST_F(SettingsStoreTest, NewerSchemaIsLeftUntouched) {
  // In a file of the current schema, folders given as a string would be a mistake to repair. Here
  // it must not be reported: the version is judged before any section is read.
  const std::string content = R"({"schema": 3, "folders": "whatever"})";
  write_all(path_, content);
  const std::string message =
      "schema: settings.json was written by a newer version of the app (schema 3, this one "
      "understands 1); it was left untouched";
  CapturedLog log;
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSettings);
  EXPECT_EQ(r.error().message(), message);

  // Saving is refused with the same message as loading, since writing schema 1 over the file would
  // lose whatever the newer version stored in it.
  auto saved = store().save(view_, Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidSettings);
  EXPECT_EQ(saved.error().message(), message);
  EXPECT_EQ(read_all(path_), content);
  EXPECT_THAT(names_in(data_), ElementsAre("settings.json"));
  // The refusal travels only in the returned error; neither the load nor the save logs it.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsStoreTest, OtherReadFailuresAreIoErrors) {
  // A folder in place of the file makes the read fail for a reason other than absence. That must
  // not be taken for a missing or damaged file, so the load fails and the folder stays where it
  // is.
  fs::create_directory(path_);
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SettingsStoreTest, RepairsSectionBySection) {
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::string> report;
    // A plain function pointer, so the lambdas in the table cannot capture anything and judge the
    // settings they are given alone.
    void (*check)(const Settings&);
  };
  const Case cases[] = {
      {"empty object", "{}", {}, [](const Settings& s) { EXPECT_EQ(s, Settings::defaults()); }},
      {"schema 0",
       R"({"schema": 0, "jobs": {"max_thumb": 3}})",
       {"schema: unknown settings version; using the default for schema"},
       [](const Settings& s) {
         // Only the schema number is replaced; the jobs section of the same file is still used.
         EXPECT_EQ(s.schema, 1u);
         EXPECT_EQ(s.jobs.max_thumb, 3u);
       }},
      {"folders as an object",
       R"({"folders": {"path": "/a"}, "jobs": {"max_probe": 5}})",
       {"folders: not a list; ignored"},
       [](const Settings& s) {
         EXPECT_TRUE(s.folders.empty());
         EXPECT_EQ(s.jobs.max_probe, 5u);
       }},
      {"a bad folder entry",
       R"({"folders": [{"path": "/a", "enabled": true}, {"path": "/b"},
                       {"path": "/c", "enabled": false}]})",
       {"folders[1]: missing field `enabled`; skipped"},
       [](const Settings& s) {
         // The index in the report counts from zero in the list as written, so folders[1] is /b.
         // The good entries around it keep their order.
         EXPECT_EQ(s.folders, (std::vector<LibraryFolder>{{"/a", true}, {"/c", false}}));
       }},
      {"network of the wrong shape",
       R"({"network": {"port": "80", "remote_access": true}, "library": {"settle_seconds": 5}})",
       {"network: invalid type: string \"80\", expected u16; using the defaults of the section"},
       [](const Settings& s) {
         // A value of the wrong type costs the whole section: remote_access was valid, yet it
         // falls back to its default along with the port. The library section is not affected.
         EXPECT_EQ(s.network, NetworkSettings{});
         EXPECT_EQ(s.library.settle_seconds, 5u);
       }},
      {"two bad job limits",
       R"({"jobs": {"max_probe": 0, "max_thumb": 99, "thumbnails": false}})",
       {"jobs.max_probe: 0 is outside 1..=16; using the default for jobs.max_probe",
        "jobs.max_thumb: 99 is outside 1..=16; using the default for jobs.max_thumb"},
       [](const Settings& s) {
         // A value of the right type but out of range costs only that member, which is why
         // thumbnails keeps its false from the file.
         EXPECT_EQ(s.jobs.max_probe, 2u);
         EXPECT_EQ(s.jobs.max_thumb, 2u);
         EXPECT_FALSE(s.jobs.thumbnails);
       }},
      {"folder listed twice",
       R"({"folders": [{"path": "/Volumes/Films", "enabled": true},
                       {"path": "/Volumes/Films/", "enabled": false},
                       {"path": "/volumes/films", "enabled": true}]})",
       {"folders: /Volumes/Films/ is listed twice; using the default for folders"},
       [](const Settings& s) {
         // Case differs: another folder on Linux.
         EXPECT_EQ(s.folders, (std::vector<LibraryFolder>{{"/Volumes/Films", true},
                                                          {"/volumes/films", true}}));
       }},
      {"blank and repeated folders in one pass",
       R"({"folders": [{"path": "/a", "enabled": true}, {"path": " ", "enabled": true},
                       {"path": "/a/", "enabled": true}, {"path": "/b", "enabled": true}]})",
       {"folders: empty path; using the default for folders"},
       [](const Settings& s) {
         // Two entries are dropped, the blank one and the repeated /a/, but the report names only
         // the first problem. The remaining folders are kept, not replaced by an empty list.
         EXPECT_EQ(s.folders, (std::vector<LibraryFolder>{{"/a", true}, {"/b", true}}));
       }},
      {"every repairable member",
       R"({"library": {"hide_short_clips_under_sec": 90000, "settle_seconds": 4000,
                       "poll_interval_seconds": 1, "full_rescan_minutes": 0},
           "network": {"device_name": "   ", "port": 1},
           "transport": {"tcp_send_buffer_kib": 1}})",
       {"library.hide_short_clips_under_sec: 90000 is outside 0..=86400; using the default for "
        "library.hide_short_clips_under_sec",
        "library.settle_seconds: 4000 is outside 0..=3600; using the default for "
        "library.settle_seconds",
        "library.poll_interval_seconds: 1 is outside 2..=3600; using the default for "
        "library.poll_interval_seconds",
        "library.full_rescan_minutes: 0 is outside 1..=10080; using the default for "
        "library.full_rescan_minutes",
        "network.device_name: 1-63 printable characters; using the default for "
        "network.device_name",
        "transport.tcp_send_buffer_kib: 1 is outside 64..=65536; using the default for "
        "transport.tcp_send_buffer_kib"},
       [](const Settings& s) {
         // Starting from the defaults and changing only the port proves that each reported member
         // went back to its default, and that port 1 counts as valid.
         Settings expected;
         expected.network.port = 1;
         EXPECT_EQ(s, expected);
       }},
      {"hand-edited enhancement values",
       R"({"enhance": {"strength": 150, "peak": 2000, "saturation": 120, "hue": -30}})",
       {"enhance.peak: 2000 is outside 400..=1400; using the default for enhance.peak",
        "enhance.strength: 150 is outside 0..=100; using the default for enhance.strength"},
       [](const Settings& s) {
         // A bad value becomes the default and is not moved to the nearest limit: peak 2000 turns
         // into 1000, not 1400. For strength the default and the upper limit are both 100, so that
         // row alone could not show it. The report follows the order of the checks, with peak
         // first although the file has strength first.
         EXPECT_EQ(s.enhance.strength, 100);
         EXPECT_EQ(s.enhance.peak, 1000);
         EXPECT_EQ(s.enhance.saturation, 120);
         EXPECT_EQ(s.enhance.hue, -30);
       }},
      {"unknown keys and sections",
       R"({"schema": 1, "future": {"x": 1}, "app": {"theme": "light", "new_key": 2}})",
       {},
       [](const Settings& s) { EXPECT_EQ(s.app.theme, Theme::Light); }},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps warnings from earlier cases out of the comparison below.
    CapturedLog log;
    auto r = load(c.content);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->report, c.report) << c.name;
    c.check(r->settings);
    std::vector<std::string> logged;
    for (const auto& line : c.report) {
      logged.push_back("warning settings.json: " + line + " file=" + path_.string());
    }
    EXPECT_EQ(log.lines(), logged) << c.name;
    // A repaired record is not written back.
    EXPECT_EQ(read_all(path_), c.content) << c.name;
    // Unlike a damaged file, a repaired one stays under its own name, and loading makes no copy of
    // it.
    EXPECT_THAT(names_in(data_), ElementsAre("settings.json")) << c.name;
  }
}

// Compared byte for byte, so member order, two-space indentation, the null for an unset path, the
// escaped quotes and the final newline all count. Members that golden_record() leaves alone appear
// with their default values, so a new setting or a changed default has to be entered here too.
constexpr std::string_view kGolden = R"({
  "schema": 1,
  "folders": [
    {
      "path": "/srv/Films",
      "enabled": true
    },
    {
      "path": "/srv/3D Clips",
      "enabled": false
    }
  ],
  "library": {
    "strip_site_prefix": true,
    "hide_short_clips_under_sec": 150,
    "settle_seconds": 20,
    "watch_mode": "polling_only",
    "poll_interval_seconds": 30,
    "full_rescan_minutes": 60,
    "show_on_tvs": true,
    "online_show_details": true
  },
  "network": {
    "port": 47800,
    "advertise_bonjour": true,
    "device_name": "Den \"TV\"",
    "remote_access": false
  },
  "transport": {
    "tcp_send_buffer_kib": 256,
    "tcp_nodelay": true
  },
  "serving": {
    "transcode_audio": true,
    "patched_serving": false
  },
  "tools": {
    "ffmpeg_path": "/usr/bin/ffmpeg",
    "ffprobe_path": null
  },
  "jobs": {
    "thumbnails": true,
    "detect_vr_content": true,
    "max_probe": 4,
    "max_thumb": 2,
    "pause_while_streaming": true
  },
  "enhance": {
    "rtx_hdr": true,
    "deepen_blacks": true,
    "dolby_vision": true,
    "interpolate": true,
    "saturation": 100,
    "contrast": 100,
    "brightness": 50,
    "peak": 1000,
    "hue": -3,
    "gamut": 100,
    "strength": 100
  },
  "app": {
    "autostart": false,
    "start_minimized": false,
    "close_to_tray": true,
    "theme": "dark",
    "auto_update": true
  }
}
)";

// The record that kGolden spells out. It starts from the defaults and sets only what is listed, so
// the two have to be changed together.
Settings golden_record() {
  Settings s;
  s.folders = {{"/srv/Films", true}, {"/srv/3D Clips", false}};
  s.library.settle_seconds = 20;
  s.library.watch_mode = WatchMode::PollingOnly;
  s.network.device_name = "Den \"TV\"";
  s.transport.tcp_send_buffer_kib = 256;
  s.serving.patched_serving = false;
  s.tools.ffmpeg_path = "/usr/bin/ffmpeg";
  s.jobs.max_probe = 4;
  s.enhance.hue = -3;
  s.app.theme = Theme::Dark;
  return s;
}

TEST_F(SettingsStoreTest, SaveWritesThePrettyTextAndReadsBack) {
  // This is not JSON, so the save has to keep it as a .bad copy before writing.
  write_all(path_, "old");
  ASSERT_TRUE(store().save(view_, golden_record()));
  EXPECT_EQ(read_all(path_), kGolden);
  // The unreadable file it replaced is kept.
  EXPECT_THAT(names_in(data_), ElementsAre("settings.json", "settings.json.bad"));
  EXPECT_EQ(read_all(bad()), "old");

  auto r = load();
  ASSERT_TRUE(r);
  // An empty report means the store's own output passes its own checks without any repair.
  EXPECT_TRUE(r->report.empty());
  EXPECT_EQ(r->settings, golden_record());
}

TEST_F(SettingsStoreTest, SaveOfDefaultsAndIntoAMissingFolder) {
  fs::remove_all(data_);
  // The data folder was just removed, so the save has to create it before it can write.
  ASSERT_TRUE(store().save(view_, Settings::defaults()));
  const std::string text = read_all(path_);
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("{\n  \"schema\": 1,\n  \"folders\": [],\n  \"library\": {\n", 0), 0u)
      << text;
  EXPECT_THAT(text, ::testing::EndsWith("\"auto_update\": true\n  }\n}\n"));
  EXPECT_THAT(names_in(data_), ElementsAre("settings.json"));
}

TEST_F(SettingsStoreTest, SaveRefusesBadRecordsBeforeTouchingTheDisk) {
  // An invalid record fails on validation, before the newer file on disk is even looked at.
  write_all(path_, R"({"schema": 9})");
  Settings s;
  s.jobs.max_probe = 0;
  auto r = store().save(view_, s);
  ASSERT_FALSE(r);
  // The message has no "using the default" part: a load repairs such a value, while a save refuses
  // the whole record.
  EXPECT_EQ(r.error().message(), "jobs.max_probe: 0 is outside 1..=16");

  // The newer file has to go first; otherwise its schema could be the reason for a refusal, and
  // the next error is meant to come from the text alone.
  fs::remove(path_);
  Settings odd;
  // A lone byte e9 at the end of the string is not valid UTF-8. The record passes validation but
  // cannot be turned into JSON text.
  odd.folders = {{std::string("/srv/caf\xe9"), true}};
  auto j = store().save(view_, odd);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(SettingsStoreTest, SaveOverDamagedOrForeignFilesGoesAheadAndKeepsACopy) {
  // The order gives the copies their numbers: "not json" becomes .bad, "[1]" becomes .bad.1 and
  // the schema written as a string .bad.2. The last content is readable and adds no copy.
  for (const char* content : {"not json", "[1]", R"({"schema": "2"})", R"({"schema": 1})"}) {
    write_all(path_, content);
    ASSERT_TRUE(store().save(view_, Settings::defaults())) << content;
    // The write at the top of the next round replaces this saved file directly, so the copies hold
    // only the contents listed above.
    EXPECT_EQ(read_all(path_), *settings_file_text(Settings::defaults()));
  }
  // A readable file of this schema needs no copy.
  EXPECT_THAT(names_in(data_), ElementsAre("settings.json", "settings.json.bad",
                                           "settings.json.bad.1", "settings.json.bad.2"));
  EXPECT_EQ(read_all(bad()), "not json");
  EXPECT_EQ(read_all(bad(".bad.2")), R"({"schema": "2"})");
}

TEST_F(SettingsStoreTest, SaveAfterARepairingLoadKeepsTheUsersFile) {
  // Valid JSON with a valid schema, but "soon" is not a number, so the load resets the whole
  // library section. Saving that result would lose what the user typed.
  const std::string original =
      R"({"schema": 1, "library": {"settle_seconds": "soon"}, "jobs": {"max_probe": 3}})";
  write_all(path_, original);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(loaded->report.empty());
  // Nothing was set aside by the load, so it is this save that recognises the file as needing
  // repair and copies it first.
  ASSERT_TRUE(store().save(view_, loaded->settings));
  EXPECT_EQ(read_all(bad()), original);
  EXPECT_EQ(read_all(path_), *settings_file_text(loaded->settings));
  // The written file loads clean, so the next save keeps nothing more.
  ASSERT_TRUE(store().save(view_, loaded->settings));
  EXPECT_THAT(names_in(data_), ElementsAre("settings.json", "settings.json.bad"));
}

TEST_F(SettingsStoreTest, SaveOverAnOversizedFileMovesItAside) {
  // No load comes first here, so the save has to apply the size limit itself. The kept file has
  // its full length, one byte over the limit, which shows that nothing was cut off.
  write_all(path_, std::string(SettingsStore::kMaxFileBytes + 1, ' '));
  ASSERT_TRUE(store().save(view_, Settings::defaults()));
  EXPECT_EQ(fs::file_size(bad()), SettingsStore::kMaxFileBytes + 1);
  EXPECT_EQ(read_all(path_), *settings_file_text(Settings::defaults()));
}

}  // namespace
}  // namespace keel::core
