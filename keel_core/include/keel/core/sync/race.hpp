#pragma once
// Waiting for the first of several awaitables, or for all of them, safely on a runtime of many
// threads: the one way this project combines awaitables.
//
// Asio's awaitable operators (`a || b`, `a && b`) launch their operations as a parallel group,
// which is not thread-safe at launch in Boost 1.81: when the awaiting coroutine runs on a plain
// multi-threaded io_context, an operation may finish on another thread before the group has
// registered its cancellation handler, and the group then touches a slot that is already gone.
// Here the group runs on one strand with all of its operations, so nothing of it overlaps. A
// caller already on a strand uses that strand; others get a fresh one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace keel::core {

namespace race_detail {

using namespace boost::asio::experimental::awaitable_operators;

template <class... T>
using FirstResult =
    typename decltype((... || std::declval<boost::asio::awaitable<T>>()))::value_type;
template <class... T>
using AllResult = typename decltype((... && std::declval<boost::asio::awaitable<T>>()))::value_type;

/// True when `ex` serialises what runs on it (a strand of either kind the project makes).
inline bool is_strand(const boost::asio::any_io_executor& ex) {
  using Io = boost::asio::io_context::executor_type;
  return ex.target<boost::asio::strand<Io>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

// Runs on the strand. The result travels in an optional: a spawned coroutine's result must be
// default-constructible.
template <class... T>
boost::asio::awaitable<std::optional<FirstResult<T...>>> first_here(
    boost::asio::awaitable<T>... ops) {
  auto group = (... || std::move(ops));
  co_return co_await std::move(group);
}

template <class... T>
boost::asio::awaitable<
    std::conditional_t<std::is_void_v<AllResult<T...>>, void, std::optional<AllResult<T...>>>>
all_here(boost::asio::awaitable<T>... ops) {
  auto group = (... && std::move(ops));
  if constexpr (std::is_void_v<AllResult<T...>>) {
    co_await std::move(group);
  } else {
    co_return co_await std::move(group);
  }
}

// Awaits `group` on one strand: the caller's when it already runs on one, else a fresh one.
template <class R>
boost::asio::awaitable<R> serialised(boost::asio::awaitable<R> group) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(group);
  auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(group), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

template <>
inline boost::asio::awaitable<void> serialised(boost::asio::awaitable<void> group) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) {
    co_await std::move(group);
  } else {
    auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(group), asio::use_awaitable);
    co_await std::move(spawned);
  }
}

}  // namespace race_detail

/// The first of `ops` to finish without an exception, as the index of the alternative in the
/// variant (void results are `std::monostate`); the others are cancelled and waited for. An
/// operation that throws does not win: when all of them throw, boost::asio::multiple_exceptions
/// holding the first one is thrown. The same results as `a || b || …`, without its launch race.
template <class... T>
requires(sizeof...(T) >= 2) boost::asio::awaitable<race_detail::FirstResult<T...>> first_of(
    boost::asio::awaitable<T>... ops) {
  auto group = race_detail::serialised(race_detail::first_here(std::move(ops)...));
  auto out = co_await std::move(group);
  co_return std::move(*out);
}

/// All of `ops`, their results in order (void results left out, as `a && b && …` does). The
/// first exception cancels the others; it is rethrown once they have ended, or, when a cancelled
/// one threw too, boost::asio::multiple_exceptions holding the first.
template <class... T>
requires(sizeof...(T) >= 2) boost::asio::awaitable<race_detail::AllResult<T...>> all_of(
    boost::asio::awaitable<T>... ops) {
  auto group = race_detail::serialised(race_detail::all_here(std::move(ops)...));
  if constexpr (std::is_void_v<race_detail::AllResult<T...>>) {
    co_await std::move(group);
  } else {
    auto out = co_await std::move(group);
    co_return std::move(*out);
  }
}

}  // namespace keel::core
