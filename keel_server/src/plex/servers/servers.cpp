// Finding the Plex Media Server: the account's devices as candidates, the identity probe, and
// the search for a saved server that stopped answering.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "keel/core/log.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/requests.hpp"

namespace keel::server::plex {
namespace {

using jellyfin_source::HttpRequest;
using jellyfin_source::HttpResponse;

// Relay connections are not asked for, and server_candidates drops any that are listed all the
// same.
constexpr std::string_view kResources = "/api/v2/resources?includeHttps=1&includeRelay=0";
constexpr std::int64_t kSearchSpacingMs = 60'000;
// Connections proven for one request before it counts as the server not answering.
constexpr int kProofRounds = 4;

// An entry must match whole, without spaces around it. "player,server" compares "player", drops it
// with its comma, then matches "server"; once no comma is left, the last entry has decided.
bool provides_server(std::string_view provides) {
  while (true) {
    const auto comma = provides.find(',');
    if (provides.substr(0, comma) == "server") return true;
    if (comma == std::string_view::npos) return false;
    provides.remove_prefix(comma + 1);
  }
}

// elsewhere compares addresses in this trimmed form with base_url, which probe saves trimmed too.
// It also keeps a single slash where a path is appended.
std::string_view without_trailing_slashes(std::string_view uri) {
  while (uri.ends_with('/')) uri.remove_suffix(1);
  return uri;
}

// Idempotent methods may be sent twice; a second POST could create a second playlist.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

}  // namespace

// Gives one candidate per resource that provides a server, in the order received. loopback heads
// the addresses, so probe tries it before the listed ones. With a remote https, a local https and
// a local plain connection listed, the order is loopback, local plain, local https, remote https;
// equal ranks keep their listed order.
std::vector<ServerCandidate> server_candidates(std::vector<Resource> resources,
                                               std::string_view account_token,
                                               std::string_view loopback) {
  std::vector<ServerCandidate> out;
  for (auto& r : resources) {
    if (!provides_server(r.provides)) continue;
    std::vector<Connection> taken;
    for (auto& c : r.connections) {
      if (!c.relay) taken.push_back(std::move(c));
    }
    // Rank: local plain, local https, remote https, remote plain. The scheme is compared as
    // sent, so "HTTPS" counts as plain.
    auto rank = [](const Connection& c) {
      const bool https = c.uri.starts_with("https");
      if (c.local) return https ? 1 : 0;
      return https ? 2 : 3;
    };
    std::stable_sort(taken.begin(), taken.end(),
                     [&](const Connection& a, const Connection& b) { return rank(a) < rank(b); });
    ServerCandidate c;
    c.machine_id = std::move(r.client_identifier);
    c.name = std::move(r.name);
    // A resource without a token of its own is reached with the account's.
    c.access_token = r.access_token ? std::move(*r.access_token) : std::string(account_token);
    c.uris.reserve(taken.size() + 1);
    c.uris.emplace_back(loopback);
    for (auto& t : taken) c.uris.push_back(std::move(t.uri));
    c.version = std::move(r.product_version);
    c.owned = r.owned;
    out.push_back(std::move(c));
  }
  return out;
}

// Gives the addresses still worth trying for a saved server. If the account no longer lists it,
// loopback alone is tried with the saved name and token. nullopt means nothing is left, as when an
// unlisted server was saved at loopback itself.
std::optional<ServerCandidate> elsewhere(const SavedServer& saved,
                                         std::optional<ServerCandidate> listed,
                                         std::string_view loopback) {
  ServerCandidate c;
  if (listed) {
    c = std::move(*listed);
  } else {
    c = ServerCandidate{saved.machine_id,        saved.name,    saved.access_token,
                        {std::string(loopback)}, saved.version, true};
  }
  // find_again runs after the saved address has failed, so trying it again would only cost another
  // wait.
  std::erase_if(
      c.uris, [&](const std::string& u) { return without_trailing_slashes(u) == saved.base_url; });
  if (c.uris.empty()) return std::nullopt;
  return c;
}

// The stored list is replaced only on success; after a failure the earlier list stays for
// find_again to search. Owned servers go first, and each group keeps its order.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::servers(std::string account_token) {
  auto request = plex_tv("GET", endpoints_.clients + std::string(kResources), account_token);
  if (!request) co_return tl::make_unexpected(request.error());
  HttpRequest r = std::move(*request);
  auto resources = co_await json<std::vector<Resource>>(*this, std::move(r), timeouts_.account);
  if (!resources) co_return tl::make_unexpected(resources.error());
  auto list = server_candidates(std::move(*resources), account_token, endpoints_.loopback);
  std::stable_partition(list.begin(), list.end(), [](const ServerCandidate& c) { return c.owned; });
  with_state([&](HubState& s) { s.servers = std::move(list); });
  co_return tl::expected<void, PlexError>{};
}

