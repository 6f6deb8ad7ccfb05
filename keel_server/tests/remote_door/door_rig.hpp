#pragma once

// A real door on 127.0.0.1: a QUIC endpoint with the door's labels and settings, served by the
// door's accept loop with the real router over a temp library, a hub in a temp data folder, and
// door_client as the device.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/serving_rig.hpp"
#include "keel/core/clock.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/door/endpoint.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/door/tunnel.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/transport/quic/identity.hpp"
#include "keel/transport/testing/quic_loop.hpp"

namespace keel::server::remote::door::testing {

namespace quic = transport::quic;

/// A device: its seed (for door_client) and its key text (for the hub).
struct Device {
  std::array<std::uint8_t, 32> seed{};
  std::string seed_hex;
  std::string key;

  static Device make() {
    const auto secret = quic::SecretKey::generate();
    return Device{secret.seed(), quic::key_text(secret.seed()),
                  quic::key_text(secret.public_key())};
  }
};

struct DoorOptions {
  bool outside = false;
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  /// Wraps the real router (a test route beside it).
  std::function<transport::http::ServicePtr(transport::http::ServicePtr)> wrap;
  /// Answers the browser labels; none: they are released unanswered.
  std::shared_ptr<BrowserOffers> browsers;
  /// The address the door listens on (a namespace's own address); none: 127.0.0.1.
  std::optional<boost::asio::ip::address> bind;
};

class DoorRig {
 public:
  explicit DoorRig(DoorOptions options = {}) {
    hub = RemoteHub::make(data.path(), core::SystemClock::make());
    auto router = api::build_router(serving.server.state);
    if (options.wrap) router = options.wrap(router);
    DoorContext ctx;
    ctx.bind = {boost::asio::ip::udp::endpoint(
        options.bind.value_or(boost::asio::ip::address_v4::loopback()), 0)};
    auto bound = bind_endpoint(loop.ex(), *hub, ctx.bind);
    if (!bound) throw std::runtime_error(bound.error());
    endpoint = *bound;
    ctx.display_name = [] { return std::string("Test PC"); };
    ctx.hub = hub;
    ctx.router = router;
    ctx.registry = serving.server.registry;
    ctx.stop = stop;
    ctx.home_test = [this](const boost::asio::ip::address& a) {
      return at_home.load() && a.is_loopback();
    };
    ctx.header_timeout = options.header_timeout;
    ctx.outside = options.outside;
    ctx.lobbies = lobbies;
    ctx.browsers = options.browsers;
    served = boost::asio::co_spawn(boost::asio::make_strand(loop.ex()), serve(endpoint, ctx),
                                   boost::asio::use_future);
  }

  ~DoorRig() {
    stop.stop();
    served.wait();
  }

  /// door_client against the door as `device` with `label` and the extra arguments.
  core::testing::ToolResult client(const Device& device, const std::string& label,
                                   std::vector<std::string> extra = {}) const {
    return core::testing::run_tool(client_argv(device, label, std::move(extra)));
  }

  /// The command line of `client`, for a test that runs it elsewhere (in another namespace).
  std::vector<std::string> client_argv(const Device& device, const std::string& label,
                                       std::vector<std::string> extra = {}) const {
    const auto at = endpoint->local_endpoints()[0];
    const auto host =
        at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::vector<std::string> argv{KEEL_DOOR_CLIENT,
                                  "--connect",
                                  host + ":" + std::to_string(at.port()),
                                  "--key",
                                  quic::key_text(endpoint->id()),
                                  "--seed",
                                  device.seed_hex,
                                  "--alpn",
                                  label};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  /// Pairs `device` as a device at home would join.
  void pair(const Device& device, DeviceKind kind = DeviceKind::Headset) {
    auto joined = loop.run(hub->join(device.key, "Headset", kind));
    ASSERT_TRUE(joined);
  }

  core::testing::TempDir data{"keel-door-"};
  ::keel::server::testing::ServingRig serving;
  transport::testing::QuicLoop loop{2};
  std::shared_ptr<RemoteHub> hub;
  std::shared_ptr<quic::Endpoint> endpoint;
  core::StopSignal stop;
  /// The lobby's permits, as the door's connections share them.
  std::shared_ptr<LobbyPermits> lobbies = LobbyPermits::make();
  /// The home test accepts loopback addresses while this is set.
  std::atomic<bool> at_home{true};
  std::future<void> served;
};

}  // namespace keel::server::remote::door::testing
