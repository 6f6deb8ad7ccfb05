/*
 * Provides a bounded message queue and a counter of send credit for coroutines, both built on a
 * wait list whose mutex guards their state. Waiting calls pass a callback that tests the state and
 * changes it in one go; each change made elsewhere wakes all waiters, which then test again. A
 * queue ends in one of three ways: the receiver goes, the sender token goes, or someone interrupts
 * it. The flags for these are set and not cleared again.
 */
#include "keel/server/remote/web/queue.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "keel/core/sync/wait_list.hpp"

namespace keel::server::remote::web_door {

namespace detail {

using core::sync_detail::WaitList;

// Wakes every wait; a woken wait looks at the state again itself.
inline void wake_all(WaitList& list) {
  std::vector<core::sync_detail::Waiter> waiters;
  {
    std::lock_guard lock(list.mutex());
    waiters = list.take_all_locked();
  }
  // Completed after the lock is released, so a waiter resumed from here can take the mutex again.
  WaitList::complete(std::move(waiters), {});
}

class QueueCore final : public WaitList {
 public:
  // A capacity of zero would leave every push waiting for room that cannot come, so it counts as
  // one.
  explicit QueueCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  boost::asio::awaitable<bool> push(std::string message) {
    for (;;) {
      bool done = false;
      bool queued = false;
      auto ready = [&] {
        if (receiver_gone_) {
          done = true;
          return true;
        }
        if (items_.size() < capacity_) {
          // Moved only once there is room, so the message survives any number of failed tries.
          // Storing it inside the callback keeps another sender from filling the room between test
          // and push.
          items_.push_back(std::move(message));
          done = queued = true;
          return true;
        }
        return false;
      };
      co_await wait(ready);
      if (done) {
        if (queued) wake_all(*this);
        co_return queued;
      }
    }
  }

  boost::asio::awaitable<std::optional<std::string>> pop() {
    for (;;) {
      bool done = false;
      std::optional<std::string> out;
      auto ready = [&] {
        // The order of these tests matters. An interrupt wins over queued messages, which stay
        // unread; a missing sender is looked at last, so two messages queued before the sender
        // went are both delivered before the empty result.
        if (interrupted_) {
          done = true;
          return true;
        }
        if (!items_.empty()) {
          out = std::move(items_.front());
          items_.pop_front();
          done = true;
          return true;
        }
        if (senders_gone_) {
          done = true;
          return true;
        }
        return false;
      };
      co_await wait(ready);
      if (done) {
        // A sender may be waiting for the room just made.
        if (out) wake_all(*this);
        co_return out;
      }
    }
  }

  void set_flag(bool QueueCore::*flag) noexcept {
    {
      std::lock_guard lock(mutex());
      this->*flag = true;
    }
    wake_all(*this);
  }

  bool receiver_gone_ = false;
  bool senders_gone_ = false;
  bool interrupted_ = false;

 private:
  std::size_t capacity_;
  std::deque<std::string> items_;
};

struct SenderToken {
  // Holds the core weakly, so the token does not keep the queue alive; its destruction marks the
  // end of sending.
  explicit SenderToken(std::weak_ptr<QueueCore> core) : core(std::move(core)) {}
  ~SenderToken() {
    if (const auto c = core.lock()) c->set_flag(&QueueCore::senders_gone_);
  }
  std::weak_ptr<QueueCore> core;
};

class CreditCore final : public WaitList {
 public:
  explicit CreditCore(std::uint64_t initial) : available(initial) {}
  std::uint64_t available;
};

}  // namespace detail

boost::asio::awaitable<bool> QueueSender::send(std::string message) const {
  // The local copy keeps the core alive while the coroutine is suspended, even if this sender is
  // destroyed meanwhile.
  const auto core = core_;
  if (!core) co_return false;
  co_return co_await core->push(std::move(message));
}

QueueReceiver& QueueReceiver::operator=(QueueReceiver&& other) noexcept {
  if (this != &other) {
    // The old queue is released first, so its waiting senders wake and get false.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

QueueReceiver::~QueueReceiver() { release(); }

void QueueReceiver::release() noexcept {
  if (core_) core_->set_flag(&detail::QueueCore::receiver_gone_);
  core_.reset();
}

boost::asio::awaitable<std::optional<std::string>> QueueReceiver::receive() {
  const auto core = core_;
  if (!core) co_return std::nullopt;
  co_return co_await core->pop();
}

void QueueReceiver::interrupt() const noexcept { web_door::interrupt(core_); }

void interrupt(const std::shared_ptr<detail::QueueCore>& core) noexcept {
  if (core) core->set_flag(&detail::QueueCore::interrupted_);
}

std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore>(capacity);
  auto token = std::make_shared<detail::SenderToken>(core);
  return {QueueSender(core, std::move(token)), QueueReceiver(core)};
}

Credit::Credit(std::uint64_t initial) : core_(std::make_shared<detail::CreditCore>(initial)) {}

void Credit::add(std::uint64_t n) const {
  {
    std::lock_guard lock(core_->mutex());
    // The sum stops at the maximum instead of wrapping: with 3 left below it, add(10) adds 3.
    const auto room = std::numeric_limits<std::uint64_t>::max() - core_->available;
    core_->available += n < room ? n : room;
  }
  detail::wake_all(*core_);
}

boost::asio::awaitable<void> Credit::take(std::uint64_t n) const {
  const auto core = core_;
  for (;;) {
    bool taken = false;
    auto ready = [&] {
      // All or nothing: with 10 available, take(16) leaves the 10 alone and waits until at least
      // 16 are there.
      if (core->available < n) return false;
      core->available -= n;
      taken = true;
      return true;
    };
    co_await core->wait(ready);
    if (taken) co_return;
  }
}

std::uint64_t Credit::available() const {
  std::lock_guard lock(core_->mutex());
  return core_->available;
}

}  // namespace keel::server::remote::web_door
