#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Requests about titles of the linked upstream Jellyfin server, handed to that server and
/// its answers sent back as this server's: a layer in front of the router.
namespace keel::server::jellyfin {

/// Client bodies forwarded upstream are refused (413) beyond this.
inline constexpr std::size_t kForwardBodyLimit = 1024 * 1024;

/// Answers `req` from the upstream server when one is linked and the upstream plan claims the
/// request; otherwise answers what `rest` answers. Upstream only ever sees the plan's target
/// (the client's token and user taken out), the client's method, "range" value and non-empty
/// body, under the source's own identity and token. Streamed answers (pictures, trickplay,
/// audio) pass through unbuffered with a few copied headers; JSON answers are read up to
/// 32 MiB and rewritten to name this server. Failures are answers, never thrown: 400 for a
/// "range" value with a control byte, 413 for a body over the limit, the client failure as
/// `plex_error`, 502 for a JSON body too large or broken, 500 for a raw answer that cannot be
/// built. Holds no lock; `state` and `rest` outlive the call.
boost::asio::awaitable<transport::http::Response> upstream_passthrough(
    const api::ApiState& state, transport::http::Request& req,
    const transport::http::Service& rest);

/// `upstream_passthrough` as a layer around `inner`.
transport::http::ServicePtr passthrough_layer(std::shared_ptr<const api::ApiState> state,
                                              transport::http::ServicePtr inner);

}  // namespace keel::server::jellyfin
