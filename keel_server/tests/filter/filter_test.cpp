/*
 * Checks who may talk to the server: the address, host, path and origin rules first as plain
 * functions, then the two service wrappers that apply them. Each wrapper stands in front of a
 * scripted inner service that counts its calls, so a test can tell a refusal from an answer by the
 * route. The wrappers learn about the peer from values placed in the request's extensions, either
 * a registered connection's context or a remote mark, and a test must insert these before the
 * call.
 */
#include "keel/server/filter.hpp"

#include <gtest/gtest.h>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/transport/testing/service_call.hpp"

namespace ip = boost::asio::ip;
namespace filter = keel::server::filter;
namespace http = keel::transport::http;
using keel::server::api::ApiState;
using keel::transport::ConnectionRegistry;
using keel::transport::testing::call;
using keel::transport::testing::request;
using keel::transport::testing::ScriptedService;

namespace {

TEST(LocalNetwork, AddressRanges) {
  for (const char* a :
       {"192.168.1.20", "10.1.2.3", "172.31.255.255", "172.16.0.0", "169.254.10.10", "127.0.0.1",
        "::1", "fd12:3456::1", "fc00::1", "fe80::1", "febf::1", "::ffff:192.168.1.20"}) {
    EXPECT_TRUE(filter::is_local_network_addr(ip::make_address(a))) << a;
  }
  for (const char* a : {"172.32.0.1", "172.15.255.255", "100.128.0.1", "100.100.1.1", "100.64.0.0",
                        "8.8.8.8", "2001:db8::1", "fec0::1", "::ffff:8.8.8.8", "0.0.0.0",
                        "255.255.255.255", "::", "224.0.0.251", "ff02::fb", "11.0.0.1"}) {
    EXPECT_FALSE(filter::is_local_network_addr(ip::make_address(a))) << a;
  }
}

TEST(LocalNetwork, LoopbackHostNames) {
  for (const char* h : {"localhost", "LOCALHOST:47800", "localhost.", "app.localhost:1",
                        "127.0.0.1", "127.0.0.1:47800", "127.9.8.7:80", "[::1]", "[::1]:47800"}) {
    EXPECT_TRUE(filter::is_loopback_host(h)) << h;
  }
  // Loopback text at the start of a longer name must not match, and "notlocalhost" lacks the dot
  // that would make it a name below localhost. An unclosed bracket or text after it is refused
  // too.
  for (const char* h :
       {"", "evil.example", "evil.example:47800", "localhost.evil.example", "127.0.0.1.nip.io",
        "192.168.1.2:47800", "[::2]:1", "[::1", "[::1]x", "notlocalhost", "0.0.0.0:47800"}) {
    EXPECT_FALSE(filter::is_loopback_host(h)) << h;
  }
}

TEST(LocalNetwork, HomeOnlyPathsWhateverTheirSpelling) {
  // "%256c" decodes to "%6c" and then to "l", so one round of decoding would miss the link path.
  // Case and doubled slashes are ignored as well. Under jellyfin-source only the status path
  // itself is exempt, so "STATUS/x" stays home-only.
  for (const char* p :
       {"/v1/plex/link", "/v1/plex/server", "/v1/plex/servers", "/v1/jellyfin-source/discover",
        "/v1/jellyfin-source/link", "/v1/plex/%6cink", "/v1/plex/%256cink", "/V1/Plex/LINK",
        "//v1//plex/link", "/v1/jellyfin-source/STATUS/x", "/v1/jellyfin-source/"}) {
    EXPECT_TRUE(filter::is_home_only_path(p)) << p;
  }
  // "%73tatus" decodes to "status", so the exemption is also tested on the decoded path.
  for (const char* p : {"/v1/plex/status", "/v1/jellyfin-source/status", "/v1/library", "/v1/plex",
                        "/v1/jellyfin-source/%73tatus"}) {
    EXPECT_FALSE(filter::is_home_only_path(p)) << p;
  }
}

TEST(SameOrigin, OwnLoopbackOrigins) {
  for (const char* o : {"http://127.0.0.1:47800", "http://localhost:47800", "http://[::1]:47800",
                        "HTTP://LocalHost:47800"}) {
    EXPECT_TRUE(filter::is_own_origin(o, 47800)) << o;
  }
  // An origin without a port means port 80 for http, so it matches only a server on 80; the list
  // below refuses the same text for 47800.
  EXPECT_TRUE(filter::is_own_origin("http://localhost", 80));
  for (const char* o :
       {"http://127.0.0.1:47801", "http://localhost:4780", "http://localhost:478000",
        "https://127.0.0.1:47800", "http://evil.example:47800", "http://127.0.0.2:47800",
        "http://localhost.evil.example:47800", "http://app.localhost:47800", "http://localhost",
        "http://localhost:", "http://[::1]", "http://127.0.0.1:47800/", "http://127.0.0.1:+47800",
        "null", "", "http://", "127.0.0.1:47800", "ws://localhost:47800"}) {
    EXPECT_FALSE(filter::is_own_origin(o, 47800)) << o;
  }
  // Port 0 never matches, even when both sides say 0.
  EXPECT_FALSE(filter::is_own_origin("http://localhost:0", 0));
}

TEST(SameOrigin, OtherSitesAreRefusedBeforeTheRoute) {
  auto registry =
      ConnectionRegistry::with_events(std::make_shared<keel::core::testing::ManualClock>(),
                                      std::make_shared<keel::core::testing::RecordingEventSink>());
  auto inner =
      std::make_shared<ScriptedService>([](http::Request&) { return http::Response::json("{}"); });
  auto svc = filter::same_origin_only(inner);
  // The second endpoint is the server's side of the connection; its port, 47800, is the one an
  // Origin has to name.
  auto guard = registry->register_tcp({ip::make_address("127.0.0.1"), 40000},
                                      {ip::make_address("127.0.0.1"), 47800});
  struct Case {
    std::vector<const char*> origins;
    bool connection;
    unsigned status;
  };
  // Without an Origin header the request passes, connection or not. With one, a missing connection
  // means 403, since the server's own port is then unknown. One foreign Origin among several is
  // enough to refuse.
  for (const Case& c :
       {Case{{}, true, 200}, Case{{}, false, 200}, Case{{"http://localhost:47800"}, true, 200},
        Case{{"http://localhost:47800"}, false, 403}, Case{{"http://evil.example"}, true, 403},
        Case{{"http://localhost:47800", "http://evil.example"}, true, 403}}) {
    auto req = request(http::Method::Post, "/v1/plex/link");
    if (c.connection) req.extensions.insert(guard.context());
    for (const char* o : c.origins) req.headers.add("Origin", o);
    const auto r = call(*svc, req);
    EXPECT_EQ(r.status, c.status) << c.origins.size() << c.connection;
    if (c.status == 403) {
      EXPECT_EQ(
          r.body.data(),
          R"({"error":{"code":"forbidden","message":"this server does not answer requests from other sites"}})");
    }
  }
  // Three of the six cases expect 200, so the inner service must have run exactly three times; the
  // refused ones stopped before it.
  EXPECT_EQ(inner->calls, 3);
}

// The predicate given to local_network_only knows a single path. Refusals of the plex and
// jellyfin-source paths in these tests therefore come from the filter's own list.
struct FilterTest : ::testing::Test {
  std::shared_ptr<ConnectionRegistry> registry =
      ConnectionRegistry::with_events(std::make_shared<keel::core::testing::ManualClock>(),
                                      std::make_shared<keel::core::testing::RecordingEventSink>());
  std::shared_ptr<ApiState> state = std::make_shared<ApiState>(ApiState{nullptr, registry});
  std::shared_ptr<ScriptedService> inner =
      std::make_shared<ScriptedService>([](http::Request&) { return http::Response::json("{}"); });
  // The route table says /v1/secret is home-only.
  http::ServicePtr svc = filter::local_network_only(
      state, [](std::string_view p) { return p == "/v1/secret"; }, inner);

