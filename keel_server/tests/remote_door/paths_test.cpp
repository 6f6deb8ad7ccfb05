// The door's policy: transport settings, the home test shared with the filter, path kinds, the
// transport log, usage counting, the home check with its closes, the request marks and the lobby
// permits.

#include "keel/server/remote/door/paths.hpp"

#include <gtest/gtest.h>

#include "keel/core/clock.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/filter.hpp"
#include "keel/server/remote/door/extensions.hpp"
#include "keel/transport/testing/service_call.hpp"

namespace keel::server::remote::door {
namespace {

namespace ip = boost::asio::ip;
using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

// make_address throws on malformed text, so a mistyped address fails the test and does not become
// some other endpoint.
udp::endpoint at(const char* addr, unsigned short port = 4000) {
  return {ip::make_address(addr), port};
}

// A link without a network: a test writes the paths and counters the door code will read, then
// looks at `closed` for the code and reason the door chose.
class ScriptedLink final : public DoorLink {
 public:
  PathsView view;
  transport::quic::ConnectionStats counters;
  std::optional<std::pair<std::uint64_t, std::string>> closed;

  PathsView paths() const override { return view; }
  transport::quic::ConnectionStats stats() const override { return counters; }
  void close(std::uint64_t code, std::string_view reason) override {
    // Keeps the first close only, so a later call cannot hide the reason that ended the link.
    if (!closed) closed.emplace(code, std::string(reason));
  }

  // Builds a link with one path and selects it. The two ids must agree: a path that is present but
  // not selected reads as "connecting".
  static ScriptedLink on(std::variant<udp::endpoint, RelayAddress> remote) {
    ScriptedLink l;
    l.view.paths.push_back(DoorPath{.id = 7, .remote = std::move(remote)});
    l.view.selected = 7;
    return l;
  }
};

// The server's home test, the filter's.
const HomeTest kHome = filter::is_local_network_addr;

TEST(DoorTransport, SettingsAndTheControllerAsked) {
  const auto t = transport_for(std::nullopt);
  EXPECT_EQ(t.settings.keep_alive, 5s);
  EXPECT_EQ(t.settings.idle_timeout, 30s);
  EXPECT_EQ(t.settings.max_stream_window, 2'097'152u);
  EXPECT_EQ(t.settings.max_connection_window, 8'388'608u);
  EXPECT_EQ(t.settings.send_window, 16'777'216u);
  EXPECT_EQ(t.settings.max_bidi_streams, 100u);
  // Only the exact text "gcc" picks Gcc. Other letter case, a trailing space, an empty string and
  // another controller's name all fall back to Bbr3.
  for (const char* cc : {"GCC", "gcc ", "", "bbr"}) {
    EXPECT_EQ(transport_for(std::string_view(cc)).asked, DoorCongestion::Bbr3) << cc;
  }
  EXPECT_EQ(transport_for("gcc").asked, DoorCongestion::Gcc);
}

// One home test for the door and the HTTP filter: a device the door calls local is a client the
// filter lets in, and the other way round.
TEST(DoorHome, TheHomeTableHoldsForTheDoorAndTheFilterAlike) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"192.168.1.20", true},
      {"::ffff:192.168.1.20", true},
      {"10.77.0.2", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"169.254.10.10", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"fd12:3456::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"::ffff:10.0.0.1", true},
      // Carrier-grade NAT shares these with strangers.
      {"100.64.0.1", false},
      {"100.100.9.9", false},
      {"::ffff:100.64.0.1", false},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"11.0.0.1", false},
      {"203.0.113.9", false},
      {"8.8.8.8", false},
      {"::ffff:8.8.8.8", false},
      // A global IPv6 address, on this PC's /64 or not.
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::", false},
      {"224.0.0.251", false},
      {"ff02::fb", false},
  };
  auto registry = transport::ConnectionRegistry::with_events(
      core::SystemClock::make(), std::make_shared<core::testing::RecordingEventSink>());
  // The inner service answers every request with success, so a 403 below can only come from the
  // filter.
  auto inner = std::make_shared<transport::testing::ScriptedService>(
      [](transport::http::Request&) { return transport::http::Response::json("{}"); });
  const auto http_filter = filter::local_network_only(nullptr, {}, inner);
  for (const auto& [text, home] : cases) {
    const auto addr = ip::make_address(text);
    EXPECT_EQ(filter::is_local_network_addr(addr), home) << text;
    // The door: the kind of a direct path there, a join's home check.
    ScriptedLink link = ScriptedLink::on(udp::endpoint(addr, 4000));
    EXPECT_EQ(path_name(link, kHome), home ? "local" : "direct") << text;
    EXPECT_EQ(on_local_path(link, kHome), home) << text;
    DoorContext ctx;
    ctx.home_test = kHome;
    // A new state for each address, because update_home_or_close remembers where a device was and
    // one row would otherwise affect the next. The default state does not serve devices outside,
    // so an address that is not home is closed and not reported as Away.
    HomeState state;
    EXPECT_EQ(update_home_or_close(state, link, ctx, "d"),
              home ? HomeVerdict::Home : HomeVerdict::Closed)
        << text;
    // The filter: a client connection from there.
    auto guard = registry->register_tcp({addr, 40000});
    auto req = transport::testing::request(transport::http::Method::Get, "/v1/library");
    // The same Host for every row, so the connection's address is the only thing that differs
    // between an allowed and a refused request.
    req.headers.add("Host", "127.0.0.1:47800");
    req.extensions.insert(guard.context());
    EXPECT_EQ(transport::testing::call(*http_filter, req).status, home ? 200u : 403u) << text;
  }
}

