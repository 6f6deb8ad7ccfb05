/*
 * Exercises InstanceLock with real files and real processes. The holder locks "instance.lock" in
 * the data folder; a later copy is refused and leaves "show.request" there, which the holder picks
 * up when it polls take_show_request. A forked child plays the second copy, and a spawned program
 * checks that the lock does not outlive its holder through an inherited descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "keel/core/instance/instance_lock.hpp"
#include "keel/core/testing/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program; posix_spawnp below hands it to the
// child.
extern char** environ;

namespace keel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, because the iterator is at its end at
// once.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exit codes of the second copy.
constexpr int kRefusedAndAsked = 0;
// Every failing step has its own code, because an assertion made in the forked child would not
// reach the parent's test result.
constexpr int kNotRefused = 1;
constexpr int kWrongText = 2;
constexpr int kRequestFailed = 3;

// Plays a second launch in a child process: try the lock, expect the refusal, ask to show.
int second_launch(const fs::path& dir) {
  // The child leaves through _exit, so the exit handlers and buffered output it copied from the
  // parent are not run or written a second time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = InstanceLock::acquire(dir);
    int code = kRefusedAndAsked;
    if (lock) {
      code = kNotRefused;
    } else if (lock.error().kind() != InstanceLockError::Kind::AlreadyRunning ||
               lock.error().text() !=
                   "another copy of the app is already running with this data directory") {
      code = kWrongText;
    } else if (!InstanceLock::request_show(dir)) {
      code = kRequestFailed;
    }
    ::_exit(code);
  }
  int status = 0;
  // -1 matches none of the child's codes, so a failed fork, a failed wait or a child killed by a
  // signal is not mistaken for an answer.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InstanceLock, ASecondProcessIsRefusedAndAsksToShow) {
  TempDir tmp;
  // None of these three folders exists yet, so acquire has to create them all.
  const auto dir = tmp / "Library" / "Application Support" / "Vorelan Server";
  auto lock = InstanceLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(lock->dir(), dir);
  EXPECT_TRUE(fs::is_regular_file(dir / "instance.lock"));
  EXPECT_FALSE(lock->take_show_request());

  ASSERT_EQ(second_launch(dir), kRefusedAndAsked);
  EXPECT_EQ(read_all(dir / "show.request"), "show");
  // Two launches before one poll coalesce into one request.
  ASSERT_EQ(second_launch(dir), kRefusedAndAsked);
  // Taking a request uses it up: the first call returns true and removes the file, the second
  // finds nothing.
  EXPECT_TRUE(lock->take_show_request());
  EXPECT_FALSE(lock->take_show_request());
  EXPECT_FALSE(fs::exists(dir / "show.request"));
}

TEST(InstanceLock, ReleasedWhenDroppedAndTheFileStays) {
  TempDir tmp;
  const auto dir = tmp / "data";
  {
    // The lock lasts as long as this object, so it is released at the closing brace.
    auto first = InstanceLock::acquire(dir);
    ASSERT_TRUE(first);
    // Separate opens in one process exclude each other too.
    auto again = InstanceLock::acquire(dir);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), InstanceLockError::Kind::AlreadyRunning);
  }
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
  // The file holds no data; its presence alone does not mean that the lock is taken.
  EXPECT_EQ(fs::file_size(dir / "instance.lock"), 0u);
  auto later = InstanceLock::acquire(dir);
  ASSERT_TRUE(later);
  // The object in later is still alive here, so the child must be refused although the file was
  // reused.
  EXPECT_EQ(second_launch(dir), kRefusedAndAsked);
}

TEST(InstanceLock, AChildProgramDoesNotInheritTheLock) {
  TempDir tmp;
  const auto dir = tmp / "data";
  pid_t child = -1;
  {
    auto lock = InstanceLock::acquire(dir);
    ASSERT_TRUE(lock);
    // posix_spawnp wants pointers to writable characters, which string literals are not.
    char arg0[] = "sleep";
    // Thirty seconds keep the child running well past the second acquire; it is killed as soon as
    // that has returned.
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  // The lock was dropped while the child still runs; had the child inherited the descriptor
  // it would hold the lock now.
  auto relock = InstanceLock::acquire(dir);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child was killed and reaped, so a failure here leaves no process behind.
  ASSERT_TRUE(relock) << relock.error().text();
}

TEST(InstanceLock, IoFailuresCarryTheirText) {
  TempDir tmp;
  // A regular file where a parent folder should be makes creating the data folder fail.
  const auto file = tmp.write_file("not-a-folder", "x");
  auto lock = InstanceLock::acquire(file / "data");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), InstanceLockError::Kind::Io);
  ASSERT_NE(lock.error().io_error(), nullptr);
  EXPECT_EQ(lock.error().text(),
            "could not take the single-instance lock: " + lock.error().io_error()->text());
  EXPECT_FALSE(InstanceLock::request_show(file / "data"));
}

TEST(InstanceLock, RequestShowCreatesTheFolderAndTruncates) {
  TempDir tmp;
  const auto dir = tmp / "new" / "data";
  ASSERT_TRUE(InstanceLock::request_show(dir));
  EXPECT_EQ(read_all(dir / "show.request"), "show");
  // Without truncation, writing "show" over this text would leave "showthing much longer".
  tmp.write_file("new/data/show.request", "something much longer");
  ASSERT_TRUE(InstanceLock::request_show(dir));
  EXPECT_EQ(read_all(dir / "show.request"), "show");
}

TEST(InstanceLock, APlantedLinkIsNotFollowed) {
  TempDir tmp;
  const auto dir = tmp / "data";
  fs::create_directories(dir);
  // Nothing is created at this path, so the link dangles. An open that followed it would create
  // the file outside the data folder.
  const auto outside = tmp / "outside";
  fs::create_symlink(outside, dir / "instance.lock");
  auto lock = InstanceLock::acquire(dir);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), InstanceLockError::Kind::Io);
  // symlink_status does not follow links, so the check covers anything at all at that path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
}

}  // namespace
}  // namespace keel::core
