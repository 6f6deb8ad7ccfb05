/*
 * Answers the requests that show, link, unlink and look for a Jellyfin server, handing the work to
 * the source that the plex hub in `ApiState` holds. A handler that takes a body reads it first,
 * then checks that the caller sits at this machine, then fetches the source; the first step to
 * fail decides the answer. `status` alone skips the caller check. Results go out as compact JSON,
 * and a failed sign-in or quick connect start becomes an error answer.
 */
#include <array>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <utility>

#include "keel/core/json.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/jellyfin_source.hpp"
#include "keel/server/api/json_body.hpp"
#include "keel/server/filter.hpp"
#include "keel/server/jellyfin_source/discovery.hpp"
#include "keel/server/jellyfin_source/linking.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api::jellyfin_source {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace upstream = ::keel::server::jellyfin_source;
namespace http = transport::http;

constexpr std::string_view kThisPcOnly =
    "Jellyfin is linked on the PC itself, in the Vorelan Server window";
// The order is tied to the `fields` array in `read_link`: the index of a key here picks the member
// that its text goes to.
constexpr std::array<std::string_view, 3> kLinkKeys = {"address", "username", "password"};
constexpr std::array<std::string_view, 1> kQuickConnectKeys = {"address"};

// One text member; the message names the expectation, never the value (it may be a password).
bool read_text(json::Reader& r, std::string& out) {
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind != json::Reader::Kind::String) {
    // Indexed by the value of `Kind`, so the words must stay in the order of that enum, and a
    // seventh kind would need a seventh word.
    static constexpr std::array<std::string_view, 6> kKinds = {"null",     "a boolean",  "a number",
                                                               "a string", "a sequence", "a map"};
    r.fail_value("invalid type: " + std::string(kKinds[static_cast<std::size_t>(*kind)]) +
                 ", expected a string");
    return false;
  }
  return r.read_string(out);
}

// Null both without a hub and when the hub has no source, so callers need a single check. They
// keep the returned pointer across their awaits, which keeps the source alive until they answer.
std::shared_ptr<upstream::JellyfinSource> source_of(const ApiState& state) {
  if (!state.plex) return nullptr;
  return state.plex->jellyfin();
}

http::Response unavailable() {
  return ApiError(ErrorCode::Internal, "the Jellyfin source is not available").into_response();
}

// Jellyfin failures share the plex error type and code: a client sees `PlexUnreachable` whatever
// went wrong upstream, and only the text tells the cases apart.
http::Response upstream_failure(const plex::PlexError& error) {
  return ApiError(ErrorCode::PlexUnreachable, upstream::client_text(error)).into_response();
}

bool is_this_pc(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  const auto v6 = addr.to_v6();
  if (v6 == asio::ip::address_v6::loopback()) return true;
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return false;
}

}  // namespace

tl::expected<Link, http::Response> read_link(const http::Request& req) {
  Link link;
  auto read = read_json_body(req, [&link](json::Reader& r) {
    // Same order as `kLinkKeys`: for "username" `k` is 1, and the text lands in `link.username`.
    std::string* fields[] = {&link.address, &link.username, &link.password};
    return json::read_record(r, "Link", kLinkKeys, 1, 1,
                             [&](std::size_t k) { return read_text(r, *fields[k]); });
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return link;
}

tl::expected<QuickConnect, http::Response> read_quick_connect(const http::Request& req) {
  QuickConnect body;
  auto read = read_json_body(req, [&body](json::Reader& r) {
    // With a single key the index can only mean the address, so it is ignored.
    return json::read_record(r, "QuickConnect", kQuickConnectKeys, 1, 1,
                             [&](std::size_t) { return read_text(r, body.address); });
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return body;
}

// An empty result means the request may go on; otherwise it holds the refusal to send back.
std::optional<ApiError> require_this_pc(const http::Request& req) {
  // A door carries requests in over loopback; they never count as this PC.
  const bool carried = req.extensions.get<filter::RemoteAtHome>() != nullptr ||
                       req.extensions.get<filter::RemotePeer>() != nullptr;
  // Without a connection context the peer is unknown, and the request is refused like one from
  // another machine.
  const auto* ctx = req.extensions.get<transport::ConnectionContext>();
  if (!carried && ctx != nullptr && is_this_pc(ctx->peer.address())) return std::nullopt;
  return ApiError(ErrorCode::Forbidden, std::string(kThisPcOnly));
}

asio::awaitable<http::Response> status(const ApiState& state, http::Request&) {
  const auto source = source_of(state);
  if (!source) co_return unavailable();
  const upstream::JellyfinStatus fresh = co_await upstream::refresh_status(*source);
  co_return http::Response::json(json::write_compact(upstream::to_json(fresh)));
}

asio::awaitable<http::Response> link(const ApiState& state, http::Request& req) {
  // Read before the caller is checked, so a malformed body gets its 415, 400 or 422 even from
  // another machine.
  auto body = read_link(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = require_this_pc(req)) co_return std::move(*refused).into_response();
  if (core::text::is_blank(body->username)) {
    co_return ApiError(ErrorCode::BadRequest, "a user name is required").into_response();
  }
  const auto source = source_of(state);
  if (!source) co_return unavailable();
  // The texts are moved out, so `body` must not be read after this call.
  auto signed_in = co_await upstream::sign_in_with_password(
      *source, std::move(body->address), std::move(body->username), std::move(body->password));
  if (!signed_in) co_return upstream_failure(signed_in.error());
  co_return http::Response::json(json::write_compact(upstream::to_json(*signed_in)));
}

asio::awaitable<http::Response> unlink(const ApiState& state, http::Request& req) {
  if (auto refused = require_this_pc(req)) co_return std::move(*refused).into_response();
  const auto source = source_of(state);
  if (!source) co_return unavailable();
  // No outcome is looked at: once this returns, the answer is 204 without a body.
  source->unlink();
  http::Response res;
  res.status = 204;
  co_return res;
}

asio::awaitable<http::Response> quick_connect(const ApiState& state, http::Request& req) {
  auto body = read_quick_connect(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = require_this_pc(req)) co_return std::move(*refused).into_response();
  const auto source = source_of(state);
  if (!source) co_return unavailable();
  // Passes the shared pointer itself, where `status` and `link` pass a reference, so the callee
  // can hold on to the source after this handler has ended.
  auto started = co_await upstream::start_quick_connect(source, std::move(body->address));
  if (!started) co_return upstream_failure(started.error());
  co_return http::Response::json(json::write_compact(upstream::to_json(*started)));
}

asio::awaitable<http::Response> discover(const ApiState& state, http::Request& req) {
  if (auto refused = require_this_pc(req)) co_return std::move(*refused).into_response();
  const auto source = source_of(state);
  if (!source) co_return unavailable();
  const auto rows = co_await upstream::discover(*source);
  co_return http::Response::json(json::write_compact(upstream::to_json(rows)));
}

}  // namespace keel::server::api::jellyfin_source
