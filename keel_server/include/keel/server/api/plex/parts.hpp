#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The byte-range relay of a Plex part's file: the only road by which players, this server's
/// ffmpeg runs and the enhancer read Plex media.
namespace keel::server::api::plex {

/// A part id segment: 1 to 20 ASCII digits whose value fits 64 bits.
std::optional<std::uint64_t> part_id(std::string_view segment) noexcept;

/// GET and HEAD /v1/plex/parts/{part}/{file}: the upstream status (2xx or 416) with Accept-Ranges
/// "bytes", Cache-Control "no-store" and the upstream Content-Type, Content-Length and
/// Content-Range; the body streamed through for GET. Only Range goes upstream. A read whose
/// query carries a mark of `state.part_reads` ("reader=<n>") records there how it fell short:
/// an answer other than 2xx or 416, or a relayed body cut before its end.
boost::asio::awaitable<transport::http::Response> part_file(const ApiState& state,
                                                            transport::http::Request& req);

}  // namespace keel::server::api::plex
