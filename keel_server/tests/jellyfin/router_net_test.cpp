/*
 * Sends raw HTTP requests to a running server and compares status, headers and body with what
 * Jellyfin apps rely on: fixed answers, matching of paths, refusals and the server's description
 * of itself. Most tests start their own JellyfinRig and go through the listener and the router.
 * Two call a function directly instead, to feed it input without a server in between. Bodies are
 * often compared as whole strings, so even a change in the order of JSON keys fails a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/jellyfin/client_settings.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/system.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::JellyfinRig;

TEST(JellyfinRouter, FixedAnswersOfTheTable) {
  JellyfinRig rig;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // The ids in these paths name nothing, since the answers don't depend on them. The last row
  // shows that a trailing slash makes a different path: /System/Info is answered, /System/Info/ is
  // not.
  const std::vector<Case> cases{
      {"GET", "/System/Ping", 200, "Jellyfin Server"},
      {"POST", "/System/Ping", 200, "Jellyfin Server"},
      {"GET", "/Branding/Configuration", 200,
       R"({"CustomCss":"","LoginDisclaimer":"","SplashscreenEnabled":false})"},
      {"GET", "/QuickConnect/Enabled", 200, "false"},
      {"GET", "/Sessions", 200, "[]"},
      {"GET", "/Items/abc/LocalTrailers", 200, "[]"},
      {"GET", "/Users/x/Items/abc/SpecialFeatures", 200, "[]"},
      {"GET", "/Items/abc/Intros", 200, R"({"Items":[],"StartIndex":0,"TotalRecordCount":0})"},
      {"GET", "/Shows/Upcoming", 200, R"({"Items":[],"StartIndex":0,"TotalRecordCount":0})"},
      {"POST", "/Sessions/Capabilities/Full", 204, ""},
      {"POST", "/ClientLog/Document", 204, ""},
      {"DELETE", "/Videos/ActiveEncodings?deviceId=a&playSessionId=b", 204, ""},
      {"GET", "/System/Info/", 404,
       R"({"error":{"code":"not_found","message":"no such endpoint"}})"},
  };
  for (const auto& c : cases) {
    const auto res = rig.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST(JellyfinRouter, LiteralsMatchInAnyLetterCase) {
  JellyfinRig rig;
  const auto pub = rig.request("GET", "/System/Info/Public");
  ASSERT_EQ(pub.status, 200);
  // The last path has no "public" segment and still gives the same body, as both routes tell the
  // same.
  for (const std::string path : {"/system/info/public", "/SYSTEM/INFO/PUBLIC", "/system/info"}) {
    const auto res = rig.request("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, pub.body) << path;
  }
  EXPECT_EQ(rig.request("GET", "/users/public").body, rig.request("GET", "/Users/Public").body);
  // A literal still wins over a parameter: no user is called "authenticatebyname".
  const auto get = rig.request("GET", "/users/authenticatebyname");
  // A 405 shows that the path matched the sign-in route, which takes only POST; had it matched the
  // {user} parameter, the GET would not be refused with this Allow header.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST");
  const auto sign_in =
      rig.request("POST", "/Users/authenticatebyname", {"Content-Type: application/json"},
                  R"({"Username":"Anna","Pw":""})");
  EXPECT_EQ(sign_in.status, 200) << sign_in.body;
  EXPECT_NE(sign_in.body.find("\"AccessToken\""), std::string::npos) << sign_in.body;
  // The /v1 routes keep their one spelling.
  EXPECT_EQ(rig.request("GET", "/V1/hello").status, 404);
  // The same path in its proper spelling is answered, so the 404 above is due to the capital
  // letter alone.
  EXPECT_EQ(rig.request("GET", "/v1/hello").status, 200);
}

TEST(JellyfinRouter, WrongMethodsAnswer405AsJson) {
  JellyfinRig rig;
  struct Case {
    std::string method;
    std::string target;
    // The exact Allow header. A route that takes GET lists HEAD as well.
    std::string allow;
  };
  // The literal segment wins over {user}, whatever the method.
  const std::vector<Case> cases{{"GET", "/Users/AuthenticateByName", "POST"},
                                {"POST", "/Users/u/Items/i/UserData", "GET,HEAD"},
                                {"PUT", "/System/Info/Public", "GET,HEAD"}};
  for (const auto& c : cases) {
    const auto res = rig.request(c.method, c.target);
    EXPECT_EQ(res.status, 405) << c.target;
    EXPECT_EQ(res.header("allow"), c.allow) << c.target;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.target;
  }
}

// Covers errors raised before a handler's own logic: a body that is too long, a broken query,
// broken JSON and a missing content type. All have to arrive as a JSON error object.
TEST(JellyfinRouter, RefusalsOfTheRouterAndTheReadersAreJsonOnEveryRoute) {
  JellyfinRig rig;
  const std::string auth = JellyfinRig::auth("");
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    /// A Content-Length above the route's limit, sent without the body.
    std::size_t declared = 0;
    int status;
    // Only the start of the expected message, since the rest may hold details; empty for HEAD,
    // where there is no body to read.
    std::string message;
  };
  // "%zz" has no hex digits after the percent sign, so reading the query fails.
  const std::string download = "/Items/" + dto::item_id("101") + "/Download?Container=%zz";
  const std::string settings = "/Radazar/Settings/Profile/tv";
  // One byte above each limit, the smallest length that must be refused. The settings route has a
  // limit of its own.
  const std::size_t over = kBodyLimit + 1;
  const std::size_t settings_over = settings_sync::kSettingsBodyLimit + 1;
  const std::string bad_query = "Failed to deserialize query string: invalid percent-encoding";
  const std::vector<Case> cases{
      {"POST", "/Users/AuthenticateByName", {json}, "", over, 413, "length limit exceeded"},
      {"GET", download, {}, "", 0, 400, bad_query},
      {"HEAD", download, {}, "", 0, 400, ""},
      {"POST", settings, {auth, json}, "", settings_over, 413, "length limit exceeded"},
      {"POST", settings, {auth, json}, "{oops", 0, 400, "Failed to parse the request body"},
      {"POST", settings, {auth}, "{}", 0, 415, "Expected request with `Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    server::testing::WireResponse res;
    // Only the head is sent, so an answer can come only from the declared length; a server that
    // waited for the body would never give one.
    if (c.declared != 0) {
      server::testing::RawClient client(rig.server.port);
      std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (const auto& h : c.headers) text += h + "\r\n";
      client.send(text + "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n");
      res = client.read_response();
    } else {
      res = rig.request(c.method, c.target, c.headers, c.body);
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // An answer to HEAD carries no body, but its status and content type were checked above.
    if (c.method == "HEAD") continue;
    const auto body = core::json::Value::parse(res.body, nullptr, false);
    // Stops here if the body is no JSON object, because the lookup below needs one.
    ASSERT_TRUE(body.is_object()) << res.body;
    const auto message = body.at("error").value("message", std::string());
    EXPECT_TRUE(message.starts_with(c.message)) << res.body;
  }
  // A refused sign-in stays the bare 401 that apps expect.
  const auto refused =
      rig.request("POST", "/Users/AuthenticateByName", {json}, R"({"Username":"Nobody","Pw":"1"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_NE(refused.header("content-type"), "application/json");
}

TEST(JellyfinRouter, ServerInformation) {
  JellyfinRig rig;
  const auto pub = rig.request("GET", "/System/Info/Public");
  ASSERT_EQ(pub.status, 200);
  EXPECT_EQ(pub.header("content-type"), "application/json");
  const std::string host = "127.0.0.1:" + std::to_string(rig.server.port);
  const std::string id = dto::server_id("9f1e4c2a77b04d1e8a3b0c5d6e7f8091");
  // The port differs from run to run, so the expected address is built from the rig's. The id is
  // not the raw server id but what dto::server_id makes of it.
  EXPECT_EQ(pub.body, R"({"Id":")" + id + R"(","LocalAddress":"http://)" + host +
                          R"(","OperatingSystem":"macos","ProductName":"Jellyfin Server",)"
                          R"("ServerName":"Studio PC","StartupWizardCompleted":true,)"
                          R"("Version":"10.11.0"})");
  EXPECT_EQ(rig.request("GET", "/System/Info").body, pub.body);

  const auto head = rig.request("HEAD", "/System/Info/Public");
  EXPECT_EQ(head.status, 200);
  // HEAD states the length that GET would send, although no body follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(pub.body.size()));
  EXPECT_TRUE(head.body.empty());
}

// The address is the Host the request came with, whatever name or address it holds (the
// remote door's requests name the PC as the device reached it; the listener's filter refuses
// the Hosts it must not serve before any route); a Host that is no visible text falls back to
// the loopback address.
TEST(JellyfinRouter, LocalAddressRepeatsTheHostTheRequestCameWith) {
  // Calls system_info directly, because the listener would turn away some of these Hosts before
  // the route ran.
  api::ApiState state;
  state.server_id = "0123456789abcdef";
  state.machine_name = "PC";
  struct Case {
    std::optional<std::string> host;
    std::string address;
  };
  // The port is kept when the Host names one and none is added when it doesn't. The control
  // character in the sixth row and the bytes above ASCII in the seventh make the whole Host
  // unusable, so its port is dropped too.
  const std::vector<Case> cases{{"localhost:8096", "http://localhost:8096"},
                                {"[::1]:8096", "http://[::1]:8096"},
                                {"127.0.0.1", "http://127.0.0.1"},
                                {"192.168.1.20:47800", "http://192.168.1.20:47800"},
                                {"studio-pc.home.arpa:47800", "http://studio-pc.home.arpa:47800"},
                                {"127.0.0.1:80\x01", "http://127.0.0.1"},
                                {"caf\xc3\xa9:80", "http://127.0.0.1"},
                                {std::nullopt, "http://127.0.0.1"}};
  for (const auto& c : cases) {
    transport::http::Request req;
    req.target = "/System/Info/Public";
    // The last row sends no Host header at all, which is not the same as an empty one.
    if (c.host) req.headers.add("Host", *c.host);
    auto res = core::testing::run_co(system_info(state, req));
    const auto record = nlohmann::json::parse(res.body.data());
    EXPECT_EQ(record["LocalAddress"], c.address) << c.host.value_or("(none)");
  }
}

TEST(JellyfinRouter, AnotherSitesPageIsRefused) {
  JellyfinRig rig;
  const auto res = rig.request("GET", "/System/Info/Public", {"Origin: http://evil.example"});
  EXPECT_EQ(res.status, 403);
  // The server's own origin has to match including the port, so it is built from the port the rig
  // got.
  const auto own = rig.request("GET", "/System/Info/Public",
                               {"Origin: http://127.0.0.1:" + std::to_string(rig.server.port)});
  EXPECT_EQ(own.status, 200);
}

TEST(JellyfinRouter, UnknownRoutesAreNotedOnce) {
  JellyfinRig rig;
  // Captures what is logged from here on, so the requests have to come after it.
  core::testing::CapturedLog log;
  EXPECT_EQ(rig.request("GET", "/Foo/Bar?x=1").status, 404);
  EXPECT_EQ(rig.request("GET", "/v1/nothing").status, 404);
  // Asked for three times, yet no line is expected for it: an app that keeps trying the socket
  // doesn't fill the log.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.request("GET", "/socket?api_key=k").status, 404);
  EXPECT_EQ(rig.request("DELETE", "/Nope").status, 404);
  std::vector<std::string> noted;
  // Other parts of the server log as well, so only the router's own lines are picked out.
  for (const auto& line : log.lines()) {
    if (line.find("jellyfin route not answered") != std::string::npos) noted.push_back(line);
  }
  // The path is noted without its query: "/Foo/Bar?x=1" appears as /Foo/Bar. The /v1 path gets no
  // line of this kind.
  EXPECT_EQ(noted, (std::vector<std::string>{
                       "info jellyfin route not answered method=GET path=/Foo/Bar",
                       "info jellyfin route not answered method=DELETE path=/Nope"}));
}

// A path is noted only if it starts with a slash and is not under /v1/. The bare "/" meets both
// conditions, so it is the one line left.
TEST(JellyfinRouter, NoteUnknownSkipsWhatIsNotAJellyfinPath) {
  core::testing::CapturedLog log;
  note_unknown("GET", "");
  note_unknown("GET", "Foo");
  note_unknown("GET", "/v1/x");
  note_unknown("POST", "/");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info jellyfin route not answered method=POST path=/"}));
}

TEST(JellyfinRouter, LargeBodiesAreRefused) {
  JellyfinRig rig;
  // Refused on its Content-Length, before the body is read.
  server::testing::RawClient c(rig.server.port);
  // No body follows the head, so the 413 must rest on the declared length, one byte over the
  // limit.
  c.send("POST /Users/Configuration HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  const auto res = c.read_response();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.header("content-type"), "application/json");
  // Up to the limit the body is read.
  EXPECT_EQ(rig.request("POST", "/Users/Configuration", {}, std::string(kBodyLimit, ' ')).status,
            204);
}

}  // namespace
}  // namespace keel::server::jellyfin
