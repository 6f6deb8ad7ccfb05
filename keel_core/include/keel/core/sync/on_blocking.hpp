#pragma once
// Blocking work on a pool, awaited: the one way the server and the shell run it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace keel::core {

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

/// `f()` with any exception turned into its text. Wrapped in an optional: a spawned task's
/// result must be default-constructible.
template <class F, class R>
boost::asio::awaitable<std::optional<tl::expected<R, std::string>>> call_caught(F f) {
  using Out = tl::expected<R, std::string>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return std::optional<Out>(std::in_place);
    } else {
      // in_place: R may itself be an expected, which a converting constructor would take apart.
      co_return std::optional<Out>(std::in_place, tl::in_place, f());
    }
  } catch (...) {
    co_return std::optional<Out>(std::in_place, tl::unexpect,
                                 failure_text(std::current_exception()));
  }
}

/// Runs `f` on `blocking` and comes back with its result, or with the text of the exception
/// that ended it (cancellation included). `f` is moved into the task: no coroutine lambda
/// with captures is involved, and each awaitable is named before it is awaited (GCC 12).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<tl::expected<R, std::string>> on_blocking(
    boost::asio::any_io_executor blocking, F f) {
  namespace asio = boost::asio;
  std::optional<tl::expected<R, std::string>> out;
  try {
    auto spawned = asio::co_spawn(blocking, call_caught<F, R>(std::move(f)), asio::use_awaitable);
    out = co_await std::move(spawned);
  } catch (...) {
    co_return tl::make_unexpected(failure_text(std::current_exception()));
  }
  if (!out) co_return tl::make_unexpected(std::string(kAbnormalEnd));
  co_return std::move(*out);
}

/// `text` unless it is empty, else `fallback`: a status text never ends in an empty reason.
inline std::string or_fallback(std::string text, const char* fallback = "unknown error") {
  return text.empty() ? std::string(fallback) : std::move(text);
}

}  // namespace keel::core
