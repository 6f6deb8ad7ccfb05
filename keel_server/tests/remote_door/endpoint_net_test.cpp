// The door task on 127.0.0.1: it binds the settings' port over UDP and reports its state,
// rebuilds on a port or remote-access change but not on other settings, applies relay lists
// to the running endpoint, retries when the port is taken, and ends with the stop signal.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "keel/core/clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/remote/door/endpoint.hpp"
#include "keel/transport/testing/quic_loop.hpp"

namespace keel::server::remote::door {
namespace {

namespace asio = boost::asio;
using SettingsPtr = std::shared_ptr<const core::Settings>;

// Free for UDP too, and outside the range the kernel hands out.
std::uint16_t free_udp_port() { return core::testing::free_port(); }

SettingsPtr settings_with(std::uint16_t port, bool outside, std::string name = "PC") {
  core::Settings s;
  s.network.port = port;
  s.network.remote_access = outside;
  s.network.device_name = std::move(name);
  return std::make_shared<const core::Settings>(std::move(s));
}

using core::testing::eventually;

struct DoorTask {
  explicit DoorTask(std::uint16_t port, std::chrono::nanoseconds retry = std::chrono::seconds(30))
      : settings(settings_with(port, false)), relays(std::make_shared<const Relays>()) {
    hub = RemoteHub::make(data.path(), core::SystemClock::make());
    DoorInputs in{hub, settings.subscribe(), relays.subscribe(), stop, {}, retry};
    in.ctx.hub = hub;
    in.ctx.bind = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    in.ctx.lobbies = LobbyPermits::make();
    in.ctx.home_test = [](const asio::ip::address&) { return true; };
    in.on_bound = [this](const std::shared_ptr<DoorEndpoint>& e) {
      std::lock_guard lock(mu);
      bound.push_back(e);
    };
    task = asio::co_spawn(asio::make_strand(loop.ex()), supervise(std::move(in)), asio::use_future);
  }
  ~DoorTask() {
    stop.stop();
    if (task.valid()) task.wait();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return bound.size();
  }
  std::shared_ptr<DoorEndpoint> last() {
    std::lock_guard lock(mu);
    return bound.empty() ? nullptr : bound.back();
  }

  core::testing::TempDir data{"keel-door-ep-"};
  transport::testing::QuicLoop loop{2};
  core::WatchSender<SettingsPtr> settings;
  core::WatchSender<RelaysPtr> relays;
  core::StopSignal stop;
  std::shared_ptr<RemoteHub> hub;
  std::mutex mu;
  std::vector<std::shared_ptr<DoorEndpoint>> bound;
  std::future<void> task;
};

TEST(DoorEndpointTask, BindsTheServersPortAndFollowsTheSettings) {
  const auto port = free_udp_port();
  DoorTask door(port);
  ASSERT_TRUE(eventually([&] { return door.count() == 1; }));
  auto first = door.last();
  EXPECT_EQ(first->quic()->local_endpoints().at(0).port(), port);
  EXPECT_EQ(first->quic()->local_endpoints().at(0).address(), asio::ip::address_v4::loopback());
  EXPECT_FALSE(first->standard_profile());
  EXPECT_EQ(door.hub->door_state(), DoorState::off());

  // Another setting: no rebuild.
  door.settings.send(settings_with(port, false, "Other name"));
  // Remote access on: a new endpoint with the standard profile, the state On.
  door.settings.send(settings_with(port, true));
  ASSERT_TRUE(eventually([&] { return door.count() == 2; }));
  EXPECT_TRUE(door.last()->standard_profile());
  EXPECT_TRUE(eventually([&] { return door.hub->door_state() == DoorState::on(); }));

  // A relay list applies to the running endpoint.
  door.relays.send(std::make_shared<const Relays>(
      Relays{Relay{"https://relay.invalid/{pc}", false, std::nullopt}}));
  ASSERT_TRUE(eventually([&] { return door.last()->relays().relays.size() == 1; }));
  EXPECT_EQ(door.count(), 2u);
  door.relays.send(std::make_shared<const Relays>());
  ASSERT_TRUE(eventually([&] { return door.last()->relays() == default_relay_map(); }));
  EXPECT_EQ(door.count(), 2u);

  // A new port: rebuilt there.
  const auto other = free_udp_port();
  door.settings.send(settings_with(other, true));
  ASSERT_TRUE(eventually([&] { return door.count() == 3; }));
  EXPECT_EQ(door.last()->quic()->local_endpoints().at(0).port(), other);

  door.stop.stop();
  door.task.wait();
  EXPECT_EQ(door.hub->door_state(), DoorState::off());
}

TEST(DoorEndpointTask, PortTakenFailsAndIsTriedAgain) {
  asio::io_context io;
  // Not a port the kernel hands out: once released, a client of another test could get it
  // before the door's next try.
  const auto port = free_udp_port();
  auto blocker = std::make_unique<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  DoorTask door(port, std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return door.hub->door_state().kind == DoorState::Kind::Failed; }));
  // The text carries its chain of causes, down to the system's error.
  EXPECT_EQ(door.hub->door_state().text,
            "could not bind the door endpoint: binding 127.0.0.1:" + std::to_string(port) +
                " failed: Address already in use (os error 98)");
  blocker.reset();
  ASSERT_TRUE(eventually([&] { return door.count() == 1; }));
  EXPECT_EQ(door.hub->door_state(), DoorState::off());
}

TEST(DoorEndpointTask, EndsWhenTheSettingsCanNoLongerBeWatched) {
  // Serving: the door closes its generation and reports Off, as on the stop signal.
  {
    const auto port = free_udp_port();
    DoorTask door(port);
    door.settings.send(settings_with(port, true));
    ASSERT_TRUE(eventually([&] { return door.hub->door_state() == DoorState::on(); }));
    door.settings.close();
    ASSERT_EQ(door.task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(door.hub->door_state(), DoorState::off());
    // The generation's endpoint was closed: its port is free again.
    asio::io_context io;
    asio::ip::udp::socket again(io);
    again.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    again.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Waiting after a failed start: the task ends and the state stays Failed.
  {
    asio::io_context io;
    asio::ip::udp::socket blocker(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    DoorTask door(blocker.local_endpoint().port());
    ASSERT_TRUE(eventually([&] { return door.hub->door_state().kind == DoorState::Kind::Failed; }));
    door.settings.close();
    ASSERT_EQ(door.task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(door.hub->door_state().kind, DoorState::Kind::Failed);
    EXPECT_EQ(door.count(), 0u);
  }
}

}  // namespace
}  // namespace keel::server::remote::door
