/*
 * Sends one request over a new TCP connection and returns the raw bytes of the answer, read until
 * the peer closes. exchange owns the socket and a timer and races the conversation in talk against
 * the deadline, so one limit covers connecting, writing and reading together. Failures come back
 * as an ExchangeError: input or output, too large, or timed out.
 */
#include "keel/gui/selftest/exchange.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "keel/core/io_error.hpp"
#include "keel/core/sync/race.hpp"

namespace keel::gui::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = tl::expected<std::string, ExchangeError>;

// Delivers the error code as a value beside the result, so the operations awaited with it don't
// throw on a network error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ExchangeError io_failure(const boost::system::error_code& ec) {
  // System errors read as everywhere else in the program: "Connection refused (os error 111)".
  if (ec.category() == boost::system::system_category()) {
    return {ExchangeFailure::Io, core::IoError::from_errno(ec.value()).text()};
  }
  return {ExchangeFailure::Io, ec.message()};
}

// The socket is borrowed and must outlive the coroutine. The request is held by value because the
// write buffer points into it.
asio::awaitable<Result> talk(tcp::socket& socket, tcp::endpoint address, std::string request,
                             std::size_t max_bytes) {
  if (auto [ec] = co_await socket.async_connect(address, kTuple); ec) {
    co_return tl::make_unexpected(io_failure(ec));
  }
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple); ec) {
    co_return tl::make_unexpected(io_failure(ec));
  }
  std::string answer;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    // Subtracting avoids an overflow, and can't go below zero because `answer` never exceeds the
    // limit. With a limit of 100 and 90 bytes held, 10 more fit and 11 fail.
    if (n > max_bytes - answer.size()) {
      co_return tl::make_unexpected(ExchangeError{
          ExchangeFailure::TooLarge, fmt::format("the answer is longer than {} bytes", max_bytes)});
    }
    answer.append(buffer.data(), n);
    // End of stream is the normal finish; other errors discard what was read.
    if (ec == asio::error::eof) break;
    if (ec) co_return tl::make_unexpected(io_failure(ec));
  }
  co_return answer;
}

}  // namespace

std::string time_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds print without a fraction: 5000 ms gives "5 s", 1500 ms gives "1.5 s".
  if (ms % 1000 == 0) return fmt::format("no answer within {} s", ms / 1000);
  return fmt::format("no answer within {} s", static_cast<double>(ms) / 1000.0);
}

asio::awaitable<Result> exchange(tcp::endpoint address, std::string request,
                                 ExchangeLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limits.time_limit);
  // Named first: GCC 12 can destroy a temporary inside a co_await expression twice.
  auto conversation = talk(socket, address, std::move(request), limits.max_bytes);
  auto deadline = timer.async_wait(kTuple);
  auto race = core::first_of(std::move(conversation), std::move(deadline));
  auto first = co_await std::move(race);
  // Index 1 is the second entrant, the timer.
  if (first.index() == 1) {
    co_return tl::make_unexpected(
        ExchangeError{ExchangeFailure::TimedOut, time_limit_text(limits.time_limit)});
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace keel::gui::selftest
