#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "keel/server/api/media.hpp"

namespace keel::server::api::detail {

/// Runs `f` on the blocking pool and comes back to the caller's executor with its result; none
/// when it threw (the caller answers 500 "internal error").
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> on_blocking_pool(F f) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  std::optional<R> out;
  co_await asio::post(media::blocking_pool(), asio::use_awaitable);
  try {
    out.emplace(f());
  } catch (...) {
    out.reset();
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return out;
}

}  // namespace keel::server::api::detail
