#pragma once

// The Jellyfin-compatible API over loopback: the real listener and application
// (jellyfin::server_router), a Plex hub linked to a fake account service (Home users, the
// profile switch, resources) and a fake Plex Media Server, its plex.json in a temp folder.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "plex/fake_plex.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::jellyfin::testing {

using plex::testing::answer;
using plex::testing::ok_json;
using server::testing::FakePeer;
using server::testing::PeerRequest;
using server::testing::WireResponse;

/// One Home user of the fake account: its switch answers `switch_token` for `pin` (empty: no
/// PIN) and the resources of that token list this server with `server_token` (none: without).
struct FakeHomeUser {
  std::uint64_t id;
  std::string uuid;
  std::string title;
  std::optional<std::string> thumb;
  std::string pin;
  std::string switch_token;
  std::optional<std::string> server_token;
};

inline std::vector<FakeHomeUser> two_profiles() {
  return {{1, "uuid-anna", "Anna", std::nullopt, "", "anna-tok", "anna-srv"},
          {2, "uuid ben/2", "Ben", std::nullopt, "12 34", "ben-tok", "ben-srv"},
          {3, "uuid-cleo", "Cleo", std::nullopt, "", "cleo-tok", std::nullopt}};
}

/// The Plex account service (plex.tv and clients.plex.tv at one address).
class FakeAccount {
 public:
  explicit FakeAccount(std::vector<FakeHomeUser> users) : users_(std::move(users)) {}

  void set_users(std::vector<FakeHomeUser> users) {
    std::lock_guard lock(mu_);
    users_ = std::move(users);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string base() const { return peer_.base(); }

 private:
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  std::optional<std::string> handle(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target == "/api/v2/home/users") {
      if (r.header("x-plex-token") != "acct") return answer(401, "Unauthorized", "");
      std::string body = R"({"users":[)";
      for (std::size_t i = 0; i < users_.size(); ++i) {
        const auto& u = users_[i];
        if (i > 0) body += ",";
        body += R"({"id":)" + std::to_string(u.id) + R"(,"uuid":)" + quoted(u.uuid) +
                R"(,"title":)" + quoted(u.title) + R"(,"admin":)" + (i == 0 ? "true" : "false") +
                R"(,"protected":)" + (u.pin.empty() ? "false" : "true");
        if (u.thumb) body += R"(,"thumb":)" + quoted(*u.thumb);
        body += "}";
      }
      return ok_json(body + "]}");
    }
    if (r.method == "POST" && r.header("x-plex-token") == "acct") {
      for (const auto& u : users_) {
        const std::string path =
            "/api/v2/home/users/" + plex::map::percent_encode(u.uuid) + "/switch";
        const std::string with_pin =
            u.pin.empty() ? path : path + "?pin=" + plex::map::percent_encode(u.pin);
        if (r.target == with_pin) return ok_json(R"({"authToken":)" + quoted(u.switch_token) + "}");
        if (r.target.starts_with(path)) return answer(403, "Forbidden", "wrong pin");
      }
    }
    if (r.method == "GET" && r.target == "/api/v2/resources?includeHttps=1&includeRelay=0") {
      for (const auto& u : users_) {
        if (r.header("x-plex-token") != u.switch_token) continue;
        std::string body = R"([{"name":"Other","clientIdentifier":"m2","provides":"server",)"
                           R"("accessToken":"other-srv","connections":[]})";
        if (u.server_token) {
          body += R"(,{"name":"Den","clientIdentifier":"m1","provides":"server",)"
                  R"("accessToken":)" +
                  quoted(*u.server_token) + R"(,"connections":[]})";
        }
        return ok_json(body + "]");
      }
      return answer(401, "Unauthorized", "");
    }
    return answer(404, "Not Found", "");
  }

  std::mutex mu_;
  std::vector<FakeHomeUser> users_;
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

/// The server under test with its linked hub.
class JellyfinRig {
 public:
  explicit JellyfinRig(std::vector<FakeHomeUser> users = two_profiles(), plex::HubSeams extra = {})
      : account(std::move(users)) {
    auto seams = plex::testing::test_seams(clock, account.base(), account.base(),
                                           plex::testing::closed_address());
    seams.client = extra.client;
    hub = std::make_shared<plex::PlexHub>(dir / "plex.json", "Srv", "pc", seams);
    hub->with_state([&](plex::HubState& s) {
      s.token = "acct";
      s.account = "Den Account";
      s.server = plex::SavedServer{"m1", "Den", pms.base(), "pms-secret", {}};
    });
    server.state->server_id = "9f1e4c2a77b04d1e8a3b0c5d6e7f8091";
    server.state->machine_name = "Studio PC";
    server.state->plex = hub;
    server.state->clock = clock;
  }

  /// One exchange on a fresh connection.
  WireResponse request(std::string method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    server::testing::RawClient c(server.port);
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    text += "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    c.send(text);
    return c.read_response(method == "HEAD");
  }

  /// The MediaBrowser authorization header as the SDK sends it.
  static std::string auth(const std::string& token, const std::string& device = "tv1") {
    return "Authorization: MediaBrowser Client=\"Test%20App\", Device=\"TV\", DeviceId=\"" +
           device + "\", Version=\"1.0.0\"" + (token.empty() ? "" : ", Token=\"" + token + "\"");
  }

  std::map<std::string, plex::Profile> profiles() {
    return hub->with_state([](plex::HubState& s) { return s.profiles; });
  }

  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  core::testing::TempDir dir{"keel-jf-"};
  FakeAccount account;
  FakePeer pms{plex::testing::media_server("m1")};
  std::shared_ptr<plex::PlexHub> hub;
  server::testing::TestServer server{jellyfin::server_router};
};

}  // namespace keel::server::jellyfin::testing
