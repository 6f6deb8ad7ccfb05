/*
 * Checks what prepare_process changes for the whole process: the soft descriptor limit, the
 * handling of SIGPIPE and the number of malloc arenas. The descriptor limit is lowered first so
 * that the raise can be seen, and put back afterwards. The arena test counts the heaps glibc
 * reports after several threads have held memory at the same time.
 */
#include "keel/core/instance/process_start.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts the limits back as they were, whatever the test did.
class SavedLimit {
 public:
  SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(ProcessStart, RaisesTheSoftDescriptorLimitToTheHardOne) {
  SavedLimit saved;
  const rlim_t hard = saved.saved().rlim_max;
  // The test needs a hard limit clearly above the soft limit of 32 it sets, or there would be
  // nothing to raise.
  if (hard < 64) GTEST_SKIP() << "hard descriptor limit " << hard;
  rlimit low = saved.saved();
  // Only the soft limit goes down; an unprivileged process could not raise a lowered hard limit
  // again.
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const auto limit = keel::core::prepare_process();
  EXPECT_EQ(limit.before, 32u);
  EXPECT_EQ(limit.now, hard);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
  // std::signal returns the previous handler, so getting SIG_IGN back shows that the signal was
  // already ignored.
  EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);

  // Already at the hard limit: nothing changes.
  const auto again = keel::core::raise_descriptor_limit();
  EXPECT_EQ(again.before, hard);
  EXPECT_EQ(again.now, hard);
}

// The arenas malloc_info reports.
int malloc_heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  // -1 fails the lower bound in the test below, so a stream that did not open cannot pass as a
  // small count.
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  // Closing the stream brings text and size up to date; after that the buffer belongs to the
  // caller, who frees it.
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int heaps = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

TEST(ProcessStart, ThreadsThatAllocateAtOnceShareTheBoundedArenas) {
  keel::core::prepare_process();
  // Each thread holds memory while the others start: unbounded, most would get an arena.
  constexpr int kThreads = 8;
  // Keeps each thread's block allocated until all eight have theirs.
  std::barrier all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_hold] {
      void* held = std::malloc(1000);
      all_hold.arrive_and_wait();
      std::free(held);
    });
  }
  for (auto& t : threads) t.join();
  // glibc keeps an arena after its thread has ended, so counting after the joins misses none.
  const int heaps = malloc_heaps();
  EXPECT_GE(heaps, 1);
  EXPECT_LE(heaps, keel::core::kMallocArenas);
}

}  // namespace
