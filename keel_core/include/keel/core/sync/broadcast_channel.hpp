#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/sync/wait_list.hpp"

namespace keel::core {

/// Why a broadcast receive gave no value.
enum class BroadcastErrorKind {
  Empty,   ///< nothing new yet (only from `try_recv`)
  Closed,  ///< the sender has gone and every value was received
  Lagged,  ///< the receiver fell behind; the oldest values it had not read were overwritten
};

/// Fixed phrase per kind: "no value is waiting", "the channel is closed", "the receiver fell
/// behind and missed values".
std::string_view broadcast_error_phrase(BroadcastErrorKind kind) noexcept;

struct BroadcastError {
  BroadcastErrorKind kind = BroadcastErrorKind::Closed;
  /// For Lagged: how many values this receiver missed. The next receive gives the oldest value
  /// still held.
  std::uint64_t missed = 0;

  /// The phrase; for Lagged followed by ": " and the count ("...missed values: 7").
  std::string text() const;
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace sync_detail {

template <class T>
struct BroadcastState final : WaitList {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  struct Slot {
    T value;
    // Receivers that still have to read this value; the slot goes once all have.
    std::size_t remaining;
  };

  const std::size_t capacity;
  std::deque<Slot> slots;
  std::uint64_t head = 0;  // position of slots.front()
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t receivers = 0;
  bool closed = false;

  // Caller holds the lock. Marks the values at [from, tail) as no longer awaited by one
  // receiver and drops values that nobody awaits any more.
  void release_from_locked(std::uint64_t from) {
    for (std::uint64_t p = std::max(from, head); p < tail; ++p) {
      auto& slot = slots[static_cast<std::size_t>(p - head)];
      if (slot.remaining > 0) --slot.remaining;
    }
    drop_read_locked();
  }

  void drop_read_locked() {
    while (!slots.empty() && slots.front().remaining == 0) {
      slots.pop_front();
      ++head;
    }
  }

  // Caller holds the lock.
  tl::expected<T, BroadcastError> take_locked(std::uint64_t& next) {
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return tl::unexpected(BroadcastError{BroadcastErrorKind::Lagged, missed});
    }
    if (next < tail) {
      auto& slot = slots[static_cast<std::size_t>(next - head)];
      ++next;
      if (slot.remaining > 0) --slot.remaining;
      T out = slot.value;
      drop_read_locked();
      return out;
    }
    return tl::unexpected(
        BroadcastError{closed ? BroadcastErrorKind::Closed : BroadcastErrorKind::Empty, 0});
  }
};

}  // namespace sync_detail

template <class T>
class BroadcastReceiver;

/// The sending side of a broadcast channel that holds up to `capacity` values. Every receiver
/// gets, in order, every value sent after it subscribed; all receivers see one order. A
/// receiver that falls more than `capacity` values behind loses the oldest ones and learns from
/// its next receive how many it missed. Sending never blocks and never fails: with no receiver
/// the value is dropped. Not copyable; the channel closes when the sender is destroyed (or
/// `close` is called). Every member is safe from any thread. `T` must be copyable.
template <class T>
class BroadcastSender {
 public:
  /// A capacity of 0 is taken as 1.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<sync_detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { close(); }

  /// Sends to every current receiver; returns how many there were (0: dropped). After `close`
  /// values are dropped as well.
  std::size_t send(T value) {
    std::vector<sync_detail::Waiter> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex());
      if (state_->closed || state_->receivers == 0) return 0;
      receivers = state_->receivers;
      if (state_->slots.size() >= state_->capacity) {
        // Overwrites the oldest value; its late readers learn of it as lag.
        state_->slots.pop_front();
        ++state_->head;
      }
      state_->slots.push_back({std::move(value), receivers});
      ++state_->tail;
      woken = state_->take_all_locked();
    }
    sync_detail::WaitList::complete(std::move(woken), {});
    return receivers;
  }

  /// A receiver that gets every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex());
    return state_->receivers;
  }

  /// Closes the channel: receivers still get the values already sent, then Closed.
  void close() noexcept {
    if (state_) sync_detail::close_and_wake(*state_);
  }

 private:
  std::shared_ptr<sync_detail::BroadcastState<T>> state_;
};

/// The receiving side of a broadcast channel: its own position in the stream of values.
/// Movable, not copyable (use `resubscribe`). One receiver object is used by one task at a
/// time.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  /// The next value; Lagged (with the count) when values were overwritten before this receiver
  /// read them; Closed once the sender has gone and everything was read. Waits while there is
  /// nothing new. Throws boost::system::system_error (operation_aborted) when cancelled.
  boost::asio::awaitable<tl::expected<T, BroadcastError>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex());
        auto r = state->take_locked(next_);
        if (r || r.error().kind != BroadcastErrorKind::Empty) co_return r;
      }
      const std::uint64_t next = next_;
      auto ready = [&state, next] { return next < state->tail || state->closed; };
      co_await state->wait(ready);
    }
  }

  /// Waits until a receive would not be Empty (a value, a lag or the close). Takes nothing, so
  /// it can lose a race (`||`) without losing a value. Throws boost::system::system_error
  /// (operation_aborted) when cancelled.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    const std::uint64_t next = next_;
    auto ready = [&state, next] { return next < state->tail || state->closed; };
    co_await state->wait(ready);
  }

  /// Like `recv` without waiting: Empty when nothing new is there.
  tl::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state_->mutex());
    return state_->take_locked(next_);
  }

  /// A new receiver on the same channel that gets the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<sync_detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex());
    ++state_->receivers;
    next_ = state_->tail;
  }

  void leave() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex());
      --state_->receivers;
      state_->release_from_locked(next_);
    }
    state_.reset();
  }

  std::shared_ptr<sync_detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace keel::core