TEST(DoorPaths, KindsPeersAndDescriptions) {
  // `remote` is the selected path's far end, or nullopt for a link with no paths. `peer` is what
  // peer_of must give: an address only for a direct path that is not loopback.
  struct Case {
    std::optional<std::variant<udp::endpoint, RelayAddress>> remote;
    std::string_view kind;
    std::optional<udp::endpoint> peer;
  };
  const std::vector<Case> cases{
      {std::nullopt, "connecting", std::nullopt},
      {RelayAddress{"https://relay.example"}, "relayed", std::nullopt},
      {at("192.168.1.20"), "local", at("192.168.1.20")},
      {at("203.0.113.9", 5555), "direct", at("203.0.113.9", 5555)},
      // Loopback is home, but never registered with an address.
      {at("127.0.0.1"), "local", std::nullopt},
      {at("::1"), "local", std::nullopt},
      {at("::ffff:127.0.0.5"), "local", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedLink link = c.remote ? ScriptedLink::on(*c.remote) : ScriptedLink{};
    EXPECT_EQ(path_name(link, kHome), c.kind);
    EXPECT_EQ(peer_of(link), c.peer) << c.kind;
  }
  ScriptedLink none;
  none.view.paths.push_back(DoorPath{.id = 1, .remote = at("192.168.1.20")});
  EXPECT_EQ(path_name(none, kHome), "connecting");  // paths, but none selected

  ScriptedLink two = ScriptedLink::on(RelayAddress{"https://relay.example"});
  // Added without being selected, so only the relay path gets the star. Figures are cut and not
  // rounded: 12'345'678 ns prints as 12ms and 25'900'000 bit/s as 25Mbit. An IPv6 address is put
  // in brackets to keep its colons apart from the port.
  two.view.paths.push_back(DoorPath{.id = 9,
                                    .remote = at("::1", 443),
                                    .rtt = 12'345'678ns,
                                    .cwnd = 14'000,
                                    .estimate_bps = 25'900'000,
                                    .timestamps = 3,
                                    .lost = 2,
                                    .sent = 90});
  EXPECT_EQ(describe_paths(two),
            "*https://relay.example rtt=0ms cwnd=0 estimate=0Mbit timestamps=0 lost=0/0, "
            "[::1]:443 rtt=12ms cwnd=14000 estimate=25Mbit timestamps=3 lost=2/90");
  EXPECT_EQ(describe_paths(ScriptedLink{}), "none");
}

TEST(DoorPaths, TransportLogChecksEverySecondTickFrom64KiB) {
  ScriptedLink link = ScriptedLink::on(at("192.168.1.20"));
  TransportLog log;
  link.counters.udp_bytes_sent = 60'000;
  EXPECT_FALSE(log.tick(link, "d"));  // first tick: no check
  EXPECT_FALSE(log.tick(link, "d"));  // 60,000 sent: below 64 KiB
  // The second tick compared 60'000 with 0, found less than 65'536 and wrote no line, yet still
  // moved the mark. The next check therefore counts from 60'000: 130'000 - 60'000 = 70'000, which
  // is enough.
  EXPECT_EQ(log.sent, 60'000u);
  link.counters.udp_bytes_sent = 130'000;
  EXPECT_FALSE(log.tick(link, "d"));
  EXPECT_TRUE(log.tick(link, "d"));  // 70,000 more
  EXPECT_EQ(log.sent, 130'000u);
  // The tick count starts again after each check, which keeps the checks on every second tick.
  EXPECT_EQ(log.ticks, 0u);
}

// ngtcp2 0.12 keeps no loss or congestion counts: the line names only what the transport keeps.
TEST(DoorPaths, TransportLogLeavesOutCountersTheTransportDoesNotKeep) {
  // Created before the ticks so that the line they write is captured.
  core::testing::CapturedLog captured;
  ScriptedLink link = ScriptedLink::on(at("192.168.1.20"));
  TransportLog log;
  link.counters.udp_bytes_sent = 100'000;
  // A small value that is easy to spot, to show that a counter the transport does keep reaches the
  // line.
  link.counters.max_data_received = 4;
  EXPECT_FALSE(log.tick(link, "d"));
  EXPECT_TRUE(log.tick(link, "d"));
  const auto text = captured.text();
  EXPECT_NE(text.find("door transport device=d sent=100000 max_data=4 paths="), std::string::npos)
      << text;
  // The path list after "paths=" has its own loss figures from the path's own records.
  const auto counters = text.substr(0, text.find(" paths="));
  EXPECT_EQ(counters.find("lost="), std::string::npos) << text;
  EXPECT_EQ(counters.find("congestion="), std::string::npos) << text;
}

TEST(DoorPaths, CarriedCountsMovedBytesUnderTheLastPathKind) {
  auto hub = RemoteHub::make(std::nullopt, core::SystemClock::make());
  Carried carried;
  // The counter is shared: the test adds bytes to it as a connection would, and Carried works out
  // what moved since its last look.
  carried.counters = std::make_shared<transport::ByteCounter>();
  const auto t0 = std::chrono::steady_clock::now();
  // Sets the start of the first interval, so the durations below follow from the given times and
  // not from the real clock.
  carried.last = t0;
  carried.count(*hub, "connecting", t0 + 1s);  // nothing moved: nothing counted
  // A day entry may be missing or present with nothing in it; both mean that nothing was counted.
  EXPECT_TRUE(hub->usage().days().empty() || hub->usage().days().begin()->second == DayUsage{});
  carried.counters->add_sent(3'000);
  carried.counters->add_received(72);
  carried.count(*hub, "direct", t0 + 3s);
  carried.counters->add_sent(1'000);
  // With "connecting" there is no kind to count under, so these bytes and this second go to the
  // last known one.
  carried.count(*hub, "connecting", t0 + 4s);  // keeps counting under "direct"
  carried.count(*hub, "relayed", t0 + 9s);     // idle time is never counted
  const auto days = hub->usage().days();
  ASSERT_EQ(days.size(), 1u);
  // The first number is milliseconds: 2'000 from t0 + 1s to t0 + 3s, then 1'000 to t0 + 4s. The
  // first second is missing because the idle call still moved `last` forward. The bytes are 3'000
  // + 72 + 1'000 = 4'072.
  EXPECT_EQ(days.begin()->second.direct, (PathUsage{3'000, 4'072}));
  EXPECT_EQ(days.begin()->second.relayed, PathUsage{});
  // The kind is taken over even though nothing moved, so later bytes would count as relayed.
  EXPECT_EQ(carried.path, "relayed");
}

TEST(DoorHome, UpdateHomeOrCloseKeepsMovesClosesAndRefuses) {
  using Instant = HomeState::Instant;
  const Instant t0 = std::chrono::steady_clock::now();
  DoorContext ctx;
  ctx.home_test = kHome;
  // One look at the link: its selected path at that moment (nullopt for none), the time since the
  // start of the case, and the verdict expected then.
  struct Step {
    std::optional<std::variant<udp::endpoint, RelayAddress>> remote;
    std::chrono::milliseconds at;
    HomeVerdict verdict;
  };
  struct Case {
    std::string name;
    bool outside;
    DeviceKind kind;
    std::vector<Step> steps;
    // The code and reason the link must have been closed with, or nullopt if it must still be
    // open.
    std::optional<std::pair<std::uint64_t, std::string>> closed;
  };
  const RelayAddress relay{"https://relay.example"};
  // The steps sit on both sides of each limit. The headset leaves home at 1'000 ms: at 20'999 ms
  // it is 19'999 ms into the relay and still Home, at 21'000 ms it is 20'000 ms in and Away. The
  // TV is Home at 7'999 ms into the relay and closed at 8'000 ms. A TV that was never at home has
  // no such limit and stays Away.
  const std::vector<Case> cases{
      {"headset home then relayed stays home for 19 s",
       true,
       DeviceKind::Headset,
       {{at("192.168.1.20"), 0ms, HomeVerdict::Home},
        {relay, 1'000ms, HomeVerdict::Home},
        {relay, 20'999ms, HomeVerdict::Home},
        {relay, 21'000ms, HomeVerdict::Away},
        {relay, 90'000ms, HomeVerdict::Away}},
       std::nullopt},
      {"home TV stuck on a relay is closed after 8 s",
       true,
       DeviceKind::Tv,
       {{at("192.168.1.20"), 0ms, HomeVerdict::Home},
        {relay, 1'000ms, HomeVerdict::Home},
        {relay, 8'999ms, HomeVerdict::Home},
        {relay, 9'000ms, HomeVerdict::Closed}},
       std::pair<std::uint64_t, std::string>{452, "reconnect on local network"}},
      {"TV never at home on a relay is served away",
       true,
       DeviceKind::Tv,
       {{relay, 0ms, HomeVerdict::Away}, {relay, 60'000ms, HomeVerdict::Away}},
       std::nullopt},
      {"no path keeps where the device was",
       true,
       DeviceKind::Headset,
       {{at("192.168.1.20"), 0ms, HomeVerdict::Home}, {std::nullopt, 1'000ms, HomeVerdict::Home}},
       std::nullopt},
      {"inside only: a relay closes with only at home",
       false,
       DeviceKind::Headset,
       {{at("192.168.1.20"), 0ms, HomeVerdict::Home}, {relay, 1'000ms, HomeVerdict::Closed}},
       std::pair<std::uint64_t, std::string>{451, "only at home"}},
      {"inside only: a public IPv6 address closes",
       false,
       DeviceKind::Tv,
       {{at("2001:db8::7"), 0ms, HomeVerdict::Closed}},
       std::pair<std::uint64_t, std::string>{451, "only at home"}},
      {"outside: a public address is served away",
       true,
       DeviceKind::Headset,
       {{at("203.0.113.9"), 0ms, HomeVerdict::Away}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // One state for all steps of a case, since the verdicts depend on what earlier steps left in
    // it.
    HomeState state{std::nullopt, false, false, c.outside, c.kind};
    ScriptedLink link;
    for (const auto& s : c.steps) {
      // The link is rebuilt for each step, which also clears `closed`. The check after the loop
      // therefore sees the close of the last step only, and the verdicts cover the earlier ones.
      link = s.remote ? ScriptedLink::on(*s.remote) : ScriptedLink{};
      EXPECT_EQ(update_home_or_close(state, link, ctx, "d", t0 + s.at), s.verdict)
          << c.name << " at " << s.at.count();
    }
    EXPECT_EQ(link.closed, c.closed) << c.name;
  }
}

TEST(DoorMarks, EveryRequestBearsTheKeyAndExactlyOnePlace) {
  // Nothing is measured here; the meter only has to be the same object when it is read back from
  // the request.
  auto meter = LinkMeter::make([] { return std::uint64_t{0}; }, boost::asio::system_executor());
  transport::http::Request req;
  req.extensions.insert(LocalDevice{});  // a stale mark is replaced
  mark_request(req, DeviceMark{"key", RemoteDevice{"key", "Vision", meter}});
  ASSERT_NE(req.extensions.get<DeviceKey>(), nullptr);
  EXPECT_EQ(req.extensions.get<DeviceKey>()->text, "key");
  EXPECT_EQ(req.extensions.get<LocalDevice>(), nullptr);
  ASSERT_NE(req.extensions.get<RemoteDevice>(), nullptr);
  EXPECT_EQ(req.extensions.get<RemoteDevice>()->name, "Vision");
  ASSERT_NE(req.extensions.get<filter::RemotePeer>(), nullptr);
  ASSERT_NE(req.extensions.get<api::enhanced::RemoteLink>(), nullptr);
  EXPECT_EQ(req.extensions.get<api::enhanced::RemoteLink>()->meter, meter);

  // Marks the same request again, now as a device at home. The marks for being away must be
  // removed and not just left beside LocalDevice, or the request would claim both places.
  mark_request(req, DeviceMark{"key", std::nullopt});
  EXPECT_NE(req.extensions.get<LocalDevice>(), nullptr);
  EXPECT_EQ(req.extensions.get<RemoteDevice>(), nullptr);
  EXPECT_EQ(req.extensions.get<filter::RemotePeer>(), nullptr);
  EXPECT_EQ(req.extensions.get<api::enhanced::RemoteLink>(), nullptr);
}

TEST(DoorLobbies, FourPermitsTakenWithoutWaitingAndGivenBack) {
  auto lobbies = LobbyPermits::make();
  std::vector<LobbyPermits::Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = lobbies->try_take();
    ASSERT_TRUE(p);
    // The permit is moved into the list because it is held only as long as the object lives; left
    // in `p`, it would go back at the end of each round.
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(lobbies->try_take());
  // Destroying the permit is what gives it back.
  held.pop_back();
  EXPECT_EQ(lobbies->available(), 1u);
  // The permit taken here is a temporary and goes back at the end of the statement.
  EXPECT_TRUE(lobbies->try_take());
}

}  // namespace
}  // namespace keel::server::remote::door
