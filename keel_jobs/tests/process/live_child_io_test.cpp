/*
 * Starts real children through LiveChild and checks their exit status, log file, pipes and
 * killing. Children that end by themselves are polled with try_wait until a limit. The /proc file
 * system then shows whether a pid is still held, and counting open descriptors before and after
 * shows whether any leaked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::jobs::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The iterator's own descriptor is counted too. It adds one to each count, so comparing two counts
// still works.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A zombie keeps its /proc entry, so false means that the process has been reaped as well as
// ended.
bool exists_pid(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// An empty result means the child was still running when the limit passed.
std::optional<ExitStatus> wait_end(LiveChild& child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto st = child.try_wait();
    EXPECT_TRUE(st.has_value());
    // The outer check is for an error, the inner one for a child that has not ended yet.
    if (st && *st) return **st;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(LiveChild, KeepsTheExitStatusAndWritesStderrToTheFileInItsFolder) {
  core::testing::TempDir dir;
  const auto log = dir / "child.log";
  // Taken before the first start, as the baseline for the leak check at the end.
  const auto before = open_fds();
  auto child = LiveChild::start(
      Command{"/bin/sh", {"-c", "pwd >&2; echo out; echo err >&2; exit 3"}, {}, {}},
      LiveOptions{dir.path(), log, true});
  ASSERT_TRUE(child.has_value());
  auto st = wait_end(*child, 5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  // Asking again keeps the status instead of failing on a reaped pid.
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 3);
  // The third option sends standard output to the log as well, which is why "out" appears between
  // the two lines of standard error. The path is made canonical because the temporary folder may
  // be reached through a symbolic link.
  EXPECT_EQ(slurp(log), fs::canonical(dir.path()).string() + "\nout\nerr\n");
  const pid_t pid = child->pid();
  *child = std::move(*LiveChild::start(Command{"/bin/true", {}, {}, {}}));
  EXPECT_FALSE(exists_pid(pid));
  ASSERT_TRUE(wait_end(*child, 5s));
  // Storing an error destroys the child held here, so the descriptors it owns are closed before
  // they are counted.
  child = tl::unexpected(ProcessError{ProcessErrc::BadCommand});
  EXPECT_EQ(open_fds(), before);
}

TEST(LiveChild, KillTakesTheWholeGroupAndLeavesNoZombie) {
  core::testing::TempDir dir;
  const auto pidfile = dir / "grandchild";
  // $! is the pid of the background sleep, and wait keeps the shell alive as its parent.
  auto child = LiveChild::start(
      Command{"/bin/sh", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"}, {}, {}});
  ASSERT_TRUE(child.has_value());
  std::string text;
  // Waits up to 5 s for the newline, so that a half-written pid is not parsed.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = slurp(pidfile);
  }
  const pid_t grandchild = std::stoi(text);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  // The call worked but holds no status, which is how a running child is reported.
  EXPECT_FALSE(running->has_value());
  const pid_t pid = child->pid();
  auto st = child->kill_and_wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(exists_pid(pid));
  // The orphaned grandchild is reaped by init; it must be dead (gone or a zombie of init).
  for (int i = 0; i < 200 && exists_pid(grandchild); ++i) std::this_thread::sleep_for(10ms);
  if (exists_pid(grandchild)) {
    auto stat = slurp("/proc/" + std::to_string(grandchild) + "/stat");
    EXPECT_NE(stat.find(") Z"), std::string::npos) << stat;
  }
}

TEST(LiveChild, DroppingAChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = LiveChild::start(Command{"sleep", {"60"}, {}, {}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_GE(child->pidfd(), 0);
  }
  // Leaving the block destroyed the handle. The sleep had most of its 60 s left, so it can be gone
  // only by being killed and reaped.
  EXPECT_FALSE(exists_pid(pid));
}

TEST(LiveChild, StdioPipesCarryBothWaysAndClosingStdinEndsTheChild) {
  const auto before = open_fds();
  {
    LiveOptions options;
    options.stdio_pipes = true;
    auto child = LiveChild::start(Command{"cat", {}, {}, {}}, options);
    ASSERT_TRUE(child.has_value());
    core::UniqueFd in = child->take_stdin();
    core::UniqueFd out = child->take_stdout();
    ASSERT_TRUE(in && out);
    // The first take handed the descriptor over to the caller, so a second one finds nothing.
    EXPECT_FALSE(child->take_stdin());
    ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
    std::string got;
    char buf[16];
    // A pipe may deliver the five bytes in several reads.
    while (got.size() < 5) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "ping\n");
    // Closing the write end is what lets cat see the end of its input. The read below then returns
    // 0, once cat has closed its own end by exiting. A copy of the write end left open elsewhere
    // would make that read hang.
    in.reset();
    EXPECT_EQ(::read(out.get(), buf, sizeof buf), 0);
    auto st = wait_end(*child, 5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(LiveChild, RefusesWhatCannotStart) {
  EXPECT_EQ(LiveChild::start(Command{"/nonexistent/prog", {}, {}, {}}).error().code,
            ProcessErrc::SpawnFailed);
  // Input given as bytes is refused for a live child, although the program itself exists.
  EXPECT_EQ(LiveChild::start(Command{"/bin/true", {}, std::string("in"), {}}).error().code,
            ProcessErrc::BadCommand);
  // The log cannot be created in a folder that does not exist, and this is reported apart from a
  // failed start.
  EXPECT_EQ(LiveChild::start(Command{"/bin/true", {}, {}, {}},
                             LiveOptions{{}, "/nonexistent/dir/log", false})
                .error()
                .code,
            ProcessErrc::PipeFailed);
}

}  // namespace
}  // namespace keel::jobs::process
