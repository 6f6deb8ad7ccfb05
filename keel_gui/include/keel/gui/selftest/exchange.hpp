#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <tl/expected.hpp>

namespace keel::gui::selftest {

/// The self-test's bounds on one exchange.
struct ExchangeLimits {
  /// Connecting, writing and reading together.
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
  /// More answer bytes than this end the exchange.
  std::size_t max_bytes = 64 * 1024 * 1024;
};

enum class ExchangeFailure : std::uint8_t { TimedOut, TooLarge, Io };

struct ExchangeError {
  ExchangeFailure kind = ExchangeFailure::Io;
  /// For Io the error's text; for TooLarge "the answer is longer than N bytes"; for TimedOut
  /// "no answer within S s".
  std::string text;
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

/// "no answer within " + the limit in seconds + " s" ("5", "0.25").
std::string time_limit_text(std::chrono::milliseconds limit);

/// One request over a fresh TCP connection: connects to `address`, writes `request` in full
/// and reads until the server closes, all within the limits. When the time limit passes the
/// exchange is abandoned and its connection closed. Runs on the calling coroutine's executor.
boost::asio::awaitable<tl::expected<std::string, ExchangeError>> exchange(
    boost::asio::ip::tcp::endpoint address, std::string request, ExchangeLimits limits = {});

}  // namespace keel::gui::selftest
