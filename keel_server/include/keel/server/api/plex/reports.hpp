#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Watched marks and play positions of Plex and upstream Jellyfin titles, forwarded once to
/// the title's source; nothing is kept here.
namespace keel::server::api::plex {

/// What the player is doing.
enum class TimelineState { Playing, Paused, Stopped };

/// "playing", "paused" or "stopped".
std::string_view to_text(TimelineState state) noexcept;

/// The body of POST /v1/plex/items/{id}/watched: {"watched": bool}, or [bool].
struct Watched {
  bool watched = false;
};

/// The body of POST /v1/plex/items/{id}/timeline: {"state", "position_sec", "duration_sec"},
/// or the same three in an array. Both numbers are finite.
struct Timeline {
  TimelineState state = TimelineState::Playing;
  double position_sec = 0;
  double duration_sec = 0;
};

/// The request's body, else the JSON body reader's plain-text refusal (415, 400 or 422).
tl::expected<Watched, transport::http::Response> read_watched(const transport::http::Request& req);
tl::expected<Timeline, transport::http::Response> read_timeline(
    const transport::http::Request& req);

/// Seconds as Plex's whole milliseconds: clamped below at 0, halves away from zero, saturated.
std::uint64_t plex_millis(double seconds) noexcept;
/// Seconds as Jellyfin's ticks of 100 ns: clamped below at 0, halves away from zero,
/// saturated.
std::int64_t position_ticks(double seconds) noexcept;

/// The Plex Media Server path of a timeline report for a rating key.
std::string timeline_path(std::string_view rating_key, const Timeline& timeline);

/// POST /v1/plex/items/{id}/watched: 204 once the source took the mark.
boost::asio::awaitable<transport::http::Response> watched(const ApiState& state,
                                                          transport::http::Request& req);
/// POST /v1/plex/items/{id}/timeline: 204 once the source took the report.
boost::asio::awaitable<transport::http::Response> timeline(const ApiState& state,
                                                           transport::http::Request& req);

}  // namespace keel::server::api::plex
