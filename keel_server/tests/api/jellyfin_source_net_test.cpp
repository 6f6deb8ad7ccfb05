// The /v1/jellyfin-source endpoints over real HTTP on 127.0.0.1, linking a fake upstream
// Jellyfin server by password and by Quick Connect, and discovering it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/api/jellyfin_source.hpp"
#include "keel/server/filter.hpp"
#include "keel/server/jellyfin_source/linking.hpp"
#include "keel/server/plex/hub.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_jellyfin.hpp"
#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::api::jellyfin_source {
namespace {

namespace asio = boost::asio;
namespace upstream = ::keel::server::jellyfin_source;
namespace http = transport::http;
using testing::FakeJellyfin;
using testing::WireResponse;

// The exact refusal body. The link and quick-connect refusals are compared with it byte for byte,
// so a change of wording in the handler has to be made here too.
constexpr std::string_view kThisPcOnly =
    R"({"error":{"code":"forbidden","message":"Jellyfin is linked on the PC itself, in the Vorelan Server window"}})";

using core::testing::eventually;

// Builds the object form of a link request. Going through the JSON writer matters because the
// password holds a quote and must be escaped; `user` can be replaced to provoke refusals.
std::string link_body(std::string_view address, std::string_view user = FakeJellyfin::kUser) {
  core::json::Value v = core::json::Value::object();
  v["address"] = address;
  v["username"] = user;
  v["password"] = FakeJellyfin::kPassword;
  return core::json::write_compact(v);
}

// Wires a real server to a hub whose Jellyfin side only meets the two local fakes. The fakes and
// the directory are declared before the server and the hub, so they are destroyed after them.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() : responder_({R"({"Address":"http://10.0.0.5:8096/","Id":"a1","Name":"Den TV"})"}) {
    plex::HubSeams seams;
    // A short poll lets the background Quick Connect check notice an approval within milliseconds,
    // well inside the wait of the test that needs it.
    seams.jellyfin.quick_connect_poll = std::chrono::milliseconds(10);
    seams.jellyfin.discovery.bind_address = "127.0.0.1";
    seams.jellyfin.discovery.target_address = "127.0.0.1";
    // The port comes from the running responder, so the responder must exist before the seams are
    // filled in.
    seams.jellyfin.discovery.target_port = responder_.port();
    seams.jellyfin.discovery.listen_time = std::chrono::milliseconds(300);
    // The fake upstream stands in for a Jellyfin on this PC, which is why discovery lists "Den"
    // beside the responder's "Den TV".
    seams.jellyfin.discovery.this_pc = jf_.base();
    hub_ = std::make_shared<plex::PlexHub>(dir_ / "plex.json", "AbC", "Den PC", seams);
    // The hub has to be in the server's state before the first call, and the seams are passed when
    // the hub is built, so changing them later in a test would not reach it.
    server_.state->plex = hub_;
  }

  // Sends one hand-written request on a fresh connection. No body means no Content-Type or
  // Content-Length header at all, while an empty `type` drops just the Content-Type, which is how
  // the 415 cases are made.
  WireResponse call(std::string_view method, std::string_view path,
                    std::optional<std::string> body = std::nullopt,
                    std::string_view type = "application/json") {
    testing::RawClient c(server_.port);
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

  upstream::JellyfinSource& source() { return *hub_->jellyfin(); }

  core::testing::TempDir dir_;
  FakeJellyfin jf_;
  testing::DiscoveryResponder responder_;
  testing::TestServer server_;
  std::shared_ptr<plex::PlexHub> hub_;
};

