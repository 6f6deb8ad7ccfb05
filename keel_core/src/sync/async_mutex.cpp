#include "keel/core/sync/async_mutex.hpp"

#include <mutex>
#include <utility>

namespace keel::core {

namespace sync_detail {

struct MutexState final : WaitList {
  bool locked = false;
};

}  // namespace sync_detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (!state_) return;
  auto next = [&] {
    std::lock_guard lock(state_->mutex());
    // Handed over: `locked` stays set, the woken waiter owns the mutex from here on.
    auto first = state_->take_first_locked();
    if (!first) state_->locked = false;
    return first;
  }();
  if (next) sync_detail::WaitList::complete(std::move(*next), {});
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<sync_detail::MutexState>()) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex());
    if (!state->locked) {
      state->locked = true;
      co_return AsyncMutexGuard(state);
    }
  }
  // Asked once, under the state's lock, when the wait starts (the holder may have let go
  // meanwhile). A later wake means the mutex was handed over to this waiter.
  auto ready = [&state] {
    if (state->locked) return false;
    state->locked = true;
    return true;
  };
  co_await state->wait(ready);
  co_return AsyncMutexGuard(state);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex());
  return state_->locked;
}

}  // namespace keel::core
