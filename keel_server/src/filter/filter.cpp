/*
 * Decides which requests reach the routes behind two layers, one judging where a request came from
 * and the other its Origin header. A layer either hands the request to the inner service or
 * answers 403 itself. The first layer reads marks from the request's extensions, so whatever
 * accepts the connection must set them before the layers run; a request with none of them is
 * refused. The host, origin, address and path tests are plain functions that keep no state between
 * calls.
 */
#include "keel/server/filter.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>

#include "keel/core/ascii.hpp"
#include "keel/server/api/error.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::filter {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace http = transport::http;

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// Not 100.64.0.0/10: carrier-grade NAT shares those addresses with strangers.
bool local_v4(const ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) ||
         in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16);
}

using core::ascii::hex_value;

// Decodes percent-escapes (repeatedly, so double encoding cannot hide a name), lower-cases
// ASCII and folds runs of "/".
std::string normalise_path(std::string_view path) {
  std::string cur(path);
  // "%256C" becomes "%6C" in the first round and "l" in the second; the third changes nothing and
  // ends the loop. Four rounds bound the work on nested escapes.
  for (int round = 0; round < 4; ++round) {
    std::string next;
    next.reserve(cur.size());
    for (std::size_t i = 0; i < cur.size(); ++i) {
      if (cur[i] == '%' && i + 2 < cur.size()) {
        const int hi = hex_value(cur[i + 1]);
        const int lo = hex_value(cur[i + 2]);
        if (hi >= 0 && lo >= 0) {
          next.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      next.push_back(cur[i]);
    }
    if (next == cur) break;
    cur = std::move(next);
  }
  std::string out;
  out.reserve(cur.size());
  // Folding comes after decoding, so a slash written as %2F is folded like a plain one.
  for (char c : cur) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(core::ascii::to_lower(c));
  }
  return out;
}

// The connection answers only heads with one Host; a request made another way is judged by
// every Host it has, not by its first.
bool hosts_are_loopback(const http::Headers& headers) {
  for (const auto& f : headers.fields()) {
    if (http::iequals(f.name, "Host") && !is_loopback_host(f.value)) return false;
  }
  return true;
}

// The 403 answer of a filter.
asio::awaitable<http::Response> refuse(std::string message) {
  // The message is taken by value: an awaitable starts only when awaited, and by then the
  // coroutine frame must own the text.
  co_return api::ApiError(api::ErrorCode::Forbidden, std::move(message)).into_response();
}

class LocalNetworkOnly final : public http::Layer {
 public:
  LocalNetworkOnly(std::shared_ptr<const api::ApiState> state, HomeOnlyRoute home_only,
                   http::ServicePtr inner)
      : Layer(std::move(inner)), state_(std::move(state)), home_only_(std::move(home_only)) {}

  // Not a coroutine of its own: a request let through costs no coroutine frame here.
  asio::awaitable<http::Response> call(http::Request& req) const override {
    // The order of these tests matters: a request marked at home skips the path test that a remote
    // peer's request gets, and neither is judged by the socket address or Host.
    if (req.extensions.get<RemoteAtHome>() != nullptr) return inner_->call(req);
    if (req.extensions.get<RemotePeer>() != nullptr) {
      const std::string_view path = req.path();
      if (is_home_only_path(path) || (home_only_ && home_only_(path))) {
        return refuse("That is only available at home.");
      }
      return inner_->call(req);
    }
    if (const auto* ctx = req.extensions.get<transport::ConnectionContext>()) {
      if (is_local_network_addr(ctx->peer.address())) {
        // The listener serves this computer only; a page whose own name was rebound to the
        // loopback address still names itself in Host.
        if (!hosts_are_loopback(req.headers)) {
          return refuse("this server only answers requests addressed to this computer");
        }
        return inner_->call(req);
      }
    }
    // Only this refusal, for a peer address outside the local ranges or no known connection, is
    // counted in the totals.
    if (state_ && state_->registry) state_->registry->totals().refused.fetch_add(1);
    return refuse("this server only accepts connections from the local network");
  }

 private:
  std::shared_ptr<const api::ApiState> state_;
  HomeOnlyRoute home_only_;
};

class SameOriginOnly final : public http::Layer {
 public:
  using Layer::Layer;

  asio::awaitable<http::Response> call(http::Request& req) const override {
    const auto* ctx = req.extensions.get<transport::ConnectionContext>();
    // Without a connection context the port is 0, which is_own_origin rejects, so a request with
    // an Origin is then refused; one without Origin passes.
    const std::uint16_t port = ctx != nullptr ? ctx->local.port() : 0;
    for (const auto& f : req.headers.fields()) {
      if (http::iequals(f.name, "Origin") && !is_own_origin(f.value, port)) {
        return refuse("this server does not answer requests from other sites");
      }
    }
    return inner_->call(req);
  }
};

}  // namespace

bool is_own_origin(std::string_view origin, std::uint16_t port) noexcept {
  if (port == 0) return false;
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !http::iequals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view authority = origin.substr(kScheme.size());
  std::string_view name = authority;
  std::string_view port_text;
  // A colon starts a port only if no "]" follows it: "[::1]:8080" splits into "[::1]" and "8080",
  // while "[::1]" stays whole.
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    name = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  // An empty authority ends here, which is why back() below has a character to read.
  if (!http::iequals(name, "127.0.0.1") && !http::iequals(name, "localhost") && name != "[::1]") {
    return false;
  }
  // Browsers leave out the scheme's default port.
  if (port_text.empty()) return port == 80 && authority.back() != ':';
  if (port_text.size() > 5) return false;
  std::uint32_t n = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n == port;
}

bool is_local_network_addr(const ip::address& addr) noexcept {
  if (addr.is_v4()) return local_v4(addr.to_v4());
  const ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return local_v4(ip::make_address_v4(ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

bool is_loopback_host(std::string_view host) noexcept {
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
    boost::system::error_code ec;
    const auto a = ip::make_address_v6(std::string(name), ec);
    return !ec && a.is_loopback();
  }
  // Drops the port; an IPv6 address without brackets also loses its tail here and then fails the
  // IPv4 parse, so it is not loopback.
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string lowered;
  for (char c : name) lowered.push_back(core::ascii::to_lower(c));
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  if (lowered == "localhost") return true;
  if (lowered.size() > 10 && lowered.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto a = ip::make_address_v4(lowered, ec);
  return !ec && a.is_loopback();
}

// The first two tests are plain prefixes, so "/v1/plex/linked" matches too. The status path is the
// one exemption and must match in full: with a further slash at its end it stays home-only.
bool is_home_only_path(std::string_view path) {
  const std::string p = normalise_path(path);
  if (p.starts_with("/v1/plex/link") || p.starts_with("/v1/plex/server")) return true;
  if (p.starts_with("/v1/jellyfin-source/")) return p != "/v1/jellyfin-source/status";
  return false;
}

http::ServicePtr same_origin_only(http::ServicePtr inner) {
  return std::make_shared<SameOriginOnly>(std::move(inner));
}

http::ServicePtr local_network_only(std::shared_ptr<const api::ApiState> state,
                                    HomeOnlyRoute home_only_route, http::ServicePtr inner) {
  return std::make_shared<LocalNetworkOnly>(std::move(state), std::move(home_only_route),
                                            std::move(inner));
}

}  // namespace keel::server::filter
