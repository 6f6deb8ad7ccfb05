/*
 * Exercises a running server from outside with curl, bare sockets and the project's own client.
 * The bare sockets send what the other two would not: malformed or unfinished heads, or nothing at
 * all. Reading a raw reply ends only when the connection does, so these tests also depend on the
 * server closing it after a reply, a bad head or a read time-out.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keel/core/testing/run_tool.hpp"
#include "sheenvale/http/http_client.hpp"
#include "sheenvale/http/http_server.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::run_tool;

// The count is atomic because the handler runs on another thread than the test that reads it. The
// handler keeps the bare pointer, so the tests declare the counter before the server, which is
// then destroyed first.
HTTPHandler routes(std::atomic<int>* calls = nullptr) {
  return [calls](const HTTPRequest& r) {
    if (calls) ++*calls;
    if (r.path == "/busy") return HTTPResponse::text(503, "busy\n");
    if (r.path == "/json") return HTTPResponse::text(200, "{\"a\":1}", "application/json");
    return HTTPResponse::text(404, "not found\n");
  };
}

std::string base(const HTTPServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// curl -i: the status line, the headers and the body as received.
std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv).out;
}

int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. The caller owns
  // the returned descriptor.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Zero means the peer closed and a negative value an error; both end the loop and keep what came
  // before.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(HttpServerPeer, CurlSeesTheFixedAnswers) {
  HTTPServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, routes()));
  std::string busy = curl({base(server) + "/busy"});
  EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(busy.ends_with("\r\n\r\nbusy\n"));

  // The handler would answer /json with 200, so the 405 shows that the method is refused before
  // the route is looked at.
  std::string wrong = curl({"-X", "PUT", base(server) + "/json"});
  EXPECT_EQ(wrong.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << wrong;
  EXPECT_TRUE(wrong.ends_with("GET, HEAD or POST only\n"));

  std::string ok = curl({base(server) + "/json"});
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("{\"a\":1}"));

  std::string head = curl({"-I", base(server) + "/json"});
  // The length is that of the 7-byte JSON body, which HEAD leaves out.
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

TEST(HttpServerPeer, ShortRequestLineGets400) {
  HTTPServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, routes()));
  int fd = connect_raw(server.port());
  std::string req = "GET\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nbad request\n"));
}

TEST(HttpServerPeer, BadHeadsAreClosedWithoutAnswer) {
  std::atomic<int> calls = 0;
  HTTPServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, routes(&calls), {std::chrono::milliseconds(300), 8}));
  // In turn: a head that grows too long, a byte that is not UTF-8, line ends without carriage
  // returns, and a head cut off halfway, which only the 300 ms read time-out can end.
  for (std::string req : {std::string(20000, 'a'), std::string("GET /\xFF HTTP/1.1\r\n\r\n"),
                          std::string("GET / HTTP/1.1\nHost: x\n\n"), std::string("GET / HT")}) {
    int fd = connect_raw(server.port());
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(fd), "") << req.substr(0, 20);
    ::close(fd);
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpServerPeer, LoopbackOnly) {
  for (const char* bind : {"0.0.0.0", "::1", "localhost", "10.0.0.1"}) {
    HTTPServer server;
    EXPECT_FALSE(server.start(bind, 0, routes())) << bind;
    EXPECT_EQ(server.listener(), -1);
  }
}

TEST(HttpServerPeer, ConnectionCapQueuesTheNextClient) {
  std::atomic<int> calls = 0;
  HTTPServer server;
  ASSERT_TRUE(server.start("127.0.0.1", 0, routes(&calls), {std::chrono::milliseconds(400), 1}));
  // An idle client holds the only slot until the read time-out closes it. The time-out starts
  // no sooner than its connection, so the wait is measured from before it: a stall between the
  // two connections cannot shorten what is measured.
  auto started = std::chrono::steady_clock::now();
  int idle = connect_raw(server.port());
  std::thread watcher([&] { read_all(idle); });
  // The listen queue is first come first served, so the second client waits for the idle one's
  // time-out; a lower bound on the wait holds however loaded the machine is.
  auto reply = http_get(base(server) + "/json", 10);
  auto waited = std::chrono::steady_clock::now() - started;
  // Join before the close: the watcher uses the descriptor until the server ends the idle
  // connection.
  watcher.join();
  ::close(idle);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second, 200);
  // 100 ms below the configured 400 leaves some slack, while a server without the cap would
  // normally answer far sooner.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The idle client sent no request, so only the second one reached the handler.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sheenvale
