#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/ffmpeg/child.hpp"
#include "sheenvale/ffmpeg/tools.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::TempDir;
using namespace std::chrono_literals;

std::unique_ptr<Child> sh(const std::string& script, ChildLimits limits) {
  auto c = Child::start("/bin/sh", {"-c", script}, limits);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(Child, StreamsOutputAndKeepsTheLastErrorLine) {
  auto c = sh("printf 'abcdef'; printf 'one\\ntwo\\r\\n\\n' >&2; exit 3", {5s, std::nullopt});
  EXPECT_EQ(c->read(4), "abcd");
  EXPECT_FALSE(c->read(4));  // only two left
  ChildEnd end = c->finish();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.reason, "two");
  EXPECT_EQ(c->last_error(), "two");
  auto ok = sh("head -c 300000 /dev/zero", {5s, std::nullopt});
  EXPECT_EQ(ok->read_all().size(), 300000u);
  EXPECT_TRUE(ok->finish().ok);
}

// Held or not, output arrives whole and in order, to reads of any size and to `read_some`, and
// a reader that stops reading does not hold the tool on its pipe.
TEST(Child, OutputArrivesWholeWithOrWithoutABuffer) {
  std::string numbers;
  for (int i = 1; i <= 200000; ++i) numbers += std::to_string(i) + "\n";
  for (std::size_t buffer : {std::size_t{16} << 20, std::size_t{0}}) {
    SCOPED_TRACE(buffer);
    ChildLimits limits{5s, std::nullopt, 0, buffer};
    auto c = sh("seq 1 200000", limits);
    std::string got;
    for (std::size_t piece : {1u, 5u, 70000u, 333333u}) {
      std::string part(piece, '\0');
      ASSERT_EQ(c->read(part.data(), piece), piece);
      got += part;
    }
    got += c->read_all();
    EXPECT_EQ(got, numbers);
    EXPECT_TRUE(c->finish().ok);

    auto left = sh("seq 1 2000000", limits);
    EXPECT_EQ(left->read(6), "1\n2\n3\n");
    EXPECT_TRUE(left->finish().ok);
  }
}

TEST(Child, AStalledToolIsEndedAndReported) {
  // A tool that would sleep for hours: only the stall limit can end it in the test's time.
  auto c = sh("printf x; exec sleep 7200", {std::nullopt, 200ms});
  EXPECT_EQ(c->read(2), std::nullopt);
  ChildEnd end = c->finish();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.reason, "it stopped writing and was ended");

  // A read woken only once all it asked for is there still counts a stall from the last byte:
  // bytes that keep coming are no stall, however long the whole read takes. A byte every 0.1 s
  // for 3 s or more against a 2 s limit: a loaded machine stretching a gap cannot reach it.
  auto slow = sh("for i in $(seq 30); do printf y; sleep 0.1; done", {std::nullopt, 2s});
  EXPECT_EQ(slow->read(30), std::string(30, 'y'));
  EXPECT_TRUE(slow->finish().ok);
}

TEST(Child, ATimeLimitEndsARunAndDroppingKillsAndReaps) {
  auto limited = sh("exec sleep 30", {300ms, std::nullopt});
  EXPECT_FALSE(limited->read_some());
  EXPECT_FALSE(limited->finish().ok);

  TempDir dir;
  auto pid_file = (dir / "pid").string();
  // Limits of hours: a drop that waited for either instead of killing would hang the test.
  auto c = sh("echo $$ > '" + pid_file + "'; while :; do printf 'xxxxxxxx'; done", {2h, 2h});
  EXPECT_TRUE(c->read(8));  // the writer now blocks on a full buffer
  std::string pid;
  std::ifstream(pid_file) >> pid;
  c.reset();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));  // gone and reaped, no zombie
}

TEST(Child, AToolThatCannotRunIsNamed) {
  auto c = Child::start("/nonexistent/ffmpeg", {}, {1s, std::nullopt});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Could not start ffmpeg: No such file or directory");
}

void executable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(ToolSearch, FolderOrderAndSkips) {
  TempDir dir;
  ToolSearch s;
  s.ffmpeg_env = (dir / "env/ffmpeg").string();
  s.program_dir = (dir / "app").string();
  s.path = (dir / "p1").string() + "::" + "rel/bin:" + (dir / "p2").string();
  auto folders = tool_folders(s);
  std::vector<std::string> want{(dir / "env").string(), (dir / "app/ffmpeg").string(),
                                (dir / "app").string(), "/opt/homebrew/bin",
                                "/usr/local/bin",       "/opt/local/bin",
                                (dir / "p1").string(),  (dir / "p2").string()};
  EXPECT_EQ(folders, want);

  executable(dir / "env/ffprobe");
  EXPECT_EQ(ffmpeg_tool("ffprobe", s), (dir / "env/ffprobe").string());
  // A folder named like the tool is skipped, the search goes on.
  std::filesystem::create_directories(dir / "p1/ffmpeg");
  s.program_dir.clear();
  s.ffmpeg_env.clear();
  s.path = (dir / "p1").string() + ":" + (dir / "p2").string();
  executable(dir / "p2/ffmpeg");
  EXPECT_EQ(ffmpeg_tool("ffmpeg", s), (dir / "p2/ffmpeg").string());
  EXPECT_EQ(ffmpeg_tool("ffplay-none", s), std::nullopt);
}

}  // namespace
}  // namespace sheenvale
