#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace keel::server::detail {

/// What a blocking task that ended abnormally reports when it gives no text of its own.
inline constexpr const char* kAbnormalEnd = "the blocking task ended abnormally";

/// The text of a failure, never empty.
inline std::string failure_text(const std::exception_ptr& failure) {
  if (!failure) return kAbnormalEnd;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return kAbnormalEnd;
}

/// Runs `f` on `blocking` and comes back with its result, or with the text of the exception
/// that ended it (cancellation included).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<tl::expected<R, std::string>> on_blocking(
    boost::asio::any_io_executor blocking, F f) {
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    auto [failure] =
        co_await asio::co_spawn(blocking, std::move(task), asio::as_tuple(asio::use_awaitable));
    if (failure) co_return tl::make_unexpected(failure_text(failure));
    co_return tl::expected<void, std::string>{};
  } else {
    // Wrapped so that results without a default constructor can travel back.
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(f());
    };
    auto [failure, result] =
        co_await asio::co_spawn(blocking, std::move(task), asio::as_tuple(asio::use_awaitable));
    if (failure || !result) co_return tl::make_unexpected(failure_text(failure));
    co_return tl::expected<R, std::string>(std::move(*result));
  }
}

/// `text` unless it is empty, else `fallback`: a status text never ends in an empty reason.
inline std::string or_fallback(std::string text, const char* fallback = "unknown error") {
  return text.empty() ? std::string(fallback) : std::move(text);
}

}  // namespace keel::server::detail
