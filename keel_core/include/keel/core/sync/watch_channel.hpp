#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "keel/core/sync/wait_list.hpp"

namespace keel::core {

namespace sync_detail {

template <class T>
struct WatchState final : WaitList {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  // Raised by every send (under the lock); receivers compare it with the version they saw
  // last. Atomic so that a reader can tell without the lock that nothing was sent.
  std::atomic<std::uint64_t> version{0};
  bool closed = false;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};

// A copy of the value. A shared value (a snapshot, a policy) is read per request by every
// connection loop, and the lock put them to sleep on each other: each thread keeps the copy it
// read last, with the channel and its version, and takes the lock only once another was sent.
// The copy kept lives until the thread reads again or ends.
template <class T>
T read_value(const std::shared_ptr<WatchState<T>>& state) {
  if constexpr (IsSharedPtr<T>::value) {
    struct Kept {
      std::shared_ptr<WatchState<T>> state;
      std::uint64_t version = 0;
      T value{};
    };
    thread_local Kept kept;
    if (kept.state == state && kept.version == state->version.load(std::memory_order_acquire)) {
      return kept.value;
    }
    T old = std::move(kept.value);  // released outside the lock
    {
      std::lock_guard lock(state->mutex());
      kept.value = state->value;
      kept.version = state->version.load(std::memory_order_relaxed);
    }
    kept.state = state;
    return kept.value;
  } else {
    std::lock_guard lock(state->mutex());
    return state->value;
  }
}

}  // namespace sync_detail

template <class T>
class WatchReceiver;

/// The sending side of a watch channel: one current value that every receiver can read, and a
/// change notification that wakes all waiting receivers at once. Not copyable; the channel
/// closes when the sender is destroyed (or `close` is called), which wakes every waiter.
/// Every member is safe from any thread and never blocks beyond a short internal lock; sending
/// never fails and never waits for a receiver. `T` must be copyable (readers get copies; use a
/// `std::shared_ptr<const X>` for large values).
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<sync_detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  /// Replaces the value and wakes every waiting receiver.
  void send(T value) {
    std::vector<sync_detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex());
      // The old value is released outside the lock (it may be the last reference to something
      // large).
      std::swap(state_->value, value);
      state_->version.fetch_add(1, std::memory_order_release);
      woken = state_->take_all_locked();
    }
    sync_detail::WaitList::complete(std::move(woken), {});
  }

  /// Replaces the value and wakes the receivers only when it differs from the current one.
  /// Returns whether it did.
  bool send_if_changed(T value) requires std::equality_comparable<T> {
    std::vector<sync_detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex());
      if (state_->value == value) return false;
      std::swap(state_->value, value);
      state_->version.fetch_add(1, std::memory_order_release);
      woken = state_->take_all_locked();
    }
    sync_detail::WaitList::complete(std::move(woken), {});
    return true;
  }

  /// A copy of the current value.
  T get() const { return sync_detail::read_value(state_); }

  /// A receiver that has seen the current value: its `changed` waits for the next send.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  /// Closes the channel: receivers keep reading the last value; `changed` reports the end.
  void close() noexcept {
    if (state_) sync_detail::close_and_wake(*state_);
  }

 private:
  std::shared_ptr<sync_detail::WatchState<T>> state_;
};

/// The receiving side of a watch channel. Copies share the channel but each keeps its own
/// "seen" mark. One receiver object is used by one task at a time.
template <class T>
class WatchReceiver {
 public:
  /// A copy of the current value; does not mark it seen.
  T get() const { return sync_detail::read_value(state_); }

  /// How many values were sent so far, read without the lock: a reader that keeps what it
  /// made of one value needs `get` again only once this changed. Does not mark anything seen.
  std::uint64_t version() const noexcept { return state_->version.load(std::memory_order_acquire); }
  /// Whether both receive from the same channel.
  bool same_channel(const WatchReceiver& other) const noexcept { return state_ == other.state_; }

  /// A copy of the current value, marked seen.
  T get_and_update() {
    std::lock_guard lock(state_->mutex());
    seen_ = state_->version.load(std::memory_order_relaxed);
    return state_->value;
  }

  /// Whether a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex());
    return state_->version != seen_;
  }

  /// Completes with true once a value newer than the last seen one is there (at once when one
  /// already is) and marks it seen; several sends in between count as one change. Completes
  /// with false when the sender has gone and nothing new is left. Throws
  /// boost::system::system_error (operation_aborted) when the wait is cancelled.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    const std::uint64_t seen = seen_;
    auto ready = [&state, seen] { return state->version != seen || state->closed; };
    co_await state->wait(ready);
    std::lock_guard lock(state->mutex());
    if (state->version == seen) co_return false;
    seen_ = state->version.load(std::memory_order_relaxed);
    co_return true;
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<sync_detail::WatchState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex());
    seen_ = state_->version.load(std::memory_order_relaxed);
  }

  std::shared_ptr<sync_detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace keel::core
