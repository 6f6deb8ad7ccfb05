#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace portwick {

/// Keeps the links that wait for their hello few, so that connections nobody finishes cannot
/// pile up. A newcomer is never turned away; a waiter gives way instead, and strangers go first:
/// a waiter that has sent nothing within the grace gives way before any other, so the server's
/// link (which sends its hello at once) is never pushed out by idle connections however fast
/// they come, however long its own hello takes to be read. Safe from any thread; a slot may
/// outlive the gate.
class HelloGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    /// Waiters kept while silent ones past the grace can give way.
    std::size_t capacity = 16;
    /// Waiters at most: past it the oldest silent one gives way whatever its age, or the oldest
    /// of all when none is silent.
    std::size_t ceiling = 256;
    /// How long a newcomer may stay silent before it counts as a stranger.
    Clock::duration grace = std::chrono::seconds(1);
  };

  /// One waiter: `evict` closes its link without blocking; `heard` tells whether any byte of it
  /// has arrived (called under the gate's lock, so it must be quick and lock nothing).
  struct Waiter {
    std::function<void()> evict;
    std::function<bool()> heard;
  };

 private:
  struct Entry {
    Waiter waiter;
    Clock::time_point since;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Entry> waiting;  // oldest first
  };

 public:
  /// One link's place among the waiters; frees it when released or dropped. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() noexcept { leave(); }
    /// Frees the place; false when the link had already given way to a newer one (its evict
    /// has run or is about to), so it must not go on.
    bool leave() noexcept;

   private:
    friend class HelloGate;
    Slot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  explicit HelloGate(Limits limits);

  /// A place for a new link. When the gate is full, a waiter chosen by the rules above gives
  /// way: its `evict` runs on this thread, outside the gate's lock.
  Slot enter(Waiter waiter, Clock::time_point now = Clock::now());
  std::size_t waiting() const;

 private:
  Limits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace portwick
