#pragma once

#include <cstdint>

namespace keel::core {

/// The soft descriptor limit (RLIMIT_NOFILE) before and after `raise_descriptor_limit`.
struct DescriptorLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
};

/// Raises the soft descriptor limit to the hard one. The desktop's default soft limit (1024)
/// would have the listener's connections, the served files and the tools' pipes share 1024
/// descriptors; a limit that cannot be raised is left as it is.
DescriptorLimit raise_descriptor_limit() noexcept;

// The server programs allocate through jemalloc instead (keel_gui/app/allocator_settings.cpp),
// which bounds its arenas and returns freed pages by its own settings: there the two calls
// below reach only glibc's unused heap, and cost nothing. The other programs and the tests
// keep glibc's malloc and need them.

/// glibc malloc arenas a process keeps at most after `bound_malloc_arenas`.
inline constexpr int kMallocArenas = 2;

/// Bounds glibc's malloc arenas to `kMallocArenas`. By default every thread that allocates gets
/// an arena of its own (up to eight per core), and each arena keeps the peak of what its
/// thread ever held: with the runtime's threads taking turns at the same blocking work (applying
/// job results, writing library.json), a 10,000-title library grew by hundreds of megabytes of
/// freed memory while it was probed. True when glibc took the setting.
bool bound_malloc_arenas() noexcept;

/// Hands the pages of freed heap memory back to the system. For after a step that frees a large
/// library's worth at once (reading library.json at start, writing it): malloc keeps such memory
/// resident otherwise, hundreds of megabytes at 100,000 titles. Takes a few milliseconds per
/// hundred megabytes of heap; call it off the I/O threads.
void release_free_memory() noexcept;

/// What each program does first, before any thread starts (every thread and child inherits
/// it): SIGPIPE ignored, so a write to a vanished peer is an error and never a signal, the
/// descriptor limit raised, and malloc's arenas bounded.
DescriptorLimit prepare_process() noexcept;

}  // namespace keel::core
