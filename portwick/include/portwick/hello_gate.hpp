#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace portwick {

/// Keeps the links that wait for their hello to at most `capacity`, so that connections nobody
/// finishes cannot pile up. A newcomer is never turned away: when every place is taken, the
/// oldest waiter gives way. The server's own link sends its hello at once, so idle strangers on
/// loopback can delay it by at most `capacity` newer connections, never lock it out. Safe from
/// any thread; a slot may outlive the gate.
class HelloGate {
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> waiting;  // oldest first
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

  explicit HelloGate(std::size_t capacity);

  /// A place for a new link. When `capacity` links wait already, the oldest one's `evict` runs
  /// (on this thread, outside the gate's lock) and its place is taken; `evict` must close that
  /// link without blocking.
  Slot enter(std::function<void()> evict);
  std::size_t waiting() const;

 private:
  std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace portwick
