#include "keel/core/thread_arena.hpp"

#include <cstddef>

// jemalloc's control call, present only when the program links jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace keel::core {

namespace {

bool create_arena(unsigned& arena) noexcept {
  if (mallctl == nullptr) return false;
  std::size_t size = sizeof arena;
  return mallctl("arenas.create", &arena, &size, nullptr, 0) == 0;
}

}  // namespace

bool use_own_arena() noexcept {
  unsigned arena = 0;
  if (!create_arena(arena)) return false;
  return mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena) == 0;
}

KeptArena::KeptArena() noexcept : made_(create_arena(index_)) {}

const KeptArena& KeptArena::get() noexcept {
  static const KeptArena arena;
  return arena;
}

ArenaScope::ArenaScope(const KeptArena& arena) noexcept {
  if (!arena.available()) return;
  unsigned target = arena.index();
  std::size_t size = sizeof previous_;
  entered_ = mallctl("thread.arena", &previous_, &size, &target, sizeof target) == 0;
}

ArenaScope::~ArenaScope() {
  if (entered_) mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof previous_);
}

}  // namespace keel::core
