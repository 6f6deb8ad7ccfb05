#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace keel::core::testing {

/// Runs `make()`'s awaitable on `io` until the context runs out of work and returns its result
/// (rethrowing what it threw).
template <class T>
T run_co(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  // Carried in an optional: the completion handler needs a default-constructible value.
  auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  boost::asio::co_spawn(io, wrapped(std::move(aw)), [&](std::exception_ptr e, std::optional<T> v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run_co(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { err = e; });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
}

/// Runs `aw` on a context of its own until it and everything it started are done.
template <class T>
T run_co(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return run_co(io, std::move(aw));
}

}  // namespace keel::core::testing
