#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace keel::core::sync_detail {

using WaitSignature = void(boost::system::error_code);
using WaitHandler = boost::asio::any_completion_handler<WaitSignature>;

/// One registered wait: its handler, work on its executor (so a runtime whose only task waits
/// here keeps running), and the execution context it belongs to.
struct Waiter {
  WaitHandler handler;
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  void* context = nullptr;
};

/// Called when a wait that was completed with something handed over (the mutex) is dropped
/// without its handler running: its context went away, or the post failed.
using Release = std::function<void()>;

/// The shared core of the channels, the asynchronous mutex and the stop signal: one mutex that
/// guards the owner's state together with the list of pending waits. Owners derive from it and are
/// always held by `std::shared_ptr`.
///
/// A wait completes with no error when woken and with operation_aborted when cancelled through
/// its handler's cancellation slot. Handlers always run on their own associated executor, never
/// inside the call that woke them. When an execution context shuts down (an io_context being
/// destroyed), its pending waits are dropped, so that a later wake never reaches a context that
/// is gone.
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  virtual ~WaitList();

  /// Guards the owner's state and the waits.
  std::mutex& mutex() const noexcept { return mu_; }

  /// One wait: `ready` is asked once, with `mutex()` held, when the wait starts; when it says
  /// yes the wait completes at once (posted, never inline), else it stays registered until a
  /// wake or a cancellation. What a wake means is up to the owner (channels look again, the
  /// mutex hands itself over). `ready` may change the owner's state when it says yes; what it
  /// took is given back through `release` when that completion never runs.
  template <class Ready>
  boost::asio::awaitable<void> wait(Ready& ready, Release release = {}) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto initiate = [this, &ready, &release](auto handler, boost::asio::any_io_executor ex) {
      start(WaitHandler(std::move(handler)), std::move(ex), ready, std::move(release));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), WaitSignature>(
        std::move(initiate), boost::asio::use_awaitable, ex);
  }

  /// The same wait for a handler of any asynchronous operation; `ex` is the I/O executor the
  /// wait is tied to (and the handler's executor unless it has its own).
  template <class Ready>
  void start(WaitHandler handler, boost::asio::any_io_executor ex, Ready& ready,
             Release release = {}) {
    Waiter w = make_waiter(std::move(handler), std::move(ex));
    std::unique_lock lock(mu_);
    if (ready()) {
      lock.unlock();
      complete(std::move(w), {}, std::move(release));
      return;
    }
    add_locked(std::move(w));
  }

  /// Takes every pending wait; the caller holds `mutex()` and completes them after unlocking.
  std::vector<Waiter> take_all_locked();
  /// Takes the oldest pending wait, if any; the caller holds `mutex()`.
  std::optional<Waiter> take_first_locked();

  /// Completes the waits on their executors. Never throws: a wait that cannot be posted (out of
  /// memory) is dropped with its handler.
  static void complete(std::vector<Waiter> waiters, boost::system::error_code ec) noexcept;
  /// One wait; `release` runs instead of the handler when the posted completion is destroyed
  /// without running (its context was destroyed first) or cannot be posted.
  static void complete(Waiter waiter, boost::system::error_code ec, Release release = {}) noexcept;

  /// Removes the waits that belong to `context`; used when that context shuts down.
  std::vector<Waiter> take_context(void* context);

 private:
  Waiter make_waiter(WaitHandler handler, boost::asio::any_io_executor ex);
  void add_locked(Waiter w);
  std::optional<Waiter> take(std::uint64_t id);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

/// Closes a channel's state (a `WaitList` with a `closed` flag) and wakes every pending wait;
/// nothing happens when it is already closed.
template <class State>
void close_and_wake(State& state) noexcept {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state.mutex());
    if (state.closed) return;
    state.closed = true;
    woken = state.take_all_locked();
  }
  WaitList::complete(std::move(woken), {});
}

}  // namespace keel::core::sync_detail
