#pragma once

namespace keel::core {

/// Gives the calling thread an allocator arena of its own, so that its allocations take no lock
/// another thread shares, when the program allocates through jemalloc (the server programs do;
/// the tests and sanitizer builds do not, and then nothing changes). The arena lives until the
/// process ends and follows the program's purge settings. Returns whether the thread got one.
bool use_own_arena() noexcept;

/// An allocator arena apart from the threads' ones, for blocks that stay long: made among
/// short-lived blocks, each of them keeps a page resident after its neighbours are freed.
/// Made (under jemalloc only) on the first call and kept until the process ends.
class KeptArena {
 public:
  /// The program's one kept arena.
  static const KeptArena& get() noexcept;
  /// Whether there is one (false without jemalloc).
  bool available() const noexcept { return made_; }
  unsigned index() const noexcept { return index_; }

 private:
  KeptArena() noexcept;
  unsigned index_ = 0;
  bool made_ = false;
};

/// While it lives, the calling thread allocates from `arena`; afterwards from the arena it had.
/// Blocks are freed to the arena they came from whichever thread frees them. Does nothing when
/// the arena is not available. Meant for threads without a thread cache (the programs run
/// without): a cache would go on handing out blocks of the arena left.
class ArenaScope {
 public:
  explicit ArenaScope(const KeptArena& arena) noexcept;
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  unsigned previous_ = 0;
  bool entered_ = false;
};

}  // namespace keel::core
