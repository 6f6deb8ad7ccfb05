#include "keel/core/sync/async_mutex.hpp"

#include <mutex>
#include <utility>

namespace keel::core {

namespace sync_detail {

struct MutexState final : WaitList {
  bool locked = false;
};

namespace {

// Passes the mutex to the oldest waiter, or frees it when none waits. A hand-over whose
// completion is dropped (its context destroyed first) passes it on again.
void hand_on(const std::shared_ptr<MutexState>& state) noexcept {
  auto next = [&] {
    std::lock_guard lock(state->mutex());
    // Handed over: `locked` stays set, the woken waiter owns the mutex from here on.
    auto first = state->take_first_locked();
    if (!first) state->locked = false;
    return first;
  }();
  if (next) WaitList::complete(std::move(*next), {}, [state] { hand_on(state); });
}

}  // namespace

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
  sync_detail::hand_on(state_);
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
  // Named first: GCC 12 may destroy a temporary made inside a co_await expression twice.
  sync_detail::Release release = [state] { sync_detail::hand_on(state); };
  co_await state->wait(ready, std::move(release));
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