TEST_F(Endpoints, LinkByPasswordStatusAndUnlink) {
  auto status = call("GET", "/v1/jellyfin-source/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_EQ(status.body,
            R"({"linked":false,"account":null,"server":null,"linking":null,"message":null})");

  auto linked = call("POST", "/v1/jellyfin-source/link", link_body(jf_.base().substr(7)));
  EXPECT_EQ(linked.status, 200);
  // Link and status must give the same bytes, so one string checks both. The account is "Kim" as
  // the upstream spells it.
  const std::string expected =
      R"({"linked":true,"account":"Kim","server":{"name":"Den","address":")" + jf_.base() +
      R"(","version":"10.9.1","reachable":true},"linking":null,"message":null})";
  EXPECT_EQ(linked.body, expected);
  EXPECT_EQ(call("GET", "/v1/jellyfin-source/status").body, expected);
  const auto file = dir_ / "jellyfin_source.json";
  // Mode 0600 keeps the stored link readable and writable by its owner alone.
  EXPECT_EQ(testing::mode_of(file), 0600u);
  // The needle is the JSON-escaped spelling, backslash included, because that is how the
  // password's quote would appear in a JSON file.
  EXPECT_EQ(testing::slurp(file).find("pa\\\"ss"), std::string::npos);

  auto gone = call("DELETE", "/v1/jellyfin-source/link");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(call("GET", "/v1/jellyfin-source/status").body,
            R"({"linked":false,"account":null,"server":null,"linking":null,"message":null})");
  // Unlinking with nothing linked is still a 204, so a client may repeat the request without
  // handling an error.
  EXPECT_EQ(call("DELETE", "/v1/jellyfin-source/link").status, 204);
}

TEST_F(Endpoints, LinkRefusalsAndFailures) {
  struct Case {
    std::optional<std::string> body;
    std::string type;
    // Adjusts the fake upstream for one case; an empty function leaves its default answers in
    // place.
    std::function<void(FakeJellyfin::Script&)> script;
    int status;
    // Only the start of the body is compared, so a case may leave off a parser's detail. Whether
    // it begins with "{" also decides which Content-Type is expected.
    std::string starts;
  };
  const std::string base = jf_.base();
  // Leaves the JSON open after the message, giving `{"error":{"code":"bad_request","message":"a
  // user name is required`. A case that adds the closing quote and braces pins the whole message,
  // the others just its beginning.
  auto msg = [](std::string code, std::string text) {
    return R"({"error":{"code":")" + code + R"(","message":")" + text;
  };
  // The body reader's refusals are plain text; the route's own failures are error bodies.
  const std::vector<Case> cases = {
      {link_body(base),
       "text/plain",
       {},
       415,
       "Expected request with `Content-Type: application/json`"},
      {link_body(base), "", {}, 415, "Expected request with `Content-Type: application/json`"},
      {"{not json", "application/json", {}, 400, "Failed to parse the request body as JSON: "},
      {R"({"username":"kim"})",
       "application/json",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `address`"},
      {R"({"address":5,"username":"kim"})",
       "application/json",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: invalid type: a number, "
       "expected a string"},
      {R"({"address":"a","address":"b","username":"kim"})",
       "application/json",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `address` at "
       "line 1 column 24"},
      {R"({"address":"a","username":"kim","password":["secret-in-list"]})",
       "application/json",
       {},
       422,
       "Failed to deserialize"},
      {R"(["a","b","c","d"])", "application/json", {}, 422, "Failed to"},
      {link_body(base, " \t "),
       "application/json",
       {},
       400,
       msg("bad_request", "a user name is required\"}}")},
      {R"({"address":"x"})",
       "application/json",
       {},
       400,
       msg("bad_request", "a user name is required")},
      {link_body("ftp://x", "kim"),
       "application/vnd.link+json; charset=utf-8",
       {},
       502,
       msg("plex_unreachable", "That is not a server address.\"}}")},
      {link_body(base, "bob"),
       "application/json",
       {},
       502,
       msg("plex_unreachable", "Jellyfin did not accept that name and password.")},
      {link_body(base), "application/json",
       [](auto& s) { s.public_info = R"({"Id":"766F726C01"})"; }, 502,
       msg("plex_unreachable", "That address is a Vorelan Server, not a Jellyfin server.")},
      {link_body(base), "application/json", [](auto& s) { s.auth_answer = "<html>"; }, 502,
       msg("plex_unreachable", "Jellyfin: Plex sent something Vorelan cannot read")},
  };
  // A missing address is a 422 from the body reader, but a missing or blank user name passes it
  // and gets the route's 400. In the duplicate-field case, column 24 is the closing quote of the
  // second "address" key.
  for (const auto& c : cases) {
    // The script is reset first, so an upstream answer set for one case cannot leak into the next.
    jf_.change([&](auto& s) {
      s = FakeJellyfin::Script{};
      if (c.script) c.script(s);
    });
    // Counted per case because the fake keeps its request log across the loop, and an earlier 502
    // case may already have added sign-in requests.
    const auto before = jf_.requests_to("/Users/").size();
    auto r = call("POST", "/v1/jellyfin-source/link", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << *c.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << *c.body << " -> " << r.body;
    EXPECT_EQ(r.header("Content-Type"),
              c.starts.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.find("pa\\\"ss"), std::string::npos);
    EXPECT_EQ(r.body.find("secret-in-list"), std::string::npos);
    // Cases refused with 400, 415 or 422 must end before any sign-in is tried. The 502 cases are
    // left out since some of them do reach the upstream.
    if (c.status != 502) EXPECT_EQ(jf_.requests_to("/Users/").size(), before) << *c.body;
    // No failed case may leave a link behind; this also makes the final check below prove that the
    // array request itself did the linking.
    EXPECT_FALSE(source().is_linked());
  }
  // The array form of the record links as well.
  jf_.change([](auto& s) { s = FakeJellyfin::Script{}; });
  // The values go by position: address, user name, password. Three elements are accepted, whereas
  // the four-element array among the cases above is a 422.
  const std::string array = R"([")" + base + R"(","kim"," pa\"ss word "])";
  EXPECT_EQ(call("POST", "/v1/jellyfin-source/link", array).status, 200);
  EXPECT_TRUE(source().is_linked());
}

