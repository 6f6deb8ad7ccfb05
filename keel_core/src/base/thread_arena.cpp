#include "keel/core/thread_arena.hpp"

#include <cstddef>

// jemalloc's control call, present only when the program links jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace keel::core {

bool use_own_arena() noexcept {
  if (mallctl == nullptr) return false;
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return false;
  return mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena) == 0;
}

}  // namespace keel::core
