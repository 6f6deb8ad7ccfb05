#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/server/plex/error.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/model/reading.hpp"

namespace keel::server::plex {

/// The time limits of the Plex client's exchanges.
inline constexpr std::chrono::milliseconds kPmsTimeout{15000};
inline constexpr std::chrono::milliseconds kIdentityTimeout{3000};
inline constexpr std::chrono::milliseconds kAccountTimeout{10000};

/// A key as it may go into a request path: a Plex rating key (1 to 20 ASCII digits) or an
/// upstream key ("jf_" and 32 hexadecimal digits); none for anything else, which never
/// reaches a Plex Media Server.
std::optional<std::string> key_segment(std::string_view key);

namespace detail {
/// Logs the debug event "plex json" with the reader's message (which never quotes a value).
void log_json_error(const ReadError& error);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

template <class T>
boost::asio::awaitable<tl::expected<T, PlexError>> PlexHub::read_json(
    jellyfin_source::HttpResponse answer, std::chrono::milliseconds time_out) {
  auto body = co_await read_body(std::move(answer), time_out);
  if (!body) co_return tl::make_unexpected(body.error());
  auto read = [&] {
    if constexpr (detail::IsVector<T>::value) {
      return read_answer_list<typename T::value_type>(*body);
    } else {
      return read_answer<T>(*body);
    }
  }();
  if (!read) {
    detail::log_json_error(read.error());
    co_return tl::make_unexpected(PlexError::unreadable());
  }
  co_return std::move(*read);
}

/// The "/identity" answer of whatever listens at `base` (a base address without a trailing
/// "/"), asked without any token: a connection proves the machine id before a token goes on it.
/// The connection the answer came on is vouched for `machine_id` when the answer names it, and
/// loses any vouch when it names another or none.
boost::asio::awaitable<tl::expected<Container, PlexError>> identity_at(
    const PlexHub& hub, std::string_view base, std::string_view machine_id,
    std::chrono::milliseconds time_out);

/// What a connection that proved `machine_id` is vouched for with (`HttpRequest::proof`).
std::string proof_for(std::string_view machine_id);

/// `PlexHub::send` and then `PlexHub::read_json`.
template <class T>
boost::asio::awaitable<tl::expected<T, PlexError>> json(const PlexHub& hub,
                                                        jellyfin_source::HttpRequest request,
                                                        std::chrono::milliseconds time_out) {
  auto answer = co_await hub.send(std::move(request), time_out);
  if (!answer) co_return tl::make_unexpected(answer.error());
  jellyfin_source::HttpResponse a = std::move(*answer);
  co_return co_await PlexHub::read_json<T>(std::move(a), hub.timeouts().body);
}

}  // namespace keel::server::plex
