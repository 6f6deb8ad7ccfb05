/*
 * Exercises the HTTP client over real local connections: TLS checks, timeouts, cancellation,
 * refused input, body limits and above all which connections may be used again. Most tests go
 * through one helper that sends a request and reads the whole body, because an answer read to its
 * end is what lets a connection return to the pool. One server covers the ordinary cases, and a
 * scriptable peer writes exact bytes for the awkward ones. Both record what arrived, so the tests
 * can also show that something was never sent. The certificates are made once and shared by the
 * suite.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "jellyfin_source/test_server.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
using keel::core::testing::run_co;
using testing::TestPki;
using testing::TestServer;

// The optional fields tell a header that was absent from one that was empty. The path holds the
// X-Path header, with which a peer names the request it is answering.
struct Fetched {
  unsigned status = 0;
  std::optional<std::string> location;
  std::string body;
  std::optional<std::string> path;
};

// One request whose body is read whole.
tl::expected<Fetched, HttpError> fetch(const HttpClient& client, HttpRequest req) {
  // The coroutine uses its captures through the lambda object, a temporary that lives to the end
  // of this return statement. That is long enough because run_co hands back the finished result,
  // not something still running.
  return run_co([&]() -> asio::awaitable<tl::expected<Fetched, HttpError>> {
    auto answer = co_await client.send(std::move(req));
    if (!answer) co_return tl::make_unexpected(answer.error());
    Fetched out{answer->status, {}, {}};
    if (auto l = answer->header("location")) out.location = std::string(*l);
    if (auto p = answer->header("x-path")) out.path = std::string(*p);
    // The cap of 64 << 20 is 67108864 bytes, large enough for the big body used below. Reading to
    // the end also frees the connection for reuse, which several tests depend on.
    auto body = co_await answer->body.read_all(64 << 20);
    if (!body) co_return tl::make_unexpected(body.error());
    out.body = std::move(*body);
    co_return out;
  }());
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The leaves differ in one respect each: "server" is valid, "stranger"
  // has the right address but an issuer outside the bundle, and "elsewhere" has the right issuer
  // but another name. Both CAs must exist before they sign.
  static void SetUpTestSuite() {
    dir_ = new core::testing::TempDir("keel-pki-");
    pki_ = new TestPki{dir_->path()};
    pki_->make_ca("ca");
    pki_->make_ca("rogue");
    pki_->make_leaf("server", "ca", "IP:127.0.0.1,DNS:localhost");
    pki_->make_leaf("stranger", "rogue", "IP:127.0.0.1");
    pki_->make_leaf("elsewhere", "ca", "DNS:elsewhere.test");
  }
  // The certificates live under the path of dir_, so pki_ goes first.
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static std::pair<std::filesystem::path, std::filesystem::path> cert(const std::string& name) {
    return {pki_->crt(name), pki_->key(name)};
  }
  // Just "ca" is in the bundle, never "rogue". Tests about reuse must hold on to one returned
  // client instead of calling this for each request.
  static HttpClient client() {
    ClientOptions o;
    o.ca_bundle = pki_->crt("ca");
    return https_client(o);
  }

  static core::testing::TempDir* dir_;
  static TestPki* pki_;
};
core::testing::TempDir* HttpsClientTest::dir_ = nullptr;
TestPki* HttpsClientTest::pki_ = nullptr;

TEST_F(HttpsClientTest, JsonAnswerOverTlsSpeaksHttp11WithoutAlpn) {
  TestServer server(cert("server"));
  auto c = client();
  auto got =
      fetch(c, {.url = server.base() + "/json", .headers = {{"Accept", "application/json"}}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, TestServer::kJson);
  // Comparing the whole list also proves that a single request was made.
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /json HTTP/1.1"});
  EXPECT_FALSE(server.alpn_offered());
}

TEST_F(HttpsClientTest, RedirectIsHandedBackNotFollowed) {
  TestServer server(cert("server"));
  auto got = fetch(client(), {.url = server.base() + "/redirect"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 302u);
  EXPECT_EQ(got->location, "/json");
  // A client that followed the redirect would have left a second line for /json.
  EXPECT_EQ(server.request_lines().size(), 1u);
}

TEST_F(HttpsClientTest, HeadThatNeverArrivesEndsAtTheCallersLimit) {
  TestServer server(cert("server"));
  // The limit is set on the request itself, so the test ends after about 200 ms. The error carries
  // the host without port or path.
  auto got = fetch(
      client(), {.url = server.base() + "/stall", .head_timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (HttpError{HttpErrorKind::TimedOut, "127.0.0.1"}));
}

TEST_F(HttpsClientTest, CancellingTheWaitAbandonsTheRequestWithoutBlockingTheRuntime) {
  TestServer server(cert("server"));
  auto c = client();
  const auto winner = run_co([&]() -> asio::awaitable<std::size_t> {
    // The timer counts from its construction, so the 150 ms include the time needed to connect.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    HttpRequest req{.url = server.base() + "/stall"};
    auto sending = c.send(std::move(req));
    auto waiting = timer.async_wait(asio::use_awaitable);
    // The result index follows the argument order: 0 is the request, 1 the timer. As /stall sends
    // no head, the timer has to win, and the test can only finish if the abandoned request does
    // not hold up the loop.
    auto raced = co_await keel::core::first_of(std::move(sending), std::move(waiting));
    co_return raced.index();
  }());
  EXPECT_EQ(winner, 1u);
}

TEST_F(HttpsClientTest, CertificatesNotFromTheBundleOrForAnotherNameAreRefused) {
  core::testing::CapturedLog log;
  // Debug records have to be let through, or the search for the secret would prove less than it
  // seems to.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  // The first certificate fails on its issuer, the second on its name; callers see the same error
  // kind for both.
  for (const char* name : {"stranger", "elsewhere"}) {
    TestServer server(cert(name));
    auto got = fetch(client(), {.url = server.base() + "/json?X-Plex-Token=tok-secret"});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind, HttpErrorKind::Certificate) << name << ": " << got.error().text();
    // The handshake fails before the request line is written, so the token in the URL does not
    // reach the server.
    EXPECT_TRUE(server.request_lines().empty()) << name;
  }
  // The failure is logged by kind and host, never with the URL.
  EXPECT_NE(log.text().find("http request failed kind=the server's certificate is not trusted "
                            "host=127.0.0.1"),
            std::string::npos);
  EXPECT_EQ(log.text().find("tok-secret"), std::string::npos);
}

// The second request can take the pooled connection because the first body was read whole. The
// count is checked on both sides, as the server and the client each keep their own.
TEST_F(HttpsClientTest, IdleConnectionIsReusedForTheNextRequest) {
  TestServer server(cert("server"));
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(c, {.url = server.base() + "/json"});
    ASSERT_TRUE(got) << got.error().text();
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.request_lines().size(), 2u);
  EXPECT_EQ(c.connections_opened(), 1u);
}

TEST_F(HttpsClientTest, ConcurrentRequestsAllComplete) {
  TestServer server(cert("server"));
  auto c = client();
  asio::io_context io;
  // A plain int is enough: the coroutines run on the one thread that calls io.run().
  int ok = 0;
  for (int i = 0; i < 8; ++i) {
    // The lambda is passed uncalled, so co_spawn keeps it alive along with its captures. The
    // locals it refers to outlive io.run() below.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          HttpRequest req{.url = server.base() + "/json"};
          auto answer = co_await c.send(std::move(req));
          // A failure leaves the counter alone, so it shows up as fewer than 8.
          if (!answer) co_return;
          auto body = co_await answer->body.read_all(1024);
          if (body && *body == TestServer::kJson) ++ok;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(server.request_lines().size(), 8u);
}

TEST_F(HttpsClientTest, UnsafeRequestsAreRefusedBeforeAnyConnection) {
  TestServer server(cert("server"));
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  // The rows cover credentials in the URL, a scheme other than http and https, text that is no
  // URL, a line break that would add a header of its own, and a method containing a space.
  const std::vector<HttpRequest> cases = {
      {.url = "https://user:secret@" + hostport + "/json"},
      {.url = "https://user@" + hostport + "/json"},
      {.url = "ftp://" + hostport + "/json"},
      {.url = "no address"},
      {.url = server.base() + "/json", .headers = {{"X-Plex-Token", "a\r\nInjected: 1"}}},
      {.method = "GE T", .url = server.base() + "/json"},
  };
  for (const auto& req : cases) {
    auto got = fetch(client(), req);
    ASSERT_FALSE(got) << req.url;
    EXPECT_EQ(got.error().kind, HttpErrorKind::InvalidRequest) << req.url;
    // The error text must not repeat the password from the first row.
    EXPECT_EQ(got.error().text().find("secret"), std::string_view::npos);
  }
  // Refusal happens before connecting, not merely before sending.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpsClientTest, PlainHttpCarriesMethodHeadersAndBody) {
  TestServer server;
  auto got = fetch(client(), {.method = "POST",
                              .url = server.base(false) + "/echo",
                              .headers = {{"Authorization", "MediaBrowser Token=\"t\""}},
                              .body = std::string(R"({"a":1})")});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->body.starts_with("POST /echo HTTP/1.1\r\n")) << got->body;
  EXPECT_NE(got->body.find("\r\nAuthorization: MediaBrowser Token=\"t\"\r\n"), std::string::npos);
  // {"a":1} is 7 bytes long.
  EXPECT_NE(got->body.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  // An Expect header would make the client wait for an interim answer before sending the body.
  EXPECT_EQ(got->body.find("Expect:"), std::string::npos);
  EXPECT_TRUE(got->body.ends_with("\r\n\r\n{\"a\":1}"));
}

TEST_F(HttpsClientTest, ContentTypeGoesOutOnlyWhenTheCallerGivesOne) {
  server::testing::FakePeer peer(
      [](const server::testing::PeerRequest&) { return server::testing::answer(200, "OK", ""); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    // Empty here means that the header must be absent, not present with an empty value.
    std::optional<std::string> content_type;
  };
  // A missing body and an empty one are separate rows, since a client might treat them
  // differently; neither may bring a content type with it. The last row also shows that a
  // lower-case header name counts as the caller's own.
  const std::vector<Case> cases{
      {"POST", std::nullopt, {}, std::nullopt},
      {"PUT", std::nullopt, {}, std::nullopt},
      {"PUT", "", {}, std::nullopt},
      {"DELETE", std::nullopt, {}, std::nullopt},
      {"POST", "raw", {}, std::nullopt},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json"},
      {"PUT",
       "a=1",
       {{"content-type", "application/x-www-form-urlencoded"}},
       "application/x-www-form-urlencoded"},
  };
  const HttpClient c = client();
  for (const auto& k : cases) {
    const std::string what = k.method + (!k.body           ? " without a body"
                                         : k.body->empty() ? " with an empty body"
                                                           : " with a body");
    auto got = fetch(
        c, {.method = k.method, .url = peer.base() + "/c", .headers = k.headers, .body = k.body});
    ASSERT_TRUE(got) << what << ": " << got.error().text();
    // Requests run one after another, so the last one recorded belongs to this row.
    const auto seen = peer.requests().back();
    EXPECT_EQ(seen.method, k.method) << what;
    EXPECT_EQ(seen.header("content-type"), k.content_type) << what;
    EXPECT_EQ(seen.body, k.body.value_or("")) << what;
  }
}

TEST_F(HttpsClientTest, LargeBodyStreamsThroughAndALimitStopsIt) {
  TestServer server(cert("server"));
  auto c = client();
  auto got = fetch(c, {.url = server.base() + "/big"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body.size(), TestServer::kBigSize);

  auto limited = run_co([&]() -> asio::awaitable<tl::expected<std::string, HttpError>> {
    HttpRequest req{.url = server.base() + "/big"};
    auto answer = co_await c.send(std::move(req));
    if (!answer) co_return tl::make_unexpected(answer.error());
    // The body is far longer than 1000 bytes. The reader must get an error and not a silently
    // shortened body.
    co_return co_await answer->body.read_all(1000);
  }());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, HttpErrorKind::TooLarge);
}

// A server that writes more than it was asked for: each answer names its request (in a header,
// and in the body but for HEAD), and then unasked bytes follow on the same connection. Every
// answer the client hands back must be the one to its own request.
TEST_F(HttpsClientTest, AConnectionWithBytesLeftAfterItsAnswerIsNeverUsedAgain) {
  using server::testing::answer;
  using server::testing::PeerRequest;
  using server::testing::PeerStream;
  struct Case {
    std::string what;
    // The method of every other request; the rest are GETs.
    std::string method;
    // Written after the answer, on its own or in the answer's own write.
    std::string extra;
    bool same_write = false;
  };
  // It names /unasked in both header and body, so a client that took it for a real answer would
  // fail the path check as well.
  const std::string unasked = answer(200, "OK", "/unasked", "X-Path: /unasked\r\n");
  // Enough that a client reusing such connections gets some answer wrong.
  constexpr int kRequests = 40;
  // The third row is a plausible answer without an X-Path header; mistaken for a real one, it
  // would leave the path empty. The HEAD row sends a body that HEAD does not allow, which the
  // following GET must not read.
  const std::vector<Case> cases{
      {"a second answer", "GET", unasked},
      {"a second answer in the same write", "GET", unasked, true},
      {"bytes past the answer's length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nold"},
      {"a body after the answer to HEAD", "HEAD", unasked},
  };
  for (const auto& k : cases) {
    // Written by the peer and polled by the test, hence atomic. It is declared before the peer so
    // that it outlives the handler using it.
    std::atomic<int> answered{0};
    server::testing::FakePeer peer(
        server::testing::FakePeer::Writer([&](const PeerRequest& r, PeerStream& out) {
          const std::string body = r.method == "HEAD" ? std::string() : r.target;
          // For /r7 the announced length is 3. HEAD gets the same length but no body, as HTTP
          // permits.
          std::string head = "HTTP/1.1 200 OK\r\nX-Path: " + r.target +
                             "\r\nContent-Length: " + std::to_string(r.target.size()) + "\r\n\r\n";
          // One write tends to deliver the extra bytes together with the answer, two writes after
          // it, so the client has to notice them in either case.
          const bool ok = k.same_write ? out.write(head + body + k.extra)
                                       : out.write(head + body) && out.write(k.extra);
          // Counted even when a write fails, because the client may already have closed the
          // connection. Otherwise the wait in the loop below could run out.
          ++answered;
          return ok;
        }));
    const HttpClient c = client();
    for (int i = 0; i < kRequests; ++i) {
      const std::string target = "/r" + std::to_string(i);
      // Even requests use the row's method and odd ones GET, so in the HEAD row each HEAD is
      // followed by a GET that would read the stray bytes.
      const std::string method = i % 2 == 0 ? k.method : "GET";
      auto got = fetch(c, {.method = method, .url = peer.base() + target});
      ASSERT_TRUE(got) << k.what << " " << target << ": " << got.error().text();
      EXPECT_EQ(got->status, 200u) << k.what << " " << target;
      EXPECT_EQ(got->body, method == "HEAD" ? "" : target) << k.what;
      // For HEAD this header is the one sign that the answer belongs to the request, as the body
      // is empty either way.
      EXPECT_EQ(got->path, target) << k.what;
      // The unasked bytes are there before the next request leaves.
      ASSERT_TRUE(core::testing::eventually([&] { return answered.load() >= i + 1; })) << k.what;
    }
  }
}

// An answer left unread: the rest of it, arriving later, is no answer to the next request.
TEST_F(HttpsClientTest, AConnectionWhoseAnswerWasNotReadToItsEndIsNeverUsedAgain) {
  using server::testing::PeerRequest;
  using server::testing::PeerStream;
  // Tells the peer that the client has let go of the answer, so that the rest is sent only
  // afterwards.
  std::atomic<bool> dropped{false};
  // A complete answer of its own: read from the start on a reused connection, it would look like a
  // valid 200 with the body "/stale".
  const std::string rest = server::testing::answer(200, "OK", "/stale");
  server::testing::FakePeer peer(
      server::testing::FakePeer::Writer([&](const PeerRequest& r, PeerStream& out) {
        if (r.target != "/cut") return out.write(server::testing::answer(200, "OK", r.target));
        // A body of 10 + the rest, whose rest reads like an answer.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(10 + rest.size()) + "\r\n\r\n";
        // The first 10 bytes go out alone so that the client has something to read while the rest
        // is held back.
        if (!out.write(head + "0123456789")) return false;
        core::testing::eventually([&] { return dropped.load(); });
        return out.write(rest);
      }));
  const HttpClient c = client();
  auto cut = run_co([&]() -> asio::awaitable<tl::expected<std::string, HttpError>> {
    HttpRequest req{.url = peer.base() + "/cut"};
    auto answer = co_await c.send(std::move(req));
    if (!answer) co_return tl::make_unexpected(answer.error());
    // Takes one piece and returns. The answer is destroyed with the coroutine, its body
    // unfinished, which is the state under test.
    co_return co_await answer->body.read_some();
  }());
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_FALSE(cut->empty());
  // Must come after the answer is gone, and before the next requests, so that the stale bytes are
  // on their way while those run.
  dropped = true;
  for (const std::string target : {"/a", "/b", "/c"}) {
    auto got = fetch(c, {.url = peer.base() + target});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, target);
  }
}

// The token-carrying request of the Plex client: it leaves only on a connection whose peer
// proved who it is, never on a new one, a pooled one proven for another, or a successor's.
TEST_F(HttpsClientTest, ARequestWithAProofGoesOnlyOnAConnectionVouchedForIt) {
  using server::testing::FakePeer;
  using server::testing::PeerRequest;
  // The body repeats the target, so the requested path decides whether the vouching check passes.
  const auto handler = [](const PeerRequest& r) {
    return server::testing::answer(200, "OK", r.target);
  };
  // Held by pointer because the test ends this peer midway; the base address is copied for use
  // after that.
  auto peer = std::make_unique<FakePeer>(handler);
  const std::string base = peer->base();
  const HttpClient c = client();
  // The answer to "/me" proves "me".
  const Vouching me{"me", [](std::string_view body) { return body == "/me"; }};

  // True just for a refusal of the Unproven kind. A success or another failure, such as a refused
  // connection, does not count.
  auto unproven = [&](std::string proof) {
    auto got = fetch(c, {.url = base + "/secret", .proof = std::move(proof)});
    return !got && got.error().kind == HttpErrorKind::Unproven;
  };

  // Nothing vouched for yet: held back before a byte of it left.
  EXPECT_TRUE(unproven("me"));
  // The refusal must not reach the peer even as a request without its proof.
  EXPECT_TRUE(peer->requests().empty());
  EXPECT_FALSE(c.has_idle("me"));

  // An answer that fails the check vouches for nothing.
  ASSERT_TRUE(fetch(c, {.url = base + "/who", .vouching = me}));
  EXPECT_FALSE(c.has_idle("me"));
  EXPECT_TRUE(unproven("me"));

  // The check sees the body "/me" and accepts it, and the connection is kept under the name "me".
  // The same name must be given as the proof later on.
  ASSERT_TRUE(fetch(c, {.url = base + "/me", .vouching = me}));
  EXPECT_TRUE(c.has_idle("me"));
  EXPECT_FALSE(c.has_idle("someone else"));
  // POST is tried too, since a client might be more reluctant to reuse a connection for it.
  for (const std::string method : {"GET", "POST"}) {
    auto sent = fetch(c, {.method = method, .url = base + "/secret", .proof = "me"});
    ASSERT_TRUE(sent) << method << ": " << sent.error().text();
  }
  // A vouched connection is idle at this point, but under another name, so it does not help.
  EXPECT_TRUE(unproven("someone else"));
  const auto seen = peer->requests();
  // The four are /who, /me and the two to /secret. The refused attempts left no trace, which keeps
  // the indexes below fixed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/me");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(seen[i].target, "/secret");
    // The connection that carried the proof is the one used, not merely one to the same address.
    EXPECT_EQ(seen[i].connection, seen[1].connection);
  }
  EXPECT_EQ(seen[3].method, "POST");

  // Another server on the same port later: the vouched connection ended with the first one.
  const std::uint16_t port = peer->port();
  // The port was read first, as the peer is gone after this, and the port has to be free before
  // the next server can take it.
  peer.reset();
  // It uses the same handler and would answer /me just as well, so what the refusal rests on is
  // the lost connection, not the server's behaviour.
  FakePeer stranger(handler, {.port = port});
  EXPECT_TRUE(unproven("me"));
  EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace
}  // namespace keel::server::jellyfin_source
