/*
 * Sends hand-written HTTP requests over real loopback sockets and checks what comes back on the
 * wire: statuses, headers, body framing and whether the connection stays open. A typical test
 * builds a TestServer, connects RawClients to its port, writes raw bytes and reads the answers in
 * the order the requests went out. Tests that need streamed or size-limited bodies swap in the
 * router from streaming_routes. Others stop the server, bind its port again or starve it of
 * descriptors. The counters in srv.registry change while the test thread runs, so some tests wait
 * on them before going on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/api/layers.hpp"
#include "keel/server/api/router.hpp"
#include "keel/transport/listeners.hpp"
#include "keel/transport/tcp.hpp"
#include "keel/transport/testing/service_call.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
namespace http = keel::transport::http;
namespace api = keel::server::api;
namespace listeners = keel::transport::listeners;
using keel::server::testing::RawClient;
using keel::server::testing::TestServer;
using keel::server::testing::WireResponse;
using keel::transport::testing::PiecesSource;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoSuchEndpoint =
    R"({"error":{"code":"not_found","message":"no such endpoint"}})";

// Builds a whole request head without a body. Lines in extra must bring their own CRLF, because
// the closing CRLF is appended directly. Without it, that CRLF would only end the last header line
// and the server would go on waiting for the empty one.
std::string get(std::string_view method, std::string_view target, std::string_view extra = "") {
  std::string r(method);
  r += ' ';
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

// A body that never ends: a piece every 20 ms.
class EndlessSource final : public http::BodySource {
 public:
  // With no size known beforehand, the answer cannot carry a Content-Length.
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    // The timer uses the coroutine's own executor, so the wait suspends this answer without
    // blocking a server thread.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    // The view points at a string literal and so stays valid after the return; a view of a local
    // string would dangle.
    co_return std::string_view("tick\n");
  }
};

asio::awaitable<http::Response> endless(const api::ApiState&, http::Request&) {
  http::Response r;
  r.headers.set("Content-Type", "text/plain");
  r.body = http::Body::stream(std::make_unique<EndlessSource>());
  co_return r;
}

// Two pieces of two bytes: a client that joins the chunks rightly sees abcd.
asio::awaitable<http::Response> pieces(const api::ApiState&, http::Request&) {
  http::Response r;
  r.headers.set("Content-Type", "text/plain");
  r.body = http::Body::stream(std::make_unique<PiecesSource>(std::vector<std::string>{"ab", "cd"}));
  co_return r;
}

// Answers with the count of body bytes, not the bytes: 12345678 gives 8. A body of 1 MiB can thus
// be checked with a short answer.
asio::awaitable<http::Response> echo_body(const api::ApiState&, http::Request& req) {
  co_return http::Response::with_body(200, "text/plain", std::to_string(req.body.size()));
}

// Hands back a factory and not a router, because the router needs the state that the server passes
// in when it calls the factory.
TestServer::RouterFactory streaming_routes() {
  return [](std::shared_ptr<const api::ApiState> state) -> http::ServicePtr {
    auto r = std::make_shared<api::Router>(state);
    r->route(http::Method::Get, "/endless", endless);
    r->route(http::Method::Get, "/pieces", pieces);
    // The 8 caps the body: 8 bytes pass, 9 get a 413. The /default route names no limit of its
    // own, and the tests below find 1,048,576 bytes accepted there and one more refused.
    r->route(http::Method::Post, "/small", echo_body, {8, false});
    r->route(http::Method::Post, "/default", echo_body);
    return api::json_errors(r);
  };
}

// All three requests share one connection, so this also shows that a 404 and a 405 leave it open.
TEST(Serve, UnknownPathWrongMethodAndTransport) {
  TestServer srv;
  RawClient c(srv.port);
  c.send(get("GET", "/v1/nothing"));
  WireResponse r = c.read_response();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNoSuchEndpoint);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.header("Date").has_value());

  c.send(get("DELETE", "/v1/hello"));
  r = c.read_response();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET,HEAD");
  EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"method not allowed"}})");

  c.send(get("GET", "/v1/transport"));
  r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"kind":"tcp"})");
}

TEST(Serve, HeadAnswersLikeGetWithoutABody) {
  TestServer srv;
  RawClient c(srv.port);
  // Two HEADs and a GET in one write: had a HEAD answer carried a body, the next answer would
  // not parse.
  c.send(get("HEAD", "/v1/transport") + get("HEAD", "/v1/enhanced/i_aaaaaaaaaaaaaaaa/master.m3u8") +
         get("GET", "/v1/transport"));
  // The true tells the reader that no body follows. Without it, it would take the 14 announced
  // bytes from the next answer.
  WireResponse r = c.read_response(true);
  EXPECT_EQ(r.status, 200);
  // 14 is the length of {"kind":"tcp"}, so the head states the size of the body that a GET would
  // have brought.
  EXPECT_EQ(r.header("Content-Length"), "14");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  r = c.read_response(true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  r = c.read_response();
  EXPECT_EQ(r.body, R"({"kind":"tcp"})");
}

TEST(Serve, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv;
  RawClient c(srv.port);
  std::string batch;
  const char* paths[] = {"/v1/transport", "/v1/nothing", "/v1/enhanced/status"};
  // Each of the three paths is asked for ten times. The same client name goes with every request,
  // so they are all booked under one client.
  for (int i = 0; i < 30; ++i) batch += get("GET", paths[i % 3], "x-client-name: pipe\r\n");
  c.send(batch);
  for (int i = 0; i < 30; ++i) {
    const WireResponse r = c.read_response();
    const int expected[] = {200, 404, 503};
    // One answer out of step would put the later ones out of step too, so the test stops at the
    // first mismatch.
    ASSERT_EQ(r.status, expected[i % 3]) << i;
  }
  // A stream ends when the server sees its write complete, which may come after the client
  // has read the bytes.
  for (int i = 0; i < 500 && srv.registry->totals().open_streams.load() != 0; ++i) {
    // The loop gives up after 500 rounds of 10 ms, about five seconds, so a stuck stream cannot
    // hang the test.
    std::this_thread::sleep_for(10ms);
  }
  auto clients = srv.registry->snapshot();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "pipe");
  EXPECT_EQ(clients[0].requests, 30u);
  EXPECT_EQ(srv.registry->totals().total_streams.load(), 30u);
  // The 503 answers count as failed streams.
  EXPECT_EQ(srv.registry->totals().failed_streams.load(), 10u);
  EXPECT_GT(srv.registry->totals().bytes->sent(), 0u);
  // Received bytes are counted as they came over the wire, heads included, so the sum must match
  // the batch exactly.
  EXPECT_EQ(srv.registry->totals().bytes->received(), batch.size());
}

// The three clients stand for three waits that the one time-out has to cover: nothing sent at all,
// a head cut off in the middle, and an open connection between two requests.
TEST(Serve, SilentAndSlowClientsAreClosedAtTheHeaderTimeout) {
  TestServer srv(keel::server::api::build_router, 300ms);
  RawClient silent(srv.port);
  RawClient slow(srv.port);
  slow.send("GET /v1/transport HT");
  RawClient idle(srv.port);
  idle.send(get("GET", "/v1/transport"));
  EXPECT_EQ(idle.read_response().status, 200);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST(Serve, ForeignHostIsRefused) {
  TestServer srv;
  RawClient c(srv.port);
  // The connection comes over loopback, yet Host names another machine: the check goes by the
  // header and not by the peer address.
  c.send("GET /v1/transport HTTP/1.1\r\nHost: rebound.example:47800\r\n\r\n");
  const WireResponse r = c.read_response();
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find(R"("code":"forbidden")"), std::string::npos);
}

// Each block opens its own connection, because the 413 answer closes the one it was sent on.
TEST(Serve, BodiesOverTheLimitAreRefused) {
  TestServer srv(streaming_routes());
  {
    RawClient c(srv.port);
    c.send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\n12345678");
    EXPECT_EQ(c.read_response().body, "8");
    c.send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\n123456789");
    const WireResponse r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"length limit exceeded"}})");
  }
  {
    // Chunked bodies are counted as they arrive.
    RawClient c(srv.port);
    // No length is declared, so the server has to add up the chunks: the first 5 bytes are within
    // 8, but 5 + 5 = 10 are not.
    c.send(
        "POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 413);
  }
  {
    RawClient c(srv.port);
    // One byte over 1 MiB. Only its size is sent and the body never follows, so the 413 must come
    // from Content-Length alone, in place of the 100 the client asked for.
    const std::string big(1024 * 1024 + 1, 'x');
    c.send("POST /default HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 413);
  }
  {
    RawClient c(srv.port);
    c.send(
        "POST /default HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n"
        "Expect: 100-continue\r\n\r\n");
    // Exactly at the limit, the client holds the body back until the interim 100 arrives; the
    // final answer then follows on the same connection.
    EXPECT_EQ(c.read_response().status, 100);
    c.send(std::string(1024 * 1024, 'y'));
    EXPECT_EQ(c.read_response().body, "1048576");
  }
}

TEST(Serve, StreamedBodiesGoOutChunked) {
  TestServer srv(streaming_routes());
  RawClient c(srv.port);
  // Sent together, because the second answer parses only if the first one ended with a proper last
  // chunk.
  c.send(get("GET", "/pieces") + get("GET", "/pieces"));
  for (int i = 0; i < 2; ++i) {
    const WireResponse r = c.read_response();
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "abcd");
  }
  RawClient old(srv.port);
  // HTTP/1.0 has no chunked coding, so closing the connection is what marks the end of the
  // streamed body.
  old.send("GET /pieces HTTP/1.0\r\nHost: localhost\r\n\r\n");
  const WireResponse r = old.read_response();
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body, "abcd");
}

TEST(Serve, MalformedRequestsGetBadRequestAndClose) {
  TestServer srv;
  RawClient c(srv.port);
  // The second header line has no colon, which makes the head unreadable.
  c.send("GET /v1/transport HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n");
  const WireResponse r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"bad request"}})");
  EXPECT_TRUE(c.closed_by_server());

  RawClient huge(srv.port);
  // A value of 40,000 bytes exceeds the 32 KiB (32,768 bytes) allowed for a head, which has its
  // own status, apart from the 400 above.
  huge.send("GET /v1/transport HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(40000, 'a') +
            "\r\n\r\n");
  EXPECT_EQ(huge.read_response().status, 431);
}

TEST(Serve, BodiesWhoseLengthIsInDoubtAreRefusedAndTheConnectionCloses) {
  TestServer srv(streaming_routes());
  struct Case {
    const char* headers;
    int status;
    // Comes last so that a case can leave it out and get HTTP/1.1.
    const char* version = "1.1";
  };
  // Each body holds a request that would be answered were it read as one.
  const std::string smuggled = "GET /pieces HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // A 501 is expected where chunked comes last but follows another coding, whether in one field or
  // spread over two; the other cases expect 400. The case with a Content-Length states 41, the
  // exact size of the body (22 + 17 + 2). A server that went by that number would find a
  // well-framed request and answer it, so the 400 shows that Transfer-Encoding is not passed over.
  for (const Case& c :
       {Case{"Transfer-Encoding: xchunked\r\n", 400},
        Case{"Transfer-Encoding: chunked, gzip\r\n", 400},
        Case{"Transfer-Encoding: identity\r\n", 400},
        Case{"Transfer-Encoding: chunked;ext=1\r\n", 400}, Case{"Transfer-Encoding: \r\n", 400},
        Case{"Transfer-Encoding: identity\r\nContent-Length: 41\r\n", 400},
        // HTTP/1.0 has no chunked bodies.
        Case{"Transfer-Encoding: chunked\r\n", 400, "1.0"},
        Case{"Transfer-Encoding: chunked, chunked\r\n", 501},
        Case{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501}}) {
    RawClient client(srv.port);
    client.send(std::string("POST /default HTTP/") + c.version + "\r\nHost: localhost\r\n" +
                c.headers + "\r\n" + smuggled);
    const WireResponse r = client.read_response();
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.header("Connection"), "close") << c.headers;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.headers;
    // Closing matters as much as the status: on an open connection the leftover bytes would be
    // read as the next request and answered with abcd.
    EXPECT_TRUE(client.closed_by_server()) << c.headers;
  }

  // Plain chunked bodies, in any case, are read as before.
  RawClient fine(srv.port);
  // The GET right behind the body shows where the server takes the body to end. One byte too few
  // or too many, and the second answer would not be abcd.
  fine.send(
      "POST /default HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
      get("GET", "/pieces"));
  EXPECT_EQ(fine.read_response().body, "3");
  EXPECT_EQ(fine.read_response().body, "abcd");
}

TEST(Serve, EmptyLinesBeforeARequestLineAreIgnored) {
  TestServer srv(streaming_routes());
  const std::string request = get("GET", "/pieces");
  struct Case {
    const char* name;
    // Sent one after the other, a moment apart.
    std::vector<std::string> pieces;
    // One status for each answer, in order; the case with a body sends two requests and so lists
    // two.
    std::vector<int> statuses;
  };
  // The split cases make the server decide on partial input. A CR at the end of a read may still
  // become an empty line, so it has to wait for the next byte: LF completes the line, while X
  // settles it as a 400.
  for (const Case& c : {
           Case{"one", {"\r\n" + request}, {200}},
           Case{"three", {"\r\n\r\n\r\n" + request}, {200}},
           Case{"CR and LF apart", {"\r", "\n" + request}, {200}},
           Case{"each line apart", {"\r\n", "\r\n", request}, {200}},
           // A client that ends a body with a line break it did not count.
           Case{"after a body",
                {"POST /default HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc\r\n" +
                 request},
                {200, 200}},
           // Lines end with CRLF everywhere else too.
           Case{"a bare LF", {"\n" + request}, {400}},
           Case{"a CR alone", {"\rX" + request}, {400}},
       }) {
    RawClient client(srv.port);
    for (const auto& piece : c.pieces) {
      client.send(piece);
      std::this_thread::sleep_for(20ms);  // separate reads, most of the time
    }
    for (const int status : c.statuses) {
      EXPECT_EQ(client.read_response().status, status) << c.name;
    }
  }
  // An empty line and then the end: the connection closes without an answer.
  RawClient quiet(srv.port);
  quiet.send("\r\n");
  // Only the sending half is shut down, so the client can still read and see the server close its
  // side.
  quiet.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_TRUE(quiet.closed_by_server());
}

TEST(Serve, BareLineFeedsAndEmptyLinesBeyondTheHeadLimitAreRefusedAtOnce) {
  // Only a refusal answers in time: the head time-out is longer than the client's reads wait.
  TestServer srv(streaming_routes(), 60s);
  const std::string request = get("GET", "/pieces");
  // Stops short of the final empty line, so that each case can choose how the head ends.
  const std::string head = "GET /pieces HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  std::string crlf_lines;
  for (int i = 0; i < 16000; ++i) crlf_lines += "\r\n";  // 32,000 bytes, under 32 KiB alone
  struct Case {
    const char* name;
    // Each piece is read by the server before the next is sent.
    std::vector<std::string> pieces;
    int status;
  };
  // Skipped empty lines count towards the same limit as the head, 32,768 bytes. 32,000 + 41 =
  // 32,041 still fits and gets a 200, while two runs of 32,000 do not. In the last case neither
  // piece is too long alone, but 32,000 + 1,050 = 33,050 is.
  for (const Case& c : {
           Case{"the last empty line a bare LF", {head + "\n"}, 400},
           Case{"the last empty line a bare LF, read apart", {head, "\n"}, 400},
           Case{"a field ended by a bare LF", {"GET /pieces HTTP/1.1\r\nHost: localhost\n"}, 400},
           Case{"a request line ended by a bare LF", {"GET /pieces HTTP/1.1\n"}, 400},
           Case{"a bare LF and then CRLF", {head + "\n\r\n"}, 400},
           Case{"empty lines within the limit", {crlf_lines + request}, 200},
           Case{"empty lines beyond the limit", {crlf_lines + crlf_lines}, 431},
           Case{"empty lines beyond the limit, read apart", {crlf_lines, crlf_lines}, 431},
           Case{"empty lines and a head beyond the limit together",
                {crlf_lines, get("GET", "/pieces", "X-Pad: " + std::string(1000, 'p') + "\r\n")},
                431},
       }) {
    RawClient client(srv.port);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Read before the send: taken later, it could already include this piece, and the wait below
      // would then expect bytes that never come.
      const auto before = srv.registry->totals().bytes->received();
      client.send(c.pieces[i]);
      // The answer itself is the signal for the last piece. A server that refuses it may stop
      // reading before the counter gets that far.
      if (i + 1 == c.pieces.size()) break;
      ASSERT_TRUE(keel::core::testing::eventually([&] {
        return srv.registry->totals().bytes->received() >= before + c.pieces[i].size();
      })) << c.name;
    }
    const WireResponse r = client.read_response();
    EXPECT_EQ(r.status, c.status) << c.name;
    // The accepted request does not ask for a close, so its connection stays open and must not be
    // waited on.
    if (c.status != 200) {
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
  }
}

TEST(Serve, ARequestNeedsExactlyOneHost) {
  TestServer srv;
  // HTTP/1.0 gets no exemption, and two equal Host lines are refused just like two different ones.
  for (const char* head :
       {"GET /v1/transport HTTP/1.1\r\n\r\n", "GET /v1/transport HTTP/1.0\r\n\r\n",
        "GET /v1/transport HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
        // The first Host alone would pass the loopback check.
        "GET /v1/transport HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n"}) {
    RawClient c(srv.port);
    c.send(head);
    const WireResponse r = c.read_response();
    EXPECT_EQ(r.status, 400) << head;
    EXPECT_EQ(
        r.body,
        R"({"error":{"code":"bad_request","message":"a request needs exactly one Host header"}})")
        << head;
    EXPECT_TRUE(c.closed_by_server()) << head;
  }
}

TEST(Serve, AnOverlongChunkLineIsRefusedNotReset) {
  TestServer srv(streaming_routes());
  RawClient c(srv.port);
  // The chunk-extension line never ends within the read buffer.
  c.send("POST /default HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
         std::string(200 * 1024, 'e'));
  // Much of the long line may still be unread when the server gives up. Closing a TCP socket with
  // unread input can send a reset that destroys an answer on its way, so reading the whole 400
  // shows that it got through.
  const WireResponse r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"bad request"}})");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(Serve, RequestsFromOtherSitesAreRefusedOnEveryRoute) {
  TestServer srv;
  const std::string own = "http://127.0.0.1:" + std::to_string(srv.port);
  // Each call uses a new connection, so a refusal cannot affect the next one. An empty origin
  // leaves the header out altogether.
  const auto answer = [&](std::string_view method, std::string_view path, std::string_view origin) {
    RawClient c(srv.port);
    std::string extra = "Content-Length: 0\r\n";
    if (!origin.empty()) extra += "Origin: " + std::string(origin) + "\r\n";
    c.send(get(method, path, extra));
    return c.read_response();
  };
  const std::string refused =
      R"({"error":{"code":"forbidden","message":"this server does not answer requests from other sites"}})";
  // The last path has no route and still expects a 403 and not a 404: the origin is checked before
  // the path is looked up.
  for (const char* path : {"/v1/plex/link", "/v1/transport", "/v1/nothing"}) {
    // The last two are near misses: a loopback name with the port one too high, and the server's
    // own address with https for http. Scheme and port have to match as well as the host.
    for (const std::string& origin : {std::string("https://evil.example"), std::string("null"),
                                      "http://localhost:" + std::to_string(srv.port + 1),
                                      "https://127.0.0.1:" + std::to_string(srv.port)}) {
      const WireResponse r = answer("POST", path, origin);
      EXPECT_EQ(r.status, 403) << path << " " << origin;
      EXPECT_EQ(r.body, refused) << path << " " << origin;
    }
  }
  // The server's own pages, apps and tools (no Origin) reach the routes.
  for (const std::string& origin : {own, "http://localhost:" + std::to_string(srv.port),
                                    "http://[::1]:" + std::to_string(srv.port), std::string()}) {
    EXPECT_EQ(answer("GET", "/v1/transport", origin).status, 200) << origin;
    // Only the 403 is ruled out, since the test is about getting past the origin check, whatever
    // the route then answers.
    EXPECT_NE(answer("POST", "/v1/plex/link", origin).status, 403) << origin;
  }
}

TEST(Serve, StopClosesIdleConnectionsAndAbortsLongAnswersAfterTheGrace) {
  TestServer srv(streaming_routes());
  RawClient idle(srv.port);
  idle.send(get("GET", "/pieces"));
  EXPECT_EQ(idle.read_response().body, "abcd");
  RawClient streaming(srv.port);
  streaming.send(get("GET", "/endless"));
  // Reads raw bytes, because read_response would wait for the end of a body that has none. Seeing
  // a tick proves that the answer is under way before the stop. Should the server close early,
  // read_some throws, so the loop cannot spin.
  const std::string head_and_some = [&] {
    std::string s;
    char buf[256];
    while (s.find("tick") == std::string::npos) {
      const std::size_t n = streaming.socket().read_some(asio::buffer(buf));
      s.append(buf, n);
    }
    return s;
  }();
  EXPECT_NE(head_and_some.find("200 OK"), std::string::npos);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.stop_and_wait(10s));
  const auto took = std::chrono::steady_clock::now() - started;
  // The endless answer held the drain for the whole grace and was then aborted.
  EXPECT_GE(took, 1400ms);
  EXPECT_TRUE(idle.closed_by_server());
  streaming.read_to_end();  // ends: the connection was closed
  EXPECT_EQ(srv.registry->totals().open_streams.load(), 0u);
  // The one failure is the aborted answer; the finished /pieces answer is not counted.
  EXPECT_EQ(srv.registry->totals().failed_streams.load(), 1u);
  // The client's record outlives its connections, so at(0) still finds it, now with an empty list.
  EXPECT_TRUE(srv.registry->snapshot().at(0).connections.empty());

  // The port is free again.
  auto again = srv.binder.bind_tcp(*srv.settings_tx.get());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(again->address.port(), 0);
  again->stop.stop();
}

TEST(Serve, StopWithoutConnectionsEndsAtOnceAndFreesThePort) {
  TestServer srv;
  const std::uint16_t port = srv.port;
  // One second is less than the 1.4 s that the endless answer held up the stop in the test above,
  // so true means no grace was waited out.
  EXPECT_TRUE(srv.stop_and_wait(1s));
  keel::core::Settings s = TestServer::ephemeral();
  // Asks for the very number just given up. With port 0 the bind could succeed even while the old
  // listener was still open.
  s.network.port = port;
  auto again = srv.binder.bind_tcp(s);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->address.port(), port);
  again->stop.stop();
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<tl::expected<listeners::TcpServer, std::string>>> retry(
    listeners::Binder binder, keel::core::Settings settings) {
  // Both parameters are taken by value and live in the coroutine frame, so a caller may pass
  // temporaries that are gone before the last attempt.
  co_return co_await listeners::bind_with_retry(std::move(binder), std::move(settings));
}

TEST(Bind, BusyPortPreBindCheckAndRetry) {
  TestServer srv;
  keel::core::Settings s = TestServer::ephemeral();
  s.network.port = srv.port;
  auto busy = srv.binder.bind_tcp(s);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "Could not listen on TCP port " + std::to_string(srv.port) +
                              ": that port is already in use by another program");

  // A copy, so that the check stays out of srv.binder, which the retries below use.
  auto checked = srv.binder;
  checked.pre_bind_check = [](const keel::core::Settings&) -> std::optional<std::string> {
    return "not today";
  };
  // An ephemeral port would have bound, so this error can only come from the check, and its text
  // is passed on unchanged.
  EXPECT_EQ(checked.bind_tcp(TestServer::ephemeral()).error(), "not today");

  const auto started = std::chrono::steady_clock::now();
  // Blocks the test thread while srv.io runs the coroutine. The server holds its port all along,
  // so the attempts run out and the last error equals that of a single bind.
  auto last = asio::co_spawn(srv.io, retry(srv.binder, s), asio::use_future).get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(last->error(), busy.error());

  auto first =
      asio::co_spawn(srv.io, retry(srv.binder, TestServer::ephemeral()), asio::use_future).get();
  ASSERT_TRUE(first->has_value());
  (*first)->stop.stop();
}

// Lowers the descriptor limit to the lowest free descriptor, so the next one cannot be made.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // F_GETFD fails on a number that is not open, so the loop stops at the first gap. New
    // descriptors take the lowest free number and must stay below the soft limit: with 0 to 11
    // open, the limit becomes 12 and number 12 is refused.
    int lowest = 0;
    while (::fcntl(lowest, F_GETFD) != -1) ++lowest;
    // Copying keeps the hard limit as it was, so the destructor may raise the soft one again
    // without privileges.
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Serve, AcceptErrorsAreRetriedUntilAcceptingWorksAgain) {
  // Lives outside the inner block, so the text is read after the server is gone and no warning can
  // be added during the count.
  keel::core::testing::CapturedLog log;
  {
    TestServer srv;
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.open(asio::ip::tcp::v4());  // made before the limit; connecting needs no descriptor
    {
      // The limit holds for the whole process and so also for the server, which runs inside it.
      NoNewDescriptors limit;
      // Succeeds although the server cannot accept: the kernel completes the handshake and keeps
      // the connection in the listen queue.
      client.connect({asio::ip::make_address("127.0.0.1"), srv.port});
      std::this_thread::sleep_for(350ms);
    }
    const std::string req = get("GET", "/v1/transport");
    // The same waiting connection is used, so an answer shows that a later attempt picked it up
    // once descriptors were available.
    asio::write(client, asio::buffer(req));
    std::string got(256, '\0');
    const std::size_t n = client.read_some(asio::buffer(got));
    got.resize(n);
    EXPECT_NE(got.find(R"({"kind":"tcp"})"), std::string::npos);
  }
  const std::string text = log.text();
  std::size_t warnings = 0;
  for (std::size_t p = text.find("TCP accept failed; retrying"); p != std::string::npos;
       p = text.find("TCP accept failed; retrying", p + 1)) {
    ++warnings;
  }
  // One warning per attempt, an attempt every 100 ms.
  EXPECT_GE(warnings, 2u);
  // In 350 ms, attempts fall at about 0, 100, 200 and 300 ms, which makes four; the bounds leave
  // room for timers that run late or early.
  EXPECT_LE(warnings, 5u);
  EXPECT_NE(text.find("Too many open files"), std::string::npos);
}

TEST(Bind, ErrorTexts) {
  using keel::core::IoError;
  EXPECT_EQ(listeners::bind_error_text(80, IoError::from_errno(EACCES)),
            "Could not listen on TCP port 80: permission denied");
  // This errno has no wording of its own and falls back on the system's text, which is taken from
  // IoError here so that the test does not depend on the platform.
  EXPECT_EQ(listeners::bind_error_text(47800, IoError::from_errno(EADDRNOTAVAIL)),
            "Could not listen on TCP port 47800: " + IoError::from_errno(EADDRNOTAVAIL).text());
}

}  // namespace
