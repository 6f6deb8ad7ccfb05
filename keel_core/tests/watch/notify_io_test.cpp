/*
 * Tests the inotify side of the watch at three levels: the tree that turns raw events into hints,
 * the parser of the kernel's byte records, and the whole backend on real folders. The tree tests
 * use a real temporary directory but scripted watch numbers, so that events can be written by hand
 * and errors forced without reaching kernel limits. The backend tests receive hints on another
 * thread, and so wait for a hint instead of expecting it at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/watch/notify_backend.hpp"

namespace keel::core::watch {
namespace {

namespace fs = std::filesystem;
using detail::RawEvent;
using keel::core::testing::TempDir;
using namespace std::chrono_literals;

// Hands out watch numbers and can refuse with an errno.
class ScriptedOps final : public detail::WatchOps {
 public:
  std::map<std::string, int> numbers;
  std::set<int> removed;
  std::map<std::string, int> refuse;  // path text -> errno
  int next = 1;

  tl::expected<int, int> add(const fs::path& dir, bool) override {
    // Checked before numbering, so a refused folder uses up no number.
    if (auto it = refuse.find(dir.native()); it != refuse.end()) return tl::unexpected(it->second);
    // Adding a folder again gives the number it already has, as inotify does for a folder that is
    // already watched.
    auto [it, fresh] = numbers.try_emplace(dir.native(), next);
    if (fresh) ++next;
    return it->second;
  }
  // Only records the call. The entry in numbers stays, so wd() still answers for a folder whose
  // watch was given back.
  void remove(int wd) override { removed.insert(wd); }
  int wd(const fs::path& p) const { return numbers.at(p.native()); }
};

std::set<std::string> watched(const detail::WatchTree& tree) {
  std::set<std::string> out;
  for (const auto& [_, p] : tree.folders()) out.insert(p.native());
  return out;
}

struct TreeFixture : ::testing::Test {
  TempDir t;
  OsFileSystem os;
  ScriptedOps ops;
  fs::path root;
  // Two ordinary folders, one with a folder inside, beside two names that are to be ignored and a
  // link that leads out of the root.
  void SetUp() override {
    t.make_dir("r/a/inner");
    t.make_dir("r/b");
    t.make_dir("r/.git/objects");
    t.make_dir("r/@eaDir");
    t.make_dir("outside");
    fs::create_directory_symlink(t / "outside", t / "r/link");
    root = t / "r";
  }
};

TEST_F(TreeFixture, WatchesEveryFolderButIgnoredOnesAndLinks) {
  detail::WatchTree tree(root, os, ops);
  ASSERT_TRUE(tree.start());
  EXPECT_EQ(watched(tree),
            (std::set<std::string>{root.native(), (root / "a").native(),
                                   (root / "a/inner").native(), (root / "b").native()}));
}

TEST_F(TreeFixture, EventsBecomeHints) {
  detail::WatchTree tree(root, os, ops);
  ASSERT_TRUE(tree.start());
  const int r = ops.wd(root);
  const int a = ops.wd(root / "a");
  // Made after start(), so no watch covers it until its create event is decoded.
  t.make_dir("r/new/deep");
  // Nine events give six hints: the access, the attribute change without a name and the event of
  // the unknown watch 99 yield none.
  const auto hints = tree.decode({
      {r, IN_CREATE, 0, "film.mp4"},
      {r, IN_MODIFY, 0, "film.mp4"},
      {r, IN_CLOSE_WRITE, 0, "film.mp4"},
      {a, IN_ATTRIB, 0, "x.mkv"},
      {r, IN_ACCESS, 0, "film.mp4"},
      {r, IN_ATTRIB | IN_ISDIR, 0, ""},  // the folder itself
      {r, IN_DELETE, 0, "old.mp4"},
      {r, IN_CREATE | IN_ISDIR, 0, "new"},
      {99, IN_CREATE, 0, "unknown-watch.mp4"},
  });
  // The first path is the root of the tree even for x.mkv, whose event came from the watch on a
  // folder below it.
  const std::vector<Hint> want{
      {root, root / "film.mp4", HintKind::Appeared}, {root, root / "film.mp4", HintKind::Changed},
      {root, root / "film.mp4", HintKind::Changed},  {root, root / "a/x.mkv", HintKind::Changed},
      {root, root / "old.mp4", HintKind::Removed},   {root, root / "new", HintKind::Appeared},
  };
  EXPECT_EQ(hints, want);
  // A new folder is watched with everything below it at once.
  EXPECT_TRUE(watched(tree).contains((root / "new/deep").native()));
}

TEST_F(TreeFixture, RenamesArePairedByCookieAndWatchesFollowTheFolder) {
  detail::WatchTree tree(root, os, ops);
  ASSERT_TRUE(tree.start());
  const int r = ops.wd(root);
  const int inner = ops.wd(root / "a/inner");
  // Cookies 7 and 8 tie the halves of each move together. Nothing is renamed on disk, so the new
  // paths can come only from the events.
  auto hints = tree.decode({{r, IN_MOVED_FROM | IN_ISDIR, 7, "a"},
                            {r, IN_MOVED_TO | IN_ISDIR, 7, "renamed"},
                            {r, IN_MOVED_FROM, 8, "f.mp4"},
                            {r, IN_MOVED_TO, 8, "g.mp4"}});
  EXPECT_EQ(hints, (std::vector<Hint>{{root, root / "a", HintKind::Removed},
                                      {root, root / "renamed", HintKind::Appeared},
                                      {root, root / "f.mp4", HintKind::Removed},
                                      {root, root / "g.mp4", HintKind::Appeared}}));
  // Later events of the moved folder's watches name the new path.
  hints = tree.decode({{inner, IN_CREATE, 0, "z.mp4"}});
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].path, root / "renamed/inner/z.mp4");
  // A paired move gives back no watch: the kernel's watch belongs to the folder itself, not to its
  // path, and goes on reporting under the same number.
  EXPECT_TRUE(ops.removed.empty());

  // A folder moved out of the root: unpaired, its watches are given back.
  const int b = ops.wd(root / "b");
  // The batch holds no IN_MOVED_TO with cookie 9, so the folder has no new place below the root.
  hints = tree.decode({{r, IN_MOVED_FROM | IN_ISDIR, 9, "b"}});
  EXPECT_EQ(hints, (std::vector<Hint>{{root, root / "b", HintKind::Removed}}));
  EXPECT_TRUE(ops.removed.contains(b));
  EXPECT_FALSE(watched(tree).contains((root / "b").native()));
}

TEST_F(TreeFixture, OverflowAsksForARescanBeforeTheRestAndWatchesAgain) {
  detail::WatchTree tree(root, os, ops);
  ASSERT_TRUE(tree.start());
  const int r = ops.wd(root);
  t.make_dir("r/missed");  // created while events were lost
  // The overflow belongs to the queue and not to a folder, hence watch number -1. No event names
  // r/missed, so the watch found on it below shows that the tree walked the folders again.
  const auto hints = tree.decode(
      {{-1, IN_Q_OVERFLOW, 0, ""}, {r, IN_CREATE, 0, "x.mp4"}, {r, IN_DELETE, 0, "y.mp4"}});
  EXPECT_EQ(hints, (std::vector<Hint>{{root, root, HintKind::Rescan},
                                      {root, root / "x.mp4", HintKind::Appeared},
                                      {root, root / "y.mp4", HintKind::Removed}}));
  EXPECT_TRUE(watched(tree).contains((root / "missed").native()));

  // The root going away (deleted, unmounted) also asks for a listing, which reports it.
  EXPECT_EQ(tree.decode({{r, IN_UNMOUNT, 0, ""}}),
            (std::vector<Hint>{{root, root, HintKind::Rescan}}));
}

TEST_F(TreeFixture, RunningOutOfWatchesIsTheWatchLimit) {
  // ENOSPC is what inotify_add_watch returns when the user's watches are used up.
  ops.refuse[root.native()] = ENOSPC;
  detail::WatchTree full(root, os, ops);
  auto started = full.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), NotifyError::WatchLimit);
  EXPECT_NE(notify_error_text(NotifyError::WatchLimit).find("watch limit"), std::string::npos);

  ops.refuse.clear();
  ops.refuse[(root / "b").native()] = ENOSPC;
  detail::WatchTree partly(root, os, ops);
  ASSERT_TRUE(partly.start());
  // A refusal below the root does not fail start(). It is remembered and handed out once, so the
  // second call gives false.
  EXPECT_TRUE(partly.take_limit_hit());
  EXPECT_FALSE(partly.take_limit_hit());

  ops.refuse.clear();
  ops.refuse[root.native()] = ENOENT;
  detail::WatchTree missing(root, os, ops);
  EXPECT_EQ(missing.start().error(), NotifyError::PathNotFound);
}

TEST(InotifyRecords, ParsesRecordsAndLeavesACutOneOut) {
  std::vector<std::uint8_t> buf;
  // len is the padded length that the header announces, not the length of the name: "a.mp4" with
  // 16 becomes five characters and eleven NULs, which the parser has to strip.
  auto put = [&](int wd, std::uint32_t mask, std::uint32_t cookie, std::string name,
                 std::uint32_t len) {
    inotify_event h{};
    h.wd = wd, h.mask = mask, h.cookie = cookie, h.len = len;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
    buf.insert(buf.end(), p, p + sizeof h);
    name.resize(len, '\0');
    buf.insert(buf.end(), name.begin(), name.end());
  };
  put(1, IN_CREATE, 0, "a.mp4", 16);
  put(2, IN_MOVED_TO, 5, "", 0);
  put(3, IN_DELETE, 0, "cut", 16);
  // Four bytes short: the third record has its whole header but only 12 of its 16 name bytes, so
  // it is left out while the two before it stand.
  const auto events = detail::parse_events(buf.data(), buf.size() - 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "a.mp4");
  EXPECT_EQ(events[0].wd, 1);
  EXPECT_EQ(events[1].cookie, 5u);
  EXPECT_EQ(events[1].name, "");
}

// Collects hints from the notifier thread; can hold that thread inside the sink.
class Collector {
 public:
  // The returned function runs on the notifier thread and captures this, so the collector must
  // outlive the watcher.
  HintSink sink() {
    return [this](Hint h) {
      std::unique_lock lock(mu_);
      // Stored before the wait, so that the hint on which a held thread is stuck can already be
      // seen. The wait releases mu_, which lets the test thread look at the hints and lift the
      // hold.
      hints_.push_back(std::move(h));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    };
  }
  bool wait_for(const std::function<bool(const std::vector<Hint>&)>& ok,
                std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ok(hints_); });
  }
  // Searches all hints since the start, not just new ones, so an earlier hint with the same path
  // and kind would satisfy it too.
  bool has(const fs::path& p, HintKind k) {
    return wait_for([&](const std::vector<Hint>& hs) {
      return std::any_of(hs.begin(), hs.end(),
                         [&](const Hint& h) { return h.path == p && h.kind == k; });
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return hints_.size();
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Hint> hints_;
  bool hold_ = false;
};

// Changes the file's times without opening it, which raises an attribute event. It returns void
// because ASSERT_EQ needs that.
void touch(const fs::path& p, std::int64_t sec) {
  timespec times[2]{{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Inotify, ReportsChangesBelowTheRootIncludingNewFolders) {
  TempDir t;
  t.make_dir("r");
  t.make_dir("away");
  const fs::path root = t / "r";
  InotifyBackend backend(std::make_shared<OsFileSystem>());
  Collector got;
  auto watcher = backend.start(root, got.sink());
  ASSERT_TRUE(watcher) << notify_error_text(watcher.error());

  t.write_file("r/a.mp4", "x");
  EXPECT_TRUE(got.has(root / "a.mp4", HintKind::Appeared));
  { std::ofstream(root / "a.mp4", std::ios::app) << "more"; }
  EXPECT_TRUE(got.has(root / "a.mp4", HintKind::Changed));

  fs::create_directory(root / "sub");
  EXPECT_TRUE(got.has(root / "sub", HintKind::Appeared));
  t.write_file("r/sub/b.mkv", "x");
  EXPECT_TRUE(got.has(root / "sub/b.mkv", HintKind::Appeared));

  fs::rename(root / "a.mp4", root / "sub/c.mp4");
  EXPECT_TRUE(got.has(root / "a.mp4", HintKind::Removed));
  EXPECT_TRUE(got.has(root / "sub/c.mp4", HintKind::Appeared));

  fs::rename(root / "sub", root / "moved");
  // Written without waiting for the rename's hints: the event comes from the watch that moved
  // along with the folder, and must still carry the new path.
  t.write_file("r/moved/d.mp4", "x");
  EXPECT_TRUE(got.has(root / "moved/d.mp4", HintKind::Appeared));

  // A move across the root's border shows the watch only one half: the arrival on the way in, the
  // departure on the way out.
  t.write_file("away/in.mp4", "x");
  fs::rename(t / "away/in.mp4", root / "in.mp4");
  EXPECT_TRUE(got.has(root / "in.mp4", HintKind::Appeared));
  fs::rename(root / "in.mp4", t / "away/out.mp4");
  EXPECT_TRUE(got.has(root / "in.mp4", HintKind::Removed));
  fs::remove(root / "moved/d.mp4");
  EXPECT_TRUE(got.has(root / "moved/d.mp4", HintKind::Removed));

  // Dropped: nothing more arrives.
  watcher->reset();
  // Counted after the reset, so that hints delivered before it do not fail the test.
  const std::size_t before = got.count();
  t.write_file("r/late.mp4", "x");
  EXPECT_FALSE(got.wait_for([&](const auto& hs) { return hs.size() > before; }, 200ms));
}

TEST(Inotify, AMissingRootCannotBeWatched) {
  TempDir t;
  InotifyBackend backend(std::make_shared<OsFileSystem>());
  Collector got;
  auto watcher = backend.start(t / "nowhere", got.sink());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), NotifyError::PathNotFound);
}

TEST(Inotify, AnOverflowingQueueAsksForARescan) {
  std::int64_t queued = 16'384;
  // If the file cannot be opened, the value set above stands.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200'000) GTEST_SKIP() << "event queue too long to fill in a test";

  TempDir t;
  const fs::path root = t.make_dir("r");
  const fs::path a = t.write_file("r/a.mp4", "x");
  const fs::path b = t.write_file("r/b.mp4", "x");
  InotifyBackend backend(std::make_shared<OsFileSystem>());
  Collector got;
  auto watcher = backend.start(root, got.sink());
  ASSERT_TRUE(watcher);

  // Hold the notifier inside the sink, so the kernel's queue fills up behind it.
  got.hold(true);
  touch(a, 1);
  // The flood may begin only once the notifier sits in the sink; before that it could still drain
  // the queue.
  ASSERT_TRUE(got.wait_for([](const auto& hs) { return !hs.empty(); }));
  // The two files take turns because inotify merges an event that equals the last one queued, so
  // touching a single file would not fill the queue. The 100 extra events carry it past its limit.
  for (std::int64_t i = 0; i < queued + 100; ++i) touch(i % 2 ? a : b, 2 + i);
  got.hold(false);
  EXPECT_TRUE(got.has(root, HintKind::Rescan));
}

}  // namespace
}  // namespace keel::core::watch
