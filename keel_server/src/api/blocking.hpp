#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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
  co_await boost::asio::post(media::blocking_pool(), boost::asio::use_awaitable);
  try {
    result = task();
  } catch (const std::exception&) {
    result = tl::unexpected(ApiError(ErrorCode::Internal, "internal error"));
  }
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return result;
}

}  // namespace keel::server::api::detail