TEST_F(Endpoints, QuickConnectShowsTheCodeThenLinks) {
  // The trailing slash and the unknown "extra" key are both tolerated, and the answer gives the
  // address back without the slash.
  auto started = call("POST", "/v1/jellyfin-source/quick-connect",
                      R"({"address":")" + jf_.base().substr(7) + R"(/","extra":1})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body,
            R"({"code":"614 283","address":")" + jf_.base() + R"(","expires_sec":600})");
  auto waiting = call("GET", "/v1/jellyfin-source/status");
  // The match stops after the address, so whatever follows it inside "linking" is not pinned.
  EXPECT_NE(waiting.body.find(R"("linking":{"code":"614 283","address":")" + jf_.base()),
            std::string::npos)
      << waiting.body;
  EXPECT_EQ(waiting.body.find("s3/cr"), std::string::npos);

  // From here the fake reports approval. No further request is made to finish the link: the
  // background poll has to pick the change up by itself.
  jf_.change([](auto& s) { s.connect_answer = R"({"Authenticated":true})"; });
  ASSERT_TRUE(eventually([&] { return source().is_linked(); }));
  // Waited for separately, because the source being linked is not taken as proof that the endpoint
  // already reports it.
  ASSERT_TRUE(eventually([&] {
    return call("GET", "/v1/jellyfin-source/status").body.starts_with(R"({"linked":true)");
  }));
  // Once linked, the code must be gone from the status, with no message left over.
  EXPECT_NE(call("GET", "/v1/jellyfin-source/status").body.find(R"("linking":null,"message":null)"),
            std::string::npos);
}

TEST_F(Endpoints, QuickConnectFailuresAndBodies) {
  // A 404 when starting Quick Connect is turned into the fixed "off" message, while the 402 below
  // keeps its status in the text. This call also uses the one-element array form.
  jf_.change([](auto& s) { s.initiate_status = 404; });
  auto off = call("POST", "/v1/jellyfin-source/quick-connect", R"([")" + jf_.base() + R"("])");
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.body, R"({"error":{"code":"plex_unreachable","message":")" +
                          std::string(upstream::kQuickConnectOff) + R"("}})");
  jf_.change([](auto& s) { s.initiate_status = 402; });
  EXPECT_NE(
      call("POST", "/v1/jellyfin-source/quick-connect", R"({"address":")" + jf_.base() + "\"}")
          .body.find("Jellyfin: Plex answered 402 Payment Required"),
      std::string::npos);
  // Column 2 is the closing brace of `{}`, the point where the missing field becomes certain.
  const auto shapeless = call("POST", "/v1/jellyfin-source/quick-connect", R"({})");
  EXPECT_EQ(shapeless.status, 422);
  EXPECT_EQ(shapeless.body,
            "Failed to deserialize the JSON body into the target type: missing field `address` at "
            "line 1 column 2");
  EXPECT_EQ(shapeless.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call("POST", "/v1/jellyfin-source/quick-connect", "x").status, 400);
  // The same `{}` gave 422 with a JSON type, so a 415 here shows that the type is checked before
  // the body is parsed.
  EXPECT_EQ(call("POST", "/v1/jellyfin-source/quick-connect", "{}", "").status, 415);
  // None of the failed starts may leave a code pending.
  EXPECT_FALSE(source().pending_quick_connect());
}

