#include "keel/core/thread_arena.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// jemalloc's control call, present only when the program links jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace keel::core {

namespace {

// Nearly all of a connection loop's blocks live for one request, so its slabs empty after
// every answer; returned at once (the program's setting), each request paid for fresh pages.
// Emptied pages stay a tenth of a second here: enough that a page serves the next requests,
// short enough that a loop holds next to nothing beyond its requests in flight.
constexpr ssize_t kDecayMs = 100;

void set_decay(unsigned arena, const char* which) {
  char name[64];
  std::snprintf(name, sizeof name, "arena.%u.%s_decay_ms", arena, which);
  ssize_t ms = kDecayMs;
  mallctl(name, nullptr, nullptr, &ms, sizeof ms);
}

}  // namespace

bool use_own_arena() noexcept {
  if (mallctl == nullptr) return false;
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return false;
  set_decay(arena, "dirty");
  set_decay(arena, "muzzy");
  return mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena) == 0;
}

}  // namespace keel::core