// request_to, identity_at and attempt all name a proven connection by this text, so it must come
// out the same for each or a request would find no connection proven for it.
std::string proof_for(std::string_view machine_id) {
  return "plex machine " + std::string(machine_id);
}

// The returned machine_identifier is not checked here; probe and prove compare it themselves.
boost::asio::awaitable<tl::expected<Container, PlexError>> identity_at(
    const PlexHub& hub, std::string_view base, std::string_view machine_id,
    std::chrono::milliseconds time_out) {
  auto request = hub.plex_tv("GET", std::string(base) + "/identity");
  if (!request) co_return tl::make_unexpected(request.error());
  HttpRequest r = std::move(*request);
  // Judged by the client before the connection can carry anything else, so that no other
  // request takes it unproven in between.
  r.vouching = jellyfin_source::Vouching{
      proof_for(machine_id), [id = std::string(machine_id)](std::string_view body) {
        // An answer that cannot be parsed or carries no id does not vouch for the connection. The
        // lambda holds its own copy of the id, so it does not depend on the caller's view.
        auto identity = read_answer<Envelope>(body);
        return identity && identity->media_container.machine_identifier == id;
      }};
  auto identity = co_await json<Envelope>(hub, std::move(r), time_out);
  if (!identity) co_return tl::make_unexpected(identity.error());
  co_return std::move(identity->media_container);
}

// Tries the addresses one after another, so dead ones near the front add their waiting time. The
// first that answers with the candidate's machine id becomes the saved server and the rest are not
// asked; an answer from another machine is passed over like silence.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::probe(ServerCandidate candidate) {
  for (const auto& uri : candidate.uris) {
    const std::string base(without_trailing_slashes(uri));
    auto identity = co_await identity_at(*this, base, candidate.machine_id, timeouts_.identity);
    if (!identity) continue;
    const Container& answer = *identity;
    if (!answer.machine_identifier || *answer.machine_identifier != candidate.machine_id) {
      continue;
    }
    // The version just reported wins; the listed one only fills in when the answer has none.
    SavedServer saved{candidate.machine_id, candidate.name, base, candidate.access_token,
                      answer.version ? answer.version : candidate.version};
    with_state([&](HubState& s) {
      s.server = std::move(saved);
      s.message.reset();
    });
    co_return tl::expected<void, PlexError>{};
  }
  co_return tl::make_unexpected(
      PlexError::failed("Plex Media Server on " + candidate.name + " did not answer."));
}

boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::try_connections(
    ServerCandidate candidate) {
  co_return co_await probe(std::move(candidate));
}

// Errors of a kind other than Failed, and answers from another machine, all end as a failed()
// error below. pms_send searches for the server only after that kind, so passing them on unchanged
// would stop the search.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::prove(const SavedServer& server) {
  auto identity = co_await identity_at(*this, server.base_url, server.machine_id, timeouts_.pms);
  if (identity && identity->machine_identifier == server.machine_id) {
    co_return tl::expected<void, PlexError>{};
  }
  if (!identity && identity.error().kind == PlexErrorKind::Failed) {
    co_return tl::make_unexpected(std::move(identity.error()));
  }
  // Another machine there is as good as none: the saved server is not at that address.
  co_return tl::make_unexpected(PlexError::failed(
      jellyfin_source::url_host(server.base_url).value_or("Plex") + " did not answer."));
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexHub::SendFailure>> PlexHub::attempt(
    const SavedServer& server, const std::string& method, const std::string& path,
    const std::optional<std::string>& range) {
  // No proven connection waits: prove one before the request rather than open a connection
  // only to hold the request back on it.
  if (!client_.has_idle(proof_for(server.machine_id))) {
    auto proven = co_await prove(server);
    // Only the identity request has gone out so far, so even a POST may still be repeated by
    // pms_send.
    if (!proven) co_return tl::make_unexpected(SendFailure{std::move(proven.error()), false});
  }
  // Each round proves one connection; another request may take it first and make this one
  // meet a new connection again.
  for (int round = 0;; ++round) {
    auto request = request_to(server, method, path, range);
    if (!request) co_return tl::make_unexpected(SendFailure{std::move(request.error()), false});
    auto sent = co_await exchange(std::move(*request), timeouts_.pms);
    // Only an unproven refusal goes round again. With kProofRounds at 4, round runs from 0 to 4:
    // at most five sends, with four proofs between them.
    if (sent || !sent.error().unproven || round == kProofRounds) co_return sent;
    auto proven = co_await prove(server);
    if (!proven) co_return tl::make_unexpected(SendFailure{std::move(proven.error()), false});
  }
}