  // Registers a fresh connection for each request and keeps its guard until the answer is back. A
  // null host sends no Host header.
  http::Response from_peer(const char* addr, const char* path = "/v1/library",
                           const char* host = nullptr) {
    auto guard = registry->register_tcp({ip::make_address(addr), 40000});
    auto req = request(http::Method::Get, path);
    req.extensions.insert(guard.context());
    if (host) req.headers.set("Host", host);
    return call(*svc, req);
  }
};

TEST_F(FilterTest, LocalPeersPassOthersAreRefusedAndCounted) {
  EXPECT_EQ(from_peer("192.168.1.20").status, 200u);
  EXPECT_EQ(from_peer("::ffff:10.0.0.1").status, 200u);
  EXPECT_EQ(registry->totals().refused.load(), 0u);
  for (const char* a : {"8.8.8.8", "::ffff:8.8.8.8", "2001:db8::1"}) {
    auto r = from_peer(a);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(
        r.body.data(),
        R"({"error":{"code":"forbidden","message":"this server only accepts connections from the local network"}})");
  }
  EXPECT_EQ(registry->totals().refused.load(), 3u);
  // A request that carries no connection context has no known peer; it is refused and counted like
  // a foreign address, taking the count from 3 to 4.
  auto bare = request(http::Method::Get, "/v1/library");
  EXPECT_EQ(call(*svc, bare).status, 403u);
  EXPECT_EQ(registry->totals().refused.load(), 4u);
  EXPECT_EQ(inner->calls, 2);
}

// A loopback address alone is not enough when a Host is sent: the name must be a loopback name
// too.
TEST_F(FilterTest, ForeignHostNamesAreRefusedOnTheLoopbackListener) {
  EXPECT_EQ(from_peer("127.0.0.1", "/v1/library", "localhost:47800").status, 200u);
  EXPECT_EQ(from_peer("127.0.0.1", "/v1/library", "127.0.0.1:47800").status, 200u);
  auto r = from_peer("127.0.0.1", "/v1/library", "rebound.example:47800");
  EXPECT_EQ(r.status, 403u);
  EXPECT_NE(r.body.data().find(R"("code":"forbidden")"), std::string::npos);
  // Every Host counts, not only the first.
  auto guard = registry->register_tcp({ip::make_address("127.0.0.1"), 40000});
  auto twice = request(http::Method::Get, "/v1/library");
  twice.extensions.insert(guard.context());
  twice.headers.add("Host", "127.0.0.1:47800");
  twice.headers.add("Host", "rebound.example:47800");
  EXPECT_EQ(call(*svc, twice).status, 403u);
  // The refused count covers peers turned away by address; a refusal over the Host name leaves it
  // at 0.
  EXPECT_EQ(registry->totals().refused.load(), 0u);
}

// Requests with a RemotePeer mark carry no connection here, yet ordinary paths answer 200, so the
// mark takes the place of the address check. What it does not open are the home-only paths.
TEST_F(FilterTest, RemoteDoorMarks) {
  auto away = [&](http::Method m, const char* path) {
    auto req = request(m, path);
    req.extensions.insert(filter::RemotePeer{"node"});
    return call(*svc, req);
  };
  // The first three paths are on the filter's own list; the last is home-only just through the
  // route table's predicate.
  for (auto [m, p] : {std::pair{http::Method::Post, "/v1/plex/link"},
                      std::pair{http::Method::Put, "/v1/plex/server"},
                      std::pair{http::Method::Get, "/v1/jellyfin-source/discover"},
                      std::pair{http::Method::Get, "/v1/secret"}}) {
    auto r = away(m, p);
    EXPECT_EQ(r.status, 403u) << p;
    EXPECT_EQ(r.body.data(),
              R"({"error":{"code":"forbidden","message":"That is only available at home."}})");
  }
  for (const char* p : {"/v1/jellyfin-source/status", "/v1/plex/status", "/v1/library"}) {
    EXPECT_EQ(away(http::Method::Get, p).status, 200u) << p;
  }
  for (const char* p : {"/v1/plex/link", "/v1/secret", "/v1/jellyfin-source/discover"}) {
    auto req = request(http::Method::Post, p);
    // With this mark beside RemotePeer the home-only rule is lifted for both sources of that rule.
    req.extensions.insert(filter::RemoteAtHome{});
    req.extensions.insert(filter::RemotePeer{"node"});
    EXPECT_EQ(call(*svc, req).status, 200u) << p;
  }
  EXPECT_EQ(registry->totals().refused.load(), 0u);
}

}  // namespace
