#pragma once

namespace keel::core {

/// Gives the calling thread an allocator arena of its own, so that its allocations take no lock
/// another thread shares, when the program allocates through jemalloc (the server programs do;
/// the tests and sanitizer builds do not, and then nothing changes). The arena lives until the
/// process ends and follows the program's purge settings. Returns whether the thread got one.
bool use_own_arena() noexcept;

}  // namespace keel::core