// Sends to the saved server and, if that fails, looks for the server elsewhere and sends once
// more. Errors of a kind other than Failed are returned without a search, and a failure of the
// second attempt is final.
boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> PlexHub::pms_send(
    std::string method, std::string path, std::optional<std::string> range) {
  auto saved = pms();
  if (!saved) co_return tl::make_unexpected(saved.error());
  auto first = co_await attempt(*saved, method, path, range);
  if (first) co_return std::move(*first);
  if (first.error().error.kind != PlexErrorKind::Failed) {
    co_return tl::make_unexpected(std::move(first.error().error));
  }
  const bool maybe_delivered = first.error().maybe_delivered;
  PlexError failure = std::move(first.error().error);
  // The search runs even when a POST will not be repeated, so that later requests can use the new
  // address. The caller then still gets the first failure.
  const bool found = co_await find_again();
  // A request the server may have acted on is not repeated unless repeating is harmless.
  if (!found || (maybe_delivered && !idempotent(method))) {
    co_return tl::make_unexpected(std::move(failure));
  }
  // Built from the server as saved now: the new address and token.
  auto moved = pms();
  if (!moved) co_return tl::make_unexpected(moved.error());
  auto second = co_await attempt(*moved, method, path, range);
  if (!second) co_return tl::make_unexpected(std::move(second.error().error));
  co_return std::move(*second);
}

boost::asio::awaitable<bool> PlexHub::find_again() {
  // Token and server are copied out because the state may change during the awaits below. Without
  // either one the answer is false before a search is counted.
  auto copied = with_state([](HubState& s) -> std::optional<std::pair<std::string, SavedServer>> {
    if (!s.token || !s.server) return std::nullopt;
    return std::pair{*s.token, *s.server};
  });
  if (!copied) co_return false;
  // Named members, not a structured binding: the lambdas below capture them.
  const std::string token = std::move(copied->first);
  const SavedServer saved = std::move(copied->second);
  {
    // The time is noted before the search, so failed searches count too: after one at 100000 ms, a
    // call at 130000 is refused and one at 160000 goes ahead. The lock covers only this check and
    // is released before the first await.
    const auto now = clock_->monotonic_ms();
    std::lock_guard lock(last_search_mu_);
    if (last_search_ && now - *last_search_ < kSearchSpacingMs) co_return false;
    last_search_ = now;
  }
  // A failed listing is logged and does not end the search, which goes on with the list already
  // stored, or with loopback alone.
  if (auto listed = co_await servers(token); !listed) {
    KEEL_DEBUG("{}'s server list, looking for Plex Media Server again error={}",
               jellyfin_source::url_host(endpoints_.clients).value_or("Plex"),
               listed.error().text());
  }
  auto entry = with_state([&](HubState& s) -> std::optional<ServerCandidate> {
    for (const auto& c : s.servers) {
      if (c.machine_id == saved.machine_id) return c;
    }
    return std::nullopt;
  });
  auto candidate = elsewhere(saved, std::move(entry), endpoints_.loopback);
  if (!candidate) co_return false;
  auto probed = co_await probe(std::move(*candidate));
  if (!probed) {
    KEEL_INFO("Plex Media Server did not answer at its saved address or anywhere else address={}",
              saved.base_url);
    co_return false;
  }
  // Read back from the state, where probe put the new address; it is empty if the server has been
  // cleared since.
  const std::string now_at =
      with_state([](HubState& s) { return s.server ? s.server->base_url : std::string(); });
  KEEL_INFO("found Plex Media Server at a new address from={} to={}", saved.base_url, now_at);
  persist();
  co_return true;
}

}  // namespace keel::server::plex
