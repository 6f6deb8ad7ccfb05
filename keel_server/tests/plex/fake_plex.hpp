#pragma once

// Fakes for the Plex client's loopback tests: Plex Media Servers that prove a machine id (or
// another one, or too slowly), and a hub wired to them with short limits and a manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/plex/hub.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::plex::testing {

namespace asio = boost::asio;
using keel::core::testing::run_co;
using server::testing::answer;
using server::testing::FakePeer;
using server::testing::PeerRequest;

inline std::string ok_json(std::string_view body) { return answer(200, "OK", body); }

inline std::string identity_body(std::string_view machine_id,
                                 std::optional<std::string_view> version) {
  std::string body = R"({"MediaContainer":{"machineIdentifier":")" + std::string(machine_id) + "\"";
  if (version) body += R"(,"version":")" + std::string(*version) + "\"";
  return body + "}}";
}

/// A Plex Media Server: "/identity" with its machine id (after `delay`), other paths through
/// `more` (404 without it).
inline FakePeer::Handler media_server(std::string machine_id,
                                      std::optional<std::string> version = "1.40.1",
                                      std::chrono::milliseconds delay = {},
                                      FakePeer::Handler more = nullptr) {
  return [=](const PeerRequest& r) -> std::optional<std::string> {
    if (r.target == "/identity") {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return ok_json(identity_body(machine_id, version));
    }
    if (more) return more(r);
    return answer(404, "Not Found", "");
  };
}

/// A port on 127.0.0.1 where nothing listens.
inline std::string closed_address() {
  std::uint16_t port = 0;
  {
    FakePeer gone([](const PeerRequest&) { return std::nullopt; });
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

inline asio::awaitable<void> advance_and_yield(std::shared_ptr<core::testing::ManualClock> clock,
                                               std::chrono::milliseconds d) {
  clock->advance(d);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

/// Hub seams for tests: the manual clock, a pause that only moves it, short probe limits,
/// and the Plex services at `account` (PINs, user) and `clients` (devices, Home users).
inline HubSeams test_seams(std::shared_ptr<core::testing::ManualClock> clock, std::string account,
                           std::string clients, std::string loopback) {
  HubSeams seams;
  seams.clock = clock;
  seams.endpoints.account = std::move(account);
  seams.endpoints.clients = std::move(clients);
  seams.endpoints.link_page = "https://link.example/pin";
  seams.endpoints.loopback = std::move(loopback);
  seams.timeouts.identity = std::chrono::milliseconds(300);
  seams.timeouts.pms = std::chrono::milliseconds(1000);
  seams.timeouts.account = std::chrono::milliseconds(1000);
  seams.sleep = [clock](std::chrono::milliseconds d) { return advance_and_yield(clock, d); };
  return seams;
}

}  // namespace keel::server::plex::testing
