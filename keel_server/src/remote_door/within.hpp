#pragma once
// Strands for the door's tasks, and bounding a task in time on one strand for its short
// exchanges.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace keel::server::remote::door {

// The runtime under a strand: each task gets a strand of its own on it, beside the others.
inline boost::asio::any_io_executor runtime_of(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Runs `task` on the current strand for at most `limit`; none when the limit passed first (the
// task is then cancelled and waited for). One strand for both sides, so no parallel group.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> task,
                                                std::chrono::nanoseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
    bool timed_out = false;
  };
  auto shared = std::make_shared<Shared>(ex);
  shared->timer.expires_after(limit);
  shared->timer.async_wait([shared](boost::system::error_code ec) {
    if (ec) return;
    shared->timed_out = true;
    shared->cancel.emit(boost::asio::cancellation_type::terminal);
  });
  auto running = boost::asio::co_spawn(
      ex, std::move(task),
      boost::asio::bind_cancellation_slot(shared->cancel.slot(),
                                          boost::asio::as_tuple(boost::asio::use_awaitable)));
  auto [failure, value] = co_await std::move(running);
  shared->timer.cancel();
  if (shared->timed_out) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::optional<T>(std::move(value));
}

}  // namespace keel::server::remote::door
