/*
 * Exercises the keeper that turns the configured folders and cache into resolved roots and
 * publishes them to subscribers. Resolutions run as coroutines on a thread pool against real
 * temporary folders. Some tests pass their own resolver function to make a resolution fail, stall
 * or be counted. The last two run the follower task, which resolves again when a folder's scan
 * state changes and ends on stop or when the sender goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/paths_keeper.hpp"

namespace keel::server {
namespace {

namespace asio = boost::asio;
using core::testing::TempDir;
using std::filesystem::path;

class PathsKeeperTest : public ::testing::Test {
 protected:
  // Waits for work still on the pool before the members go, so the temporary folder is not removed
  // under a running resolution.
  ~PathsKeeperTest() override { pool.join(); }

  // Blocks the test until the resolution ends. An empty result means success; otherwise it holds
  // the text of the problem.
  std::optional<std::string> resolve(PathsKeeper& keeper) {
    return asio::co_spawn(pool, keeper.resolve(pool.get_executor()), asio::use_future).get();
  }

  TempDir dir;
  std::shared_ptr<const core::FileSystemView> fs = std::make_shared<core::OsFileSystem>();
  // More than one thread is needed: one test blocks a resolution on a pool thread while a second
  // one must finish.
  asio::thread_pool pool{3};
};

TEST_F(PathsKeeperTest, OnlyTheCacheBeforeTheFirstResolution) {
  PathsKeeper keeper(fs, {dir.make_dir("a")}, dir / "cache");
  ASSERT_TRUE(keeper.roots());
  EXPECT_TRUE(keeper.roots()->roots.empty());
  EXPECT_EQ(keeper.roots()->cache, dir / "cache");
  // A null policy is how a reader can tell that nothing has been resolved yet.
  EXPECT_EQ(keeper.roots()->policy, nullptr);
}

TEST_F(PathsKeeperTest, ResolvesAndDoesNotWakeReceiversForTheSameRoots) {
  const auto a = dir.make_dir("a");
  const auto b = dir.make_dir("b");
  PathsKeeper keeper(fs, {a, b}, dir / "cache");
  auto rx = keeper.subscribe();
  EXPECT_FALSE(resolve(keeper));
  EXPECT_TRUE(rx.has_changed());
  // Marks the value as seen, so has_changed() below reports only what is published later.
  const auto first = rx.get_and_update();
  ASSERT_EQ(first->roots.size(), 2U);
  // Roots are stored in canonical form, and the temporary folder itself may be reached through a
  // symbolic link.
  EXPECT_EQ(first->roots[0], std::filesystem::canonical(a));
  ASSERT_TRUE(first->policy);
  // The test did not create this folder; resolving did.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache"));

  EXPECT_FALSE(resolve(keeper));
  EXPECT_FALSE(rx.has_changed());

  // Disabling a folder removes it from the roots.
  keeper.set_inputs({b}, dir / "cache");
  EXPECT_FALSE(resolve(keeper));
  EXPECT_TRUE(rx.has_changed());
  ASSERT_EQ(keeper.roots()->roots.size(), 1U);
  EXPECT_EQ(keeper.roots()->roots[0], std::filesystem::canonical(b));
}

// The root list is empty before and after, so comparing the lists alone would see no change. The
// step from no policy to a policy must still wake receivers, but only the first time.
TEST_F(PathsKeeperTest, WithoutFoldersTheFirstResolutionStillPublishesAPolicy) {
  PathsKeeper keeper(fs, {}, dir / "cache");
  auto rx = keeper.subscribe();
  EXPECT_FALSE(resolve(keeper));
  EXPECT_TRUE(rx.has_changed());
  const auto roots = rx.get_and_update();
  ASSERT_TRUE(roots->policy);
  EXPECT_TRUE(roots->policy->roots().empty());
  EXPECT_EQ(roots->policy->cache(), std::filesystem::canonical(dir / "cache"));
  EXPECT_FALSE(resolve(keeper));
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(PathsKeeperTest, AFailedResolutionKeepsTheLastGoodRoots) {
  const auto a = dir.make_dir("a");
  // Atomic because the test thread writes it while the resolver reads it on a pool thread. It is
  // declared before the keeper, whose resolver refers to it.
  std::atomic<bool> fail{false};
  PathsKeeper keeper(fs, {a}, dir / "cache",
                     [&](const core::FileSystemView& v, const std::vector<path>& in,
                         const path& c) -> core::Result<core::PathPolicy> {
                       if (fail) return tl::make_unexpected(core::Error::watch("drive gone"));
                       return core::PathPolicy::resolve(v, in, c);
                     });
  EXPECT_FALSE(resolve(keeper));
  fail = true;
  const auto problem = resolve(keeper);
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem,
            "The library folders could not be resolved: folder watcher error: drive gone");
  // The error is only returned; the published roots still hold folder a from the first resolution.
  ASSERT_EQ(keeper.roots()->roots.size(), 1U);
}

// The slow resolution starts with {a, b} and is held. The inputs then change to {a} and a second
// resolution publishes one root. When the slow one is let go, its result with b must not replace
// the newer one.
TEST_F(PathsKeeperTest, AResolutionStartedBeforeAFolderWasDisabledNeverPublishesIt) {
  const auto a = dir.make_dir("a");
  const auto b = dir.make_dir("b");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  PathsKeeper keeper(
      fs, {a, b}, dir / "cache",
      [&](const core::FileSystemView& v, const std::vector<path>& in, const path& c) {
        // The first resolution is slow: it ends after the second one.
        if (calls++ == 0) released.wait();
        return core::PathPolicy::resolve(v, in, c);
      });
  // The loop below waits until the resolver has been entered, which proves that this resolution
  // already took {a, b} as its inputs.
  auto slow = asio::co_spawn(pool, keeper.resolve(pool.get_executor()), asio::use_future);
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  keeper.set_inputs({a}, dir / "cache");
  EXPECT_FALSE(resolve(keeper));
  ASSERT_EQ(keeper.roots()->roots.size(), 1U);
  release.set_value();
  // Being overtaken is not a problem to report, so the slow call also returns empty.
  EXPECT_FALSE(slow.get());
  ASSERT_EQ(keeper.roots()->roots.size(), 1U);
  EXPECT_EQ(keeper.roots()->roots[0], std::filesystem::canonical(a));
}

TEST(FolderLists, DifferByLengthFlagOrPathComponents) {
  using F = core::LibraryFolder;
  const std::vector<F> base{{"/m/a", true}, {"/m/b", false}};
  // Doubled slashes, a trailing slash and a "." component make no difference, because paths are
  // not compared as raw text.
  EXPECT_FALSE(folders_differ(base, {{"/m//a/", true}, {"/m/./b", false}}));
  EXPECT_TRUE(folders_differ(base, {{"/m/a", true}}));
  EXPECT_TRUE(folders_differ(base, {{"/m/a", true}, {"/m/b", true}}));
  EXPECT_TRUE(folders_differ(base, {{"/m/a", true}, {"/m/c", false}}));
  core::Settings s;
  s.folders = base;
  // /m/b has its flag off, so only /m/a is left.
  EXPECT_EQ(enabled_folder_paths(s), std::vector<path>{"/m/a"});
}

TEST_F(PathsKeeperTest, FollowingResolvesWhenAFolderBecomesScannedAgain) {
  const auto a = dir.make_dir("a");
  std::atomic<int> calls{0};
  auto keeper = std::make_shared<PathsKeeper>(
      fs, std::vector<path>{a}, dir / "cache",
      [&](const core::FileSystemView& v, const std::vector<path>& in, const path& c) {
        ++calls;
        return core::PathPolicy::resolve(v, in, c);
      });
  using core::watch::FolderState;
  using core::watch::FolderStatus;
  // Builds a one-folder list, so a test step can change the state and the file count
  // independently.
  auto status = [&](FolderState st, std::uint32_t files) {
    FolderStatus s;
    s.folder = a;
    s.state = st;
    s.files = files;
    return std::vector<FolderStatus>{s};
  };
  // Held by pointer so that the test can destroy the sender midway and see the follower end.
  auto tx = std::make_unique<core::WatchSender<std::vector<FolderStatus>>>(
      status(FolderState::Failed, 0));
  core::StopSignal stop;
  auto task = asio::co_spawn(pool, run_paths(keeper, tx->subscribe(), pool.get_executor(), stop),
                             asio::use_future);
  // Polls for at most 2000 rounds of 1 ms. On a timeout it returns 0, so the check fails instead
  // of hanging.
  auto wait_roots = [&] {
    for (int i = 0; i < 2000 && keeper->roots()->roots.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return keeper->roots()->roots.size();
  };
  // The follower remembers the list it finds when it starts; let it start first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Only the file count changed: nothing that matters.
  tx->send(status(FolderState::Failed, 3));
  // Gives an unwanted resolution time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
  // Going from Failed to Scanned means the folder can be reached again, so exactly one resolution
  // must follow.
  tx->send(status(FolderState::Scanned, 3));
  EXPECT_EQ(wait_roots(), 1U);
  EXPECT_EQ(calls.load(), 1);
  // The sender going away ends the task.
  tx.reset();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(PathsKeeperTest, FollowingEndsOnStop) {
  auto keeper = std::make_shared<PathsKeeper>(fs, std::vector<path>{}, dir / "cache");
  core::WatchSender<std::vector<core::watch::FolderStatus>> tx({});
  core::StopSignal stop;
  auto task = asio::co_spawn(pool, run_paths(keeper, tx.subscribe(), pool.get_executor(), stop),
                             asio::use_future);
  // The sender is still alive here, so the stop signal alone has to end the task.
  stop.stop();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace keel::server
