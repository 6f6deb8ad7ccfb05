#include "keel/core/thread_arena.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>

extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace {

using keel::core::ArenaScope;
using keel::core::KeptArena;

// The arena the calling thread allocates from.
unsigned thread_arena() {
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  EXPECT_EQ(mallctl("thread.arena", &arena, &size, nullptr, 0), 0);
  return arena;
}

// The arena a new block of `bytes` comes from.
unsigned arena_of_new_block(std::size_t bytes) {
  const auto block = std::make_unique<char[]>(bytes);
  const void* p = block.get();
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &size, &p, sizeof p), 0);
  return arena;
}

bool have_jemalloc() {
#ifdef KEEL_TEST_JEMALLOC
  EXPECT_NE(mallctl, nullptr) << "the test program was to be linked with jemalloc";
#endif
  return mallctl != nullptr;
}

TEST(KeptArena, WithoutJemallocNothingChanges) {
  if (have_jemalloc()) GTEST_SKIP() << "jemalloc is linked";
  EXPECT_FALSE(KeptArena::get().available());
  EXPECT_FALSE(keel::core::use_own_arena());
  const ArenaScope scope(KeptArena::get());
  EXPECT_NE(std::make_unique<int>(1), nullptr);
}

// Small and large blocks made in a scope come from the kept arena, on every thread; a thread's
// arena, its own or the shared one, is back once the scope ends, nested scopes included; a
// kept block is freed anywhere.
TEST(KeptArena, ScopesAllocateFromTheKeptArenaAndGiveTheThreadItsArenaBack) {
  if (!have_jemalloc()) GTEST_SKIP() << "the allocator is not jemalloc";
  const KeptArena& kept = KeptArena::get();
  ASSERT_TRUE(kept.available());
  EXPECT_EQ(&kept, &KeptArena::get());

  std::unique_ptr<int> left_over;
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "a thread with its own arena" : "a thread on a shared arena");
    std::thread([&] {
      if (own) {
        ASSERT_TRUE(keel::core::use_own_arena());
      }
      const unsigned before = thread_arena();
      EXPECT_NE(before, kept.index());
      {
        const ArenaScope scope(kept);
        EXPECT_EQ(thread_arena(), kept.index());
        for (const std::size_t bytes : {std::size_t{24}, std::size_t{4096}, std::size_t{1 << 20}})
          EXPECT_EQ(arena_of_new_block(bytes), kept.index()) << bytes << " bytes";
        {
          const ArenaScope inner(kept);
          EXPECT_EQ(thread_arena(), kept.index());
        }
        EXPECT_EQ(thread_arena(), kept.index());
        if (!own) left_over = std::make_unique<int>(7);
      }
      EXPECT_EQ(thread_arena(), before);
      EXPECT_EQ(arena_of_new_block(24), before);
    }).join();
  }
  ASSERT_NE(left_over, nullptr);
  EXPECT_EQ(*left_over, 7);
  left_over.reset();
}

}  // namespace
