// The status of the Plex source: what the window's Sources page and GET /v1/plex/status show.
#include "keel/server/plex/status.hpp"

#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/requests.hpp"

namespace keel::server::plex {

// Works in two phases: one with_state call copies what the answer needs, then the saved server is
// checked, which can take a while. A server that does not answer is no error here; it only shows
// as reachable = false.
boost::asio::awaitable<PlexStatus> PlexHub::refresh_status() {
  const auto now = clock_->monotonic_ms();
  // Holds values, not references, so nothing here points into HubState while the awaits below let
  // other work change it. Of the token only its presence is kept.
  struct Copy {
    std::optional<PlexLinkCode> linking;
    std::vector<PlexServerChoice> servers;
    bool token = false;
    std::optional<std::string> account;
    std::optional<SavedServer> server;
    std::optional<std::string> message;
  };
  Copy copy = with_state([&](HubState& s) {
    Copy c;
    if (s.linking) {
      // Clamped before the unsigned cast, as a negative remainder would turn into a huge number.
      // The division rounds down: 90,500 ms left shows as 90 s, 900 ms as 0.
      const std::int64_t left_ms = s.linking->expires_at > now ? s.linking->expires_at - now : 0;
      c.linking = PlexLinkCode{s.linking->code, endpoints_.link_page,
                               static_cast<std::uint64_t>(left_ms / 1000)};
    }
    c.servers.reserve(s.servers.size());
    for (const auto& entry : s.servers) {
      c.servers.push_back({entry.machine_id, entry.name, entry.owned});
    }
    c.token = s.token.has_value();
    c.account = s.account;
    c.server = s.server;
    c.message = s.message;
    return c;
  });

  PlexStatus status;
  // Needs both halves: a token without a saved server is not linked yet. Reachability plays no
  // part, so a server that is down stays linked.
  status.linked = copy.token && copy.server.has_value();
  status.linking = std::move(copy.linking);
  status.account = std::move(copy.account);
  status.servers = std::move(copy.servers);
  status.message = std::move(copy.message);
  if (copy.server) {
    // Whatever answers at the saved address proves the machine id before any token goes
    // there; one that cannot counts as the server having left it.
    auto proven = co_await prove(*copy.server);
    bool reachable = proven.has_value();
    // Tried only after the first proof failed; its result alone then decides.
    if (!reachable) reachable = co_await find_again();
    // A message already in the state wins. This one goes into the answer and is not stored.
    if (!reachable && !status.message) {
      status.message = "Plex Media Server on " + copy.server->name + " did not answer.";
    }
    // The copy is moved from only here, since prove and the message above still read it.
    status.server = PlexServerView{std::move(copy.server->machine_id), std::move(copy.server->name),
                                   std::move(copy.server->version), reachable};
  }
  co_return status;
}

core::json::Value to_json(const PlexServerView& view) {
  core::json::Value o = core::json::Value::object();
  o["machine_id"] = view.machine_id;
  o["name"] = view.name;
  o["version"] = core::json::or_null(view.version);
  o["reachable"] = view.reachable;
  return o;
}

core::json::Value to_json(const PlexServerChoice& choice) {
  core::json::Value o = core::json::Value::object();
  o["machine_id"] = choice.machine_id;
  o["name"] = choice.name;
  o["owned"] = choice.owned;
  return o;
}

// The set of keys is fixed: an absent linking, account, server or message becomes null, and no
// servers gives an empty array.
core::json::Value to_json(const PlexStatus& status) {
  core::json::Value o = core::json::Value::object();
  o["linked"] = status.linked;
  o["linking"] = status.linking ? to_json(*status.linking) : core::json::Value(nullptr);
  o["account"] = core::json::or_null(status.account);
  o["server"] = status.server ? to_json(*status.server) : core::json::Value(nullptr);
  core::json::Value servers = core::json::Value::array();
  for (const auto& s : status.servers) servers.push_back(to_json(s));
  o["servers"] = std::move(servers);
  o["message"] = core::json::or_null(status.message);
  return o;
}

}  // namespace keel::server::plex
