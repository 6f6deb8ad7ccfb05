/*
 * Exercises the server's log files on disk: the current server.log and the dated files made from
 * it when the day changes. A manual clock supplies the day, so midnight is one step of a
 * millisecond away. DailyFiles::open prepares the folder, deals with a current file left by an
 * earlier day and prunes old dated files; write_all rotates first if the clock has reached a new
 * day. The last case sends loggers through Outputs and compares the file with the in-memory tail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/logging/daily_files.hpp"
#include "keel/gui/logging/logging.hpp"

namespace keel::gui::logging {
namespace {

namespace fs = std::filesystem;
using core::testing::ManualClock;

// 2026-03-01T23:59:59.999Z, the last millisecond of day 20513.
constexpr std::int64_t kLastMsOfMarch1 = 1'772'409'599'999;
// Whole days since the epoch: 20513 * 86,400,000 is 1,772,323,200,000, and the constant above lies
// 86,399,999 ms later, one short of the next day.
constexpr std::int64_t kMarch1 = 20513;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Sets the file's modification time to `ms` after the epoch.
void touch_at(const fs::path& p, std::int64_t ms) {
  // Seconds and nanoseconds are split with / and %, so 599'999 ms gives 599 s and 999,000,000 ns.
  // A time before the epoch would give a negative remainder, which utimensat rejects, so ms must
  // not be negative.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Directory iteration has no fixed order; sorting lets the result be compared with a sorted list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DailyFilesTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder, and neither is created here. Tests that put files in
  // place first must create them; the others rely on open to do it.
  fs::path logs() const { return dir.path() / "Logs" / "Vorelan Server"; }
  // Returns null after recording a failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers check the pointer before they use it.
  std::shared_ptr<DailyFiles> open_files() {
    auto files = DailyFiles::open(logs(), clock, kKeepDays);
    EXPECT_TRUE(files.has_value()) << (files ? "" : files.error().text());
    return files ? *files : nullptr;
  }

  core::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kLastMsOfMarch1);
};

TEST(DailyNames, DatedNamesAndTheStrictNameTest) {
  EXPECT_EQ(day_of_ms(kLastMsOfMarch1), kMarch1);
  EXPECT_EQ(day_of_ms(kLastMsOfMarch1 + 1), kMarch1 + 1);
  // Days are rounded down, not towards zero: plain integer division would put -1 ms on day 0,
  // together with the first day after the epoch.
  EXPECT_EQ(day_of_ms(-1), -1);
  EXPECT_EQ(dated_log_name(kMarch1), "server.2026-03-01.log");
  EXPECT_EQ(dated_log_name(0), "server.1970-01-01.log");
  EXPECT_EQ(dated_log_name(-1), "server.1969-12-31.log");
  EXPECT_EQ(dated_log_name(kMarch1 - 1), "server.2026-02-28.log");

  struct Case {
    const char* name;
    bool dated;
  };
  // The name test looks at the last path component and at its shape: prefix, length, dashes and
  // suffix, with case counting. It does not ask for digits, so x's pass, but bytes that are not
  // valid UTF-8 in the year's place do not.
  for (const Case& c :
       {Case{"server.2026-03-01.log", true}, Case{"/a/b/server.2026-03-01.log", true},
        Case{"server.xxxx-xx-xx.log", true}, Case{"server.log", false}, Case{"server.log.1", false},
        Case{"server.2025-01-01.txt", false}, Case{"Server.2026-03-01.log", false},
        Case{"server.2026-03-011.log", false}, Case{"server.\xff\xfe\xfd\xfc-xx-xx.log", false}}) {
    EXPECT_EQ(is_dated_log_name(c.name), c.dated) << c.name;
  }
}

TEST_F(DailyFilesTest, AnEventAfterMidnightRotatesBeforeItIsWritten) {
  auto files = open_files();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->open_day(), kMarch1);
  ASSERT_TRUE(files->write_all("last of the day\n"));
  // One millisecond crosses midnight. Nothing runs at that moment; the following write notices the
  // new day and moves the old file away before its own text goes out.
  clock->advance_ms(1);
  ASSERT_TRUE(files->write_all("first of the next\n"));
  EXPECT_EQ(files->open_day(), kMarch1 + 1);
  EXPECT_EQ(slurp(logs() / "server.2026-03-01.log"), "last of the day\n");
  EXPECT_EQ(slurp(logs() / "server.log"), "first of the next\n");

  // Two days later the file is dated by the day it was opened for, not by today.
  clock->advance_ms(2 * kDayMs);
  ASSERT_TRUE(files->write_all("later\n"));
  EXPECT_EQ(slurp(logs() / "server.2026-03-02.log"), "first of the next\n");
  EXPECT_EQ(slurp(logs() / "server.log"), "later\n");
}

TEST_F(DailyFilesTest, AtStartACurrentFileFromAnEarlierDayIsMovedOrAppended) {
  fs::create_directories(logs());
  struct Case {
    const char* what;
    bool dated_exists;
    std::string want_dated;
  };
  for (const Case& c :
       {Case{"moved", false, "yesterday\n"}, Case{"appended", true, "earlier\nyesterday\n"}}) {
    SCOPED_TRACE(c.what);
    // Both rounds share the fixture's temporary folder, so the first round's dated file has to go
    // or the second would start from its leftovers.
    fs::remove_all(logs());
    fs::create_directories(logs());
    const auto dated = logs() / "server.2026-02-28.log";
    if (c.dated_exists) put(dated, "earlier\n");
    put(logs() / "server.log", "yesterday\n");
    // The modification time tells open which day the file belongs to. One day before the clock is
    // 2026-02-28, hence the dated name above. If that file already exists, its text has to stay in
    // front of the moved text.
    touch_at(logs() / "server.log", kLastMsOfMarch1 - kDayMs);

    auto files = open_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(slurp(dated), c.want_dated);
    EXPECT_EQ(slurp(logs() / "server.log"), "");
    ASSERT_TRUE(files->write_all("today\n"));
    EXPECT_EQ(slurp(logs() / "server.log"), "today\n");
  }
}

TEST_F(DailyFilesTest, ACurrentFileOfTodayIsAppendedTo) {
  fs::create_directories(logs());
  put(logs() / "server.log", "this morning\n");
  // One hour earlier is 22:59:59.999 on the same day, so the file is continued and no dated file
  // appears.
  touch_at(logs() / "server.log", kLastMsOfMarch1 - 3'600'000);
  auto files = open_files();
  ASSERT_TRUE(files->write_all("tonight\n"));
  EXPECT_EQ(slurp(logs() / "server.log"), "this morning\ntonight\n");
  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"server.log"});
}

TEST_F(DailyFilesTest, PruningKeepsTheNewestSevenDatedFilesAndNothingElse) {
  fs::create_directories(logs());
  std::vector<std::string> dated;
  // Nine dated files are two more than are kept, so opening removes 1 and 2 February and leaves 3
  // to 9. The other names fail the strict name test and must not be counted or deleted.
  for (int d = 1; d <= 9; ++d) {
    dated.push_back(fmt::format("server.2026-02-{:02}.log", d));
    put(logs() / dated.back(), "old\n");
  }
  for (const char* other : {"server.2025-01-01.txt", "server.log.1", "notes.log"}) {
    put(logs() / other, "keep\n");
  }
  auto files = open_files();
  ASSERT_TRUE(files);
  auto want = std::vector<std::string>(dated.begin() + 2, dated.end());
  for (const char* other : {"notes.log", "server.2025-01-01.txt", "server.log", "server.log.1"}) {
    want.push_back(other);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(logs()), want);

  // A rotation adds an eighth dated file; the oldest one goes.
  ASSERT_TRUE(files->write_all("x\n"));
  // The rotation creates the file for 1 March. With 3 to 9 February that makes eight, so 3
  // February goes and 4 February becomes the oldest.
  clock->advance_ms(1);
  ASSERT_TRUE(files->write_all("y\n"));
  EXPECT_FALSE(fs::exists(logs() / "server.2026-02-03.log"));
  EXPECT_TRUE(fs::exists(logs() / "server.2026-03-01.log"));
  EXPECT_TRUE(fs::exists(logs() / "server.2026-02-04.log"));
}

TEST_F(DailyFilesTest, ASymlinkInPlaceOfTheLogIsNotFollowed) {
  fs::create_directories(logs());
  const auto target = dir.path() / "elsewhere.txt";
  put(target, "precious\n");
  fs::create_symlink(target, logs() / "server.log");
  // Gives the target today's date, so a date read through the link cannot send open down the path
  // for a file of an earlier day.
  touch_at(target, kLastMsOfMarch1);
  auto files = DailyFiles::open(logs(), clock, kKeepDays);
  EXPECT_FALSE(files.has_value());
  EXPECT_EQ(slurp(target), "precious\n");
}

TEST_F(DailyFilesTest, TheFolderCannotBeMade) {
  // The parent of the log folder is a plain file, so creating the folder fails and open has to
  // return the error.
  put(dir.path() / "Logs", "a file where the folder should be");
  auto files = DailyFiles::open(logs(), clock, kKeepDays);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().kind(), core::IoErrorKind::Other);
}

TEST_F(DailyFilesTest, SinksWriteFilteredLinesToTheFileAndTheTail) {
  auto files = open_files();
  ASSERT_TRUE(files);
  // The empty string stands for an unset variable, which filters at info and drops the debug line:
  // two lines are expected, against three with debug.
  for (const char* variable : {"", "debug"}) {
    SCOPED_TRACE(variable);
    LogTail tail;
    const auto filter =
        LevelFilter::from_variable(*variable ? std::optional<std::string>(variable) : std::nullopt);
    auto outputs = Outputs::make(files, tail, filter);
    auto log = outputs.logger("keel_gui::autostart");
    // The file is cut while it is still open for writing. In the second round the comparison below
    // holds only if new text lands at the new end; a writer keeping its old offset would leave a
    // gap of zero bytes.
    fs::resize_file(logs() / "server.log", 0);
    log->debug("registered the reopen handler");
    log->info("client joined name={}", "evil\n2026-03-01T00:00:00.000000Z ERROR forged: x");
    log->warn("upstream answered url=http://a/b?X-Plex-Token=abc123&x=1");

    const auto text = slurp(logs() / "server.log");
    const auto lines = tail.last(10);
    const bool debug = *variable != '\0';
    ASSERT_EQ(lines.size(), debug ? 3u : 2u);
    // The tail stores lines without their newline, so it is added back before the comparison with
    // the file.
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    EXPECT_EQ(text, joined);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
    EXPECT_NE(text.find("X-Plex-Token=[redacted]&x=1"), std::string::npos);
    // The newline in the client's name must arrive as a backslash and an n; a real one would let
    // the name start a line that looks like a separate event.
    EXPECT_NE(text.find(" INFO keel_gui::autostart: client joined name=evil\\n2026"),
              std::string::npos);
    if (debug) {
      EXPECT_NE(lines[0].find("DEBUG keel_gui::autostart: registered the reopen handler"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace keel::gui::logging
