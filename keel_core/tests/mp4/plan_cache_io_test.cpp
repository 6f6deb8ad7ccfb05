/*
 * Runs PlanCache on real files in a temporary directory, with a planner that counts its calls. A
 * lookup that leaves the count alone was served from the cache, and equal pointers show that
 * callers share one plan object. A hook inside the planner lets tests block, throw or touch the
 * file while a computation is under way. Modification times are set by hand, so that a change of
 * file state never depends on the clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "mp4/mp4_builder.hpp"

namespace {

using namespace mp4test;
using keel::core::IoError;
using keel::core::IoErrorKind;
using keel::core::OsFileSystem;
using keel::core::testing::TempDir;
using namespace keel::core::mp4;
namespace fs = std::filesystem;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The hvcC box is added whatever the type, so files made for "hev1" and "avc1" have the same size
// and differ only in the type bytes. The first gives a Patched plan, the second None. Tests that
// swap one for the other therefore need a new modification time to change the key.
std::string mp4_with(std::string_view entry_type) {
  const Bytes entry = visual_entry(entry_type, hvcc({32, 33, 34}));
  return as_text(cat({ftyp(), box("moov", video_trak({entry})), box("mdat", zeros(64))}));
}

void set_mtime(const fs::path& p, std::int64_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

/// Counts computations and lets a test act in the middle of one.
struct CountingPlanner {
  std::atomic<int> calls{0};
  // Receives the number of the call, counting from 1, and runs after the source was opened but
  // before the plan is made. Set it before any thread starts, as nothing guards it.
  std::function<void(int)> during = [](int) {};

  PlanCache::Planner planner() {
    return [this](const keel::core::RangeSource& src, const PlanLimits& limits) {
      // Counted before the hook runs, so a test can wait for the count to leave 0 and know that
      // the planner has been entered.
      const int n = ++calls;
      during(n);
      return keel::core::mp4::plan(src, limits);
    };
  }
};

bool is_file_changed(const IoError& e) {
  return e.kind() == IoErrorKind::Other && e.payload<FileChanged>() != nullptr &&
         e.text() == "the file changed while it was being planned";
}

class Mp4PlanCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write_file("movie.mp4", mp4_with("hev1"));
    set_mtime(path_, 1'700'000'000);
  }
  PlanKey key_now() {
    auto meta = os_.metadata(path_);
    EXPECT_TRUE(meta);
    // Built from the canonical path because entries are stored under it; the file's state is read
    // afresh at each call.
    return PlanKey{fs::canonical(path_), meta->size, meta->mtime_ms};
  }

  TempDir dir_;
  OsFileSystem os_;
  fs::path path_;
  // Must stay above cache_, whose planner keeps a pointer to this object: members are built in
  // this order and destroyed in reverse.
  CountingPlanner counter_;
  PlanCache cache_{counter_.planner()};
};

TEST_F(Mp4PlanCache, ConcurrentRequestsComputeOnceAndShareThePlan) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Holds the computation open, so that the other threads can arrive while the plan is not there
  // yet.
  counter_.during = [&](int) { gate.wait(); };

  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<const PatchPlan>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = cache_.get_or_compute(os_, path_);
      if (r) got[i] = *r;
    });
  }
  // Give the others time to find the computation in flight; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  for (auto& t : threads) t.join();

  EXPECT_EQ(counter_.calls, 1);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->kind, PlanKind::Patched);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(cache_.peek(key_now()), got[0]);
}

TEST_F(Mp4PlanCache, AThrowingComputationReleasesItsWaiters) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Only the first call fails; a second one goes through to the real planner.
  counter_.during = [&](int n) {
    if (n == 1) {
      gate.wait();
      throw std::runtime_error("planner failed");
    }
  };
  // The exception must be caught inside the thread, since one that leaves a thread function ends
  // the whole process.
  std::thread first([&] { EXPECT_THROW(cache_.get_or_compute(os_, path_), std::runtime_error); });
  while (counter_.calls == 0) std::this_thread::yield();
  std::shared_ptr<const PatchPlan> second_plan;
  std::thread second([&] {
    auto r = cache_.get_or_compute(os_, path_);
    if (r) second_plan = *r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  first.join();
  second.join();  // hangs for good if the waiter is never woken
  ASSERT_NE(second_plan, nullptr);
  // The second request did not inherit the failure but computed the plan itself.
  EXPECT_EQ(counter_.calls, 2);
}

TEST_F(Mp4PlanCache, FileTouchedWhilePlannedGivesFileChanged) {
  counter_.during = [&](int n) {
    // The change falls between the cache's look at the file before planning and its check
    // afterwards. The plan may then mix two states, so it is stored under neither key.
    if (n == 1) set_mtime(path_, 1'700'000'100);
  };
  const PlanKey before = key_now();
  auto r = cache_.get_or_compute(os_, path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_file_changed(r.error())) << r.error().text();
  EXPECT_EQ(cache_.peek(before), nullptr);
  EXPECT_EQ(cache_.peek(key_now()), nullptr);

  auto again = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(counter_.calls, 2);
}

TEST_F(Mp4PlanCache, RewrittenFileIsPlannedAgainAndReplacesTheOldPlan) {
  auto first = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(first);
  const PlanKey old_key = key_now();
  auto hit = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, *first);
  EXPECT_EQ(counter_.calls, 1);

  // Same path and same size as before; only the time set next tells the cache that its plan is out
  // of date.
  dir_.write_file("movie.mp4", mp4_with("avc1"));
  set_mtime(path_, 1'700'000'200);
  auto second = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(counter_.calls, 2);
  EXPECT_EQ((*second)->kind, PlanKind::None);
  EXPECT_EQ(cache_.peek(old_key), nullptr);
  EXPECT_EQ(cache_.peek(key_now()), *second);
  // The first plan outlives its cache entry for whoever still holds it.
  EXPECT_EQ((*first)->kind, PlanKind::Patched);
}

TEST_F(Mp4PlanCache, InvalidateForgetsThePath) {
  cache_.invalidate(fs::canonical(path_));  // nothing to forget yet
  ASSERT_TRUE(cache_.get_or_compute(os_, path_));
  cache_.invalidate(dir_ / "other.mp4");
  EXPECT_NE(cache_.peek(key_now()), nullptr);
  cache_.invalidate(fs::canonical(path_));
  EXPECT_EQ(cache_.peek(key_now()), nullptr);
  ASSERT_TRUE(cache_.get_or_compute(os_, path_));
  EXPECT_EQ(counter_.calls, 2);

  // Paths equal component by component name one entry, however their separators are written.
  const PlanKey key = key_now();
  std::string doubled = key.path.native();
  // Turns "/dir/movie.mp4" into "/dir//movie.mp4". The strings differ but the paths compare equal,
  // so a lookup by raw text would miss here.
  doubled.insert(doubled.rfind('/'), "/");
  EXPECT_NE(cache_.peek(PlanKey{doubled, key.size, key.mtime_ms}), nullptr);
  EXPECT_EQ(cache_.peek(PlanKey{key.path, key.size + 1, key.mtime_ms}), nullptr);
  cache_.invalidate(doubled);
  EXPECT_EQ(cache_.peek(key), nullptr);
}

TEST_F(Mp4PlanCache, LinkAndTargetShareOneEntry) {
  const fs::path link = dir_ / "link.mp4";
  fs::create_symlink(path_, link);
  auto a = cache_.get_or_compute(os_, link);
  auto b = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The shared-text form names the same entries, the link's text as well as the canonical one.
  auto c = cache_.get_or_compute(os_, keel::core::SharedText(link));
  auto d = cache_.get_or_compute(os_, keel::core::SharedText(fs::canonical(path_)));
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(*d, *a);
  EXPECT_EQ(counter_.calls, 1);
  cache_.invalidate(fs::canonical(path_));
  // Were the text form to keep its own hold on the plan, this call would return the forgotten one
  // and the count would stay at 1.
  auto e = cache_.get_or_compute(os_, keel::core::SharedText(fs::canonical(path_)));
  ASSERT_TRUE(e);
  EXPECT_NE(cache_.peek(key_now()), nullptr);
  EXPECT_EQ(counter_.calls, 2);
}

TEST_F(Mp4PlanCache, KeepsTheMostRecentlyUsedPathsUpToItsCapacity) {
  PlanCache small(counter_.planner(), 2);
  const fs::path a = path_;
  const fs::path b = dir_.write_file("b.mp4", mp4_with("hev1"));
  const fs::path c = dir_.write_file("c.mp4", mp4_with("avc1"));
  ASSERT_TRUE(small.get_or_compute(os_, a));
  ASSERT_TRUE(small.get_or_compute(os_, b));
  ASSERT_TRUE(small.get_or_compute(os_, a));  // found: a is now the most recent
  EXPECT_EQ(counter_.calls, 2);
  ASSERT_TRUE(small.get_or_compute(os_, c));  // b, the least recently used, goes
  EXPECT_EQ(counter_.calls, 3);
  EXPECT_NE(small.peek(key_now()), nullptr);
  ASSERT_TRUE(small.get_or_compute(os_, a));
  EXPECT_EQ(counter_.calls, 3);
  ASSERT_TRUE(small.get_or_compute(os_, b));  // planned again, and c goes for it
  EXPECT_EQ(counter_.calls, 4);
  // Fifth call. The cache held a and b, with b used last, so a goes and b and c remain.
  ASSERT_TRUE(small.get_or_compute(os_, c));
  EXPECT_EQ(counter_.calls, 5);

  // A forgotten path frees its place: a comes in beside b, which stays.
  small.invalidate(fs::canonical(c));
  ASSERT_TRUE(small.get_or_compute(os_, a));
  // Adds no call. Had c kept its place, a would have pushed out b, the older of the two, and this
  // lookup would be the seventh.
  ASSERT_TRUE(small.get_or_compute(os_, b));
  EXPECT_EQ(counter_.calls, 6);
}

TEST_F(Mp4PlanCache, ErrorsOfTheViewPassThrough) {
  auto r = cache_.get_or_compute(os_, dir_ / "missing.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
  auto d = cache_.get_or_compute(os_, dir_.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "not a regular file");
  EXPECT_EQ(counter_.calls, 0);
}

TEST_F(Mp4PlanCache, UnsupportedFilesAreCachedLikeAnyOther) {
  // A file that is no MP4 still yields a plan, not an error, and that is why it can be cached.
  dir_.write_file("movie.mp4", "not an mp4 at all");
  auto a = cache_.get_or_compute(os_, path_);
  auto b = cache_.get_or_compute(os_, path_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->kind, PlanKind::Unsupported);
  EXPECT_EQ(counter_.calls, 1);
}

// A view that swaps another file (same size, other time) into place right after opening, as
// a program saving over the file would. The key must describe the file that was opened.
class SwappingView final : public keel::core::testing::ForwardingFileSystemView {
 public:
  SwappingView(const OsFileSystem& os, fs::path replacement)
      : ForwardingFileSystemView(os), replacement_(std::move(replacement)) {}
  tl::expected<keel::core::RangeSourcePtr, IoError> open_read(const fs::path& p) const override {
    // Opened before the rename, so on POSIX this source goes on reading the old file while the
    // path already names the new one.
    auto src = inner().open_read(p);
    if (armed_) {
      armed_ = false;
      fs::rename(replacement_, p);
    }
    return src;
  }

 private:
  fs::path replacement_;
  mutable bool armed_ = true;
};

TEST_F(Mp4PlanCache, FileReplacedRightAfterOpeningIsNotCachedUnderTheNewState) {
  const fs::path replacement = dir_.write_file("new.mp4", mp4_with("avc1"));
  set_mtime(replacement, 1'700'000'300);
  const SwappingView view(os_, replacement);
  // Reading the metadata by path after opening would describe the new file, and the old file's
  // Patched plan would be stored as the new one's.
  auto r = cache_.get_or_compute(view, path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_file_changed(r.error())) << r.error().text();
  EXPECT_EQ(cache_.peek(key_now()), nullptr);

  auto again = cache_.get_or_compute(view, path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->kind, PlanKind::None);  // the plan of the file now in place
}

}  // namespace
