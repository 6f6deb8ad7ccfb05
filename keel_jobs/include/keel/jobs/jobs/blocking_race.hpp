#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

/// How a blocking step raced against the job's stop and its time limit ended.
template <class T>
struct Raced {
  enum class End { Done, Stopped, TimedOut, Threw };
  End end = End::Done;
  /// With `Done`.
  std::optional<T> value;
};

/// Runs `work()` on the blocking pool and waits for whichever comes first: its result, the
/// job's stop, or `limit`. Blocking work cannot be interrupted: when the wait ends early the
/// work runs on and its result is thrown away.
namespace detail {

template <class T>
boost::asio::awaitable<Raced<T>> race_blocking_impl(boost::asio::any_io_executor blocking,
                                                    std::shared_ptr<std::function<T()>> work,
                                                    JobStop stop,
                                                    std::optional<std::chrono::nanoseconds> limit) {
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  enum : int { kDone = 0, kStopped = 1, kTimedOut = 2 };
  struct State {
    explicit State(boost::asio::any_io_executor ex) : channel(ex, 3) {}
    Channel channel;
    std::mutex mutex;
    std::optional<T> value;
    bool threw = false;
  };
  const auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);

  boost::asio::post(blocking, [state, work]() mutable {
    try {
      T v = (*work)();
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->threw = true;
    }
    state->channel.try_send(boost::system::error_code{}, kDone);
  });
  std::weak_ptr<State> weak = state;
  stop.signal().async_wait(ex, [weak](boost::system::error_code) {
    if (auto s = weak.lock()) s->channel.try_send(boost::system::error_code{}, kStopped);
  });
  std::optional<boost::asio::steady_timer> timer;
  if (limit) {
    timer.emplace(ex, *limit);
    timer->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->channel.try_send(boost::system::error_code{}, kTimedOut);
    });
  }
  // Named, then read: GCC 12 crashes on a structured binding of this result in a coroutine
  // built with the sanitizers.
  const auto received =
      co_await state->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(received);
  const int which = std::get<1>(received);
  if (timer) timer->cancel();
  Raced<T> out;
  if (ec || which == kStopped) {
    out.end = Raced<T>::End::Stopped;
  } else if (which == kTimedOut) {
    out.end = Raced<T>::End::TimedOut;
  } else {
    std::lock_guard lock(state->mutex);
    if (state->threw) {
      out.end = Raced<T>::End::Threw;
    } else {
      out.value = std::move(state->value);
    }
  }
  co_return out;
}

}  // namespace detail

// Not a coroutine itself: the work is moved into shared storage before any coroutine frame
// sees it (GCC 12 destroys by-value lambda parameters of coroutines twice).
template <class F>
boost::asio::awaitable<Raced<std::invoke_result_t<F&>>> race_blocking(
    boost::asio::any_io_executor blocking, F work, const JobStop& stop,
    std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
  using T = std::invoke_result_t<F&>;
  return detail::race_blocking_impl<T>(
      std::move(blocking), std::make_shared<std::function<T()>>(std::move(work)), stop, limit);
}

}  // namespace keel::jobs
