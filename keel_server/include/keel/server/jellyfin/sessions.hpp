#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The playback reports of TV apps: the screen's GPU slot and screens entry, the position and
/// track choice stored where the title lives, and the end of a Plex transcode.
namespace keel::server::jellyfin {

/// The seconds before a title's end from which a position counts as finished: 3 % of the
/// duration, at least 30 and at most 180.
double finished_tail(double duration_sec) noexcept;

/// POST /Sessions/Playing and /Sessions/Playing/{event}: always 204; problems are logged.
boost::asio::awaitable<transport::http::Response> report_playback(const api::ApiState& state,
                                                                  transport::http::Request& req);

}  // namespace keel::server::jellyfin
