/*
 * Serves the Plex account routes: status, link, unlink and the choice of a server. The last three
 * need a request from this PC, which is decided from the request's extensions and the peer
 * address; status answers others too, but without its `linking` field. Each handler also needs a
 * hub in the state, and failures reported by the hub are turned into API errors.
 */
#include "keel/server/api/plex/link.hpp"

#include "keel/server/api/plex/records.hpp"
#include "keel/server/filter.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using server::plex::HubState;
using server::plex::PlexError;
using server::plex::ServerCandidate;

http::Response no_content() {
  http::Response res;
  res.status = 204;
  return res;
}

http::Response no_hub() {
  return ApiError(ErrorCode::Internal, "the Plex source is not available").into_response();
}

}  // namespace

// Either remote mark outweighs the address, so a loopback peer counts as local just when both are
// absent. A request without a ConnectionContext counts as remote, since its peer is unknown.
bool from_this_pc(const http::Request& request) {
  if (request.extensions.get<filter::RemoteAtHome>() != nullptr ||
      request.extensions.get<filter::RemotePeer>() != nullptr) {
    return false;
  }
  const auto* ctx = request.extensions.get<transport::ConnectionContext>();
  if (ctx == nullptr) return false;
  const auto addr = ctx->peer.address();
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  // A dual-stack socket can report an IPv4 peer as ::ffff:127.0.0.1. The IPv6 loopback test
  // matches just ::1, so such an address is unwrapped to IPv4 first.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

ApiError link_refused() {
  return {ErrorCode::Forbidden, "Plex is linked on the PC itself, in the Vorelan Server window"};
}

http::Response link_response(tl::expected<server::plex::PlexLinkCode, ApiError> result) {
  if (!result) return std::move(result.error()).into_response();
  return http::Response::json(core::json::write_compact(to_json(*result)));
}

// Clears `linking` for requests from elsewhere, so that field reaches just the PC itself. The
// other fields pass through unchanged.
server::plex::PlexStatus status_for(server::plex::PlexStatus status, const http::Request& request) {
  if (!from_this_pc(request)) status.linking.reset();
  return status;
}

asio::awaitable<http::Response> status(const ApiState& state, http::Request& req) {
  if (!state.plex) co_return no_hub();
  auto fresh = co_await state.plex->refresh_status();
  co_return json_answer(to_json(status_for(std::move(fresh), req)));
}

asio::awaitable<http::Response> link(const ApiState& state, http::Request& req) {
  if (!from_this_pc(req)) co_return link_response(tl::make_unexpected(link_refused()));
  if (!state.plex) co_return no_hub();
  auto started = co_await state.plex->start_link();
  if (!started) co_return link_response(tl::make_unexpected(plex_error(started.error())));
  co_return link_response(std::move(*started));
}

asio::awaitable<http::Response> unlink(const ApiState& state, http::Request& req) {
  if (!from_this_pc(req)) co_return link_refused().into_response();
  if (!state.plex) co_return no_hub();
  state.plex->unlink();
  co_return no_content();
}

asio::awaitable<http::Response> pick_server(const ApiState& state, http::Request& req) {
  // An unreadable body is refused before anything else, also for requests from elsewhere.
  auto body = read_pick_server(req);
  if (!body) co_return std::move(body.error());
  if (!from_this_pc(req)) co_return link_refused().into_response();
  if (!state.plex) co_return no_hub();
  auto& hub = *state.plex;
  struct Look {
    std::optional<std::string> token;
    bool listed = false;
  };
  // Copies the token and one flag out of the shared state, so no reference into it is held across
  // the co_await calls below.
  const Look look = hub.with_state([](HubState& s) { return Look{s.token, !s.servers.empty()}; });
  if (!look.token) co_return plex_error(PlexError::not_linked()).into_response();
  // The server list is fetched just when the state holds none. Its result is checked for failure
  // only; the lookup below reads `s.servers` afresh.
  if (!look.listed) {
    auto listed = co_await hub.servers(*look.token);
    if (!listed) co_return plex_error(listed.error()).into_response();
  }
  auto entry = hub.with_state([&](HubState& s) -> std::optional<ServerCandidate> {
    for (const auto& c : s.servers) {
      if (c.machine_id == body->machine_id) return c;
    }
    return std::nullopt;
  });
  if (!entry) {
    co_return plex_error(PlexError::failed("No such Plex server.")).into_response();
  }
  auto connected = co_await hub.try_connections(std::move(*entry));
  // Runs before the result is checked, so the state is persisted after a failed connection attempt
  // too.
  hub.persist();
  if (!connected) co_return plex_error(connected.error()).into_response();
  co_return no_content();
}

}  // namespace keel::server::api::plex
