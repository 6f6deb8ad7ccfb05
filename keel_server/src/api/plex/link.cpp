#include "keel/server/api/plex/link.hpp"

#include "keel/server/filter.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api::plex {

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

}  // namespace keel::server::api::plex
