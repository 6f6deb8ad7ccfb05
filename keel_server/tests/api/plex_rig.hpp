#pragma once

// The Plex API over real HTTP on 127.0.0.1: this server's listener with a Plex hub linked to
// a fake Plex Media Server and, when asked, to a fake upstream Jellyfin server.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/server/plex/hub.hpp"
#include "plex/fake_plex.hpp"
#include "support/fake_peer.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::testing {

/// The user id of the fake upstream link.
inline constexpr const char* kUpstreamUser = "u1";

class PlexRig {
 public:
  using Handler = FakePeer::Handler;

  PlexRig(Handler pms, Handler upstream)
      : pms_(plex::testing::media_server("m1", "1.0", {}, std::move(pms))),
        jellyfin_(std::move(upstream)),
        hub_(std::make_shared<plex::PlexHub>(
            std::nullopt, "Srv", "pc",
            plex::testing::test_seams(clock_, plex::testing::closed_address(),
                                      plex::testing::closed_address(),
                                      plex::testing::closed_address()))) {
    hub_->with_state([&](plex::HubState& s) {
      s.token = "acct";
      s.server = plex::SavedServer{"m1", "Den", pms_.base(), "pms-secret", {}};
    });
    server_.state->plex = hub_;
  }

  void link_upstream() {
    hub_->jellyfin()->store_link(
        {jellyfin_.base(), "jtok", kUpstreamUser, "Kim", "s", "Den", std::nullopt});
  }

  WireResponse call(std::string_view method, std::string_view path,
                    std::optional<std::string> body = std::nullopt,
                    std::string_view type = "application/json") {
    RawClient c(server_.port);
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (body) {
      if (!type.empty()) req += "Content-Type: " + std::string(type) + "\r\n";
      req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    req += "\r\n" + body.value_or("");
    c.send(req);
    return c.read_response();
  }

  /// "METHOD target" of every request a fake saw, "/identity" probes left out.
  static std::vector<std::string> seen(const FakePeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) {
      if (r.target != "/identity") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  FakePeer pms_;
  FakePeer jellyfin_;
  TestServer server_;
  std::shared_ptr<plex::PlexHub> hub_;
};

}  // namespace keel::server::testing
