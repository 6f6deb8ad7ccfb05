#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>

#include "keel/server/api/error.hpp"
#include "keel/server/api/media.hpp"

namespace keel::server::api::detail {

/// Runs `task` (returning `tl::expected<T, ApiError>`) on the blocking pool and comes back to
/// the caller's executor. A task that throws answers internal (500) "internal error".
template <class F>
auto on_blocking_pool(F task) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  auto home = co_await boost::asio::this_coro::executor;
  Result result = tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  // Bound to the pool: a post to it with a bare use_awaitable resumes on the caller's own
  // executor, so the task would run on the caller's thread.
  co_await boost::asio::post(
      boost::asio::bind_executor(media::blocking_pool(), boost::asio::use_awaitable));
  try {
    result = task();
  } catch (const std::exception&) {
    result = tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  }
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return result;
}

/// Runs `f` on the blocking pool and comes back to the caller's executor with its result; none
/// when it threw (the caller answers 500 "internal error").
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking(F f) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  std::optional<R> out;
  co_await asio::post(asio::bind_executor(media::blocking_pool(), asio::use_awaitable));
  try {
    out.emplace(f());
  } catch (...) {
    out.reset();
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return out;
}

}  // namespace keel::server::api::detail
