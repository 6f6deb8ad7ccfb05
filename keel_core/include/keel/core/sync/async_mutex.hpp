#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "keel/core/sync/wait_list.hpp"

namespace keel::core {

namespace sync_detail {
struct MutexState;
}

/// Ownership of an `AsyncMutex`; unlocks when destroyed (or on `unlock`). Movable.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  /// Releases the mutex at once; later calls do nothing.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<sync_detail::MutexState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<sync_detail::MutexState> state_;
};

/// A mutual-exclusion lock for coroutines: waiting for it suspends the task, never a thread.
/// Waiters are served first come, first served; an unlock hands the mutex straight to the
/// oldest waiter. Not recursive. Safe from any thread and any executor; a guard may be
/// released on another thread than the one that locked. A guard may outlive the mutex object.
class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the mutex is free and takes it. Throws boost::system::system_error
  /// (operation_aborted) when the wait is cancelled; the mutex is then not taken.
  boost::asio::awaitable<AsyncMutexGuard> lock();

  /// Takes the mutex when it is free at once.
  std::optional<AsyncMutexGuard> try_lock();

  /// Whether someone holds the mutex at this moment (for diagnostics and tests).
  bool is_locked() const;

 private:
  std::shared_ptr<sync_detail::MutexState> state_;
};

}  // namespace keel::core