TEST_F(Endpoints, DiscoverListsThisPcAndTheNetwork) {
  auto found = call("GET", "/v1/jellyfin-source/discover");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header("Content-Type"), "application/json");
  // Order matters: this PC comes first, then the network's answers. The responder's address loses
  // its trailing slash on the way.
  EXPECT_EQ(found.body, R"([{"name":"Den","address":")" + jf_.base() +
                            R"("},{"name":"Den TV","address":"http://10.0.0.5:8096"}])");
  // One discover request puts exactly one question on the network.
  EXPECT_EQ(responder_.questions().size(), 1u);
}

// Requests that do not come from this PC, made by hand: refused before anything goes out.
TEST_F(Endpoints, OtherDevicesAndDoorsAreRefusedWithoutAnUpstreamRequest) {
  // Runs a handler directly, since a real connection from the test would always have a loopback
  // peer. `req` stays on this frame until the coroutine has finished, so the handler may refer to
  // it throughout.
  auto handle = [&](auto handler, http::Method m, std::optional<std::string> peer, auto mark,
                    std::string body) {
    http::Request req;
    req.method = m;
    req.headers.add("Content-Type", "application/json");
    req.body = std::move(body);
    // Without a peer no connection context is inserted, which tests a request of unknown origin.
    if (peer) {
      transport::ConnectionContext ctx;
      ctx.peer = {asio::ip::make_address(*peer), 40000};
      req.extensions.insert(ctx);
    }
    mark(req);
    asio::io_context io;
    auto done = asio::co_spawn(io, handler(*server_.state, req), asio::use_future);
    // Must come before `get()`: the coroutine runs on this thread, so waiting on the future first
    // would block forever.
    io.run();
    return done.get();
  };
  auto none = [](http::Request&) {};
  auto at_home = [](http::Request& r) { r.extensions.insert(filter::RemoteAtHome{}); };
  const std::string link = link_body(jf_.base());
  const std::string qc = R"({"address":")" + jf_.base() + "\"}";
  // A LAN address, an IPv4 address mapped into IPv6, a link-local IPv6 address and no peer at all.
  // The last must be refused as well: an unknown origin does not count as this PC.
  for (std::optional<std::string> peer :
       {std::optional<std::string>("192.168.1.20"), std::optional<std::string>("::ffff:10.0.0.2"),
        std::optional<std::string>("fe80::1"), std::optional<std::string>()}) {
    for (auto* h : {&jellyfin_source::link, &jellyfin_source::quick_connect}) {
      // Both bodies are well formed, so the 403 can come only from the origin check and not from
      // the body reader.
      auto r = handle(*h, http::Method::Post, peer, none, h == &jellyfin_source::link ? link : qc);
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body.data(), kThisPcOnly);
    }
    EXPECT_EQ(handle(&jellyfin_source::unlink, http::Method::Delete, peer, none, "").status, 403u);
    EXPECT_EQ(handle(&jellyfin_source::discover, http::Method::Get, peer, none, "").status, 403u);
    // The status is open to everyone.
    EXPECT_EQ(handle(&jellyfin_source::status, http::Method::Get, peer, none, "").status, 200u);
  }
  // The peer is loopback here, yet the `RemoteAtHome` mark alone is enough for a refusal: the
  // address does not override it.
  EXPECT_EQ(handle(&jellyfin_source::link, http::Method::Post, "127.0.0.1", at_home, link).status,
            403u);
  // Checked before the allowed requests below, so both logs cover just the refused calls and the
  // status reads.
  EXPECT_TRUE(jf_.requests().empty());
  EXPECT_TRUE(responder_.questions().empty());

  // A body the reader refuses is answered before the origin is looked at.
  EXPECT_EQ(handle(&jellyfin_source::link, http::Method::Post, "192.168.1.20", none, "{").status,
            400u);
  // Loopback peers of either family are this PC.
  source().store_link({"http://127.0.0.1:1", "t", "u", "n", "s", "m", {}});
  for (const char* peer : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(handle(&jellyfin_source::unlink, http::Method::Delete, peer, none, "").status, 204u)
        << peer;
  }
  EXPECT_FALSE(source().is_linked());
}

}  // namespace
}  // namespace keel::server::api::jellyfin_source
