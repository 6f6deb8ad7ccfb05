#pragma once

// POST /v1/play and POST /v1/play/stopped: how one title plays on one screen, and the notice
// that playback there ended.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api::play {

/// The largest play body read (the router refuses longer ones with 413).
inline constexpr std::size_t kBodyLimit = 64 * 1024;

/// What an "item" text names: a remote title (its Plex rating key or upstream "jf_" key) or a
/// library item.
struct TitleRef {
  bool remote = false;
  /// The rating key of a remote title; the id text of a library item.
  std::string key;
  /// "plex-" and the key for a remote title; the text itself for a library item.
  std::string canonical;
};
TitleRef title_ref(std::string_view item);

/// The stream address of an enhanced plan: "/v1/enhanced/" + id (+ "~" + slot unless 0) +
/// "/index.m3u8?" + query, with "&start=" and the position with three decimals when it is
/// above 0.
std::string stream_address(std::string_view canonical, std::uint64_t slot, std::string_view query,
                           std::optional<double> start_sec);

/// POST /v1/play: 200 with {"delivery","label","reason","shelf","source","url"}.
boost::asio::awaitable<transport::http::Response> play(const ApiState& state,
                                                       transport::http::Request& req);
/// POST /v1/play/stopped: frees the screen's GPU slot held for 5 s or more; 204.
boost::asio::awaitable<transport::http::Response> stopped(const ApiState& state,
                                                          transport::http::Request& req);

}  // namespace keel::server::api::play
