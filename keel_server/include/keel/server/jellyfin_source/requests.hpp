#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/server/plex/error.hpp"

/// The request layer of the upstream Jellyfin source, and the small request checks that the
/// Plex client shares with it. Failures are `PlexError`s whose texts name the host only.
namespace keel::server::jellyfin_source {

class JellyfinSource;

/// The deadline of the source's own requests, from sending to the answer's head.
inline constexpr std::chrono::milliseconds kSourceDeadline{15000};
/// The largest JSON answer read whole.
inline constexpr std::size_t kJsonLimit = 32u << 20;

/// Every double quote, byte below U+0020 or character above "~" replaced by one "_".
std::string header_safe(std::string_view text);

/// True when the value may travel in a header: no control byte (tab allowed), so no CR or LF
/// can split the request.
bool header_value_ok(std::string_view value) noexcept;

/// The host of an absolute http or https URL, without port (an IPv6 literal keeps its
/// brackets); none when the URL does not parse or has no host.
std::optional<std::string> url_host(std::string_view url);

/// An id or key to be put into one path segment or query value: checked against the
/// grammar it must have (the caller's check) and percent-encoded, every byte but A-Z, a-z,
/// 0-9, "-", ".", "_" and "~".
std::string encode_component(std::string_view text);

/// Sends and waits for the answer's head at most `time_out`. Failures: "The Jellyfin server at
/// " + host + " did not answer in time." or " did not answer." (logged at debug level with
/// the client's error and the host, never the URL); a request the client refuses to send is
/// `Unreadable`.
boost::asio::awaitable<tl::expected<HttpResponse, plex::PlexError>> send_timed(
    const JellyfinSource& source, HttpRequest request, std::chrono::milliseconds time_out);

/// A 2xx answer's body as one JSON value (an empty body is null); `Status` for any other
/// status (body unread); `Unreadable` past 32 MiB, on a read failure or for a body that is
/// not one JSON value.
boost::asio::awaitable<tl::expected<core::json::Value, plex::PlexError>> read_json(
    HttpResponse answer);

}  // namespace keel::server::jellyfin_source
