#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/transport/serve.hpp"
#include "keel/transport/testing/loopback_client.hpp"
#include "keel/transport/testing/service_call.hpp"

namespace asio = boost::asio;
namespace http = keel::transport::http;
namespace serve = keel::transport::serve;
using asio::ip::tcp;
using keel::transport::testing::ScriptedService;
using namespace std::chrono_literals;

namespace {

// The body of /N: N bytes of a pattern that shows a lost or repeated piece.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

std::shared_ptr<ScriptedService> sized_answers() {
  return std::make_shared<ScriptedService>([](http::Request& req) {
    const std::size_t n = std::stoul(std::string(req.path().substr(1)));
    return http::Response::with_body(200, "text/plain", pattern(n));
  });
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

using Client = keel::transport::testing::LoopbackClient;

// A listening socket on 127.0.0.1 and a runtime of two threads; `serve_one` serves the next
// connection with serve_http on its own connection strand.
struct Served {
  asio::io_context io{2};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::shared_ptr<keel::transport::ByteCounter> bytes =
      std::make_shared<keel::transport::ByteCounter>();

  serve::ServeEnd serve_one(http::ServicePtr service) {
    tcp::socket socket(serve::connection_strand(io.get_executor()));
    acceptor.accept(socket);
    auto ex = socket.get_executor();
    auto done = asio::co_spawn(ex,
                               serve::serve_http(std::move(socket), std::move(service),
                                                 keel::core::StopSignal(), {}, bytes),
                               asio::use_future);
    std::thread a([this] { io.run(); });
    std::thread b([this] { io.run(); });
    const serve::ServeEnd end = done.get();
    a.join();
    b.join();
    io.restart();
    return end;
  }
};

TEST(SendPath, AnswersBeyondWhatTheSocketTakesAtOnceArriveWholeAndInOrder) {
  Served s;
  std::thread client([port = s.port] {
    // A small receive buffer that is not read for a moment: the large answers go out in part
    // at once and the rest as the client takes it.
    Client c(port, 4096);
    ASSERT_TRUE(c.connected());
    const std::size_t sizes[] = {100, 20 * 1024, 8 * 1024 * 1024, 5};
    std::string batch;
    for (std::size_t n : sizes) batch += get("/" + std::to_string(n));
    c.send(batch);
    std::this_thread::sleep_for(100ms);
    for (std::size_t n : sizes) {
      const auto body = c.body();
      ASSERT_TRUE(body.has_value()) << n;
      EXPECT_EQ(body->size(), n);
      EXPECT_TRUE(*body == pattern(n)) << n;
    }
    // The connection goes on after them.
    c.send(get("/7"));
    EXPECT_EQ(c.body(), pattern(7));
    c.finish();
    EXPECT_TRUE(c.closed());
  });
  const auto end = s.serve_one(sized_answers());
  client.join();
  EXPECT_FALSE(end.error) << end.error.message();
  EXPECT_FALSE(end.failed);
  EXPECT_GE(s.bytes->sent(), 8u * 1024 * 1024);
}

TEST(SendPath, ARequestSentBeforeTheAcceptIsAnsweredAndAFinEndsCleanly) {
  struct Case {
    const char* name;
    std::string sent;  // before the server accepts, then the client's FIN
    std::vector<std::size_t> answers;
  };
  const Case cases[] = {
      {"one request", get("/3"), {3}},
      {"two pipelined", get("/3") + get("/40000"), {3, 40000}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    Client client(s.port);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    client.finish();
    std::this_thread::sleep_for(20ms);  // the bytes and the FIN are there before the accept
    const auto end = s.serve_one(sized_answers());
    EXPECT_FALSE(end.error) << end.error.message();
    EXPECT_FALSE(end.timed_out);
    for (std::size_t n : c.answers) EXPECT_EQ(client.body(), pattern(n));
    EXPECT_TRUE(client.closed());
  }
}

TEST(SendPath, HeadsSmallAndLargeOnOneConnectionEachKeepTheirOwnFields) {
  // Each answer names the fields, body and marks of its own request: the room a head's fields
  // take is reused by the next head, also after one that needed more of it than usual, and
  // nothing an earlier request carried is left on a later one.
  struct Mark {};
  auto echo = std::make_shared<ScriptedService>([](http::Request& req) {
    std::string body = req.target;
    for (const auto& f : req.headers.fields()) body += "|" + f.name + "=" + f.value;
    body += "|body=" + req.body;
    if (req.extensions.get<Mark>() != nullptr) body += "|marked";
    req.extensions.insert(Mark{});
    return http::Response::with_body(200, "text/plain", std::move(body));
  });
  const std::string pad(20 * 1024, 'p');
  struct Head {
    std::string target;
    std::string extra;  // header lines after Host
    std::string body;
  };
  const Head heads[] = {
      {"/a", "X-Echo: one\r\n", ""},
      {"/b-large", "X-Pad: " + pad + "\r\nX-Echo: two\r\n", ""},
      {"/c", "", ""},
      {"/d", "X-Echo: three\r\nX-More: " + std::string(100, 'm') + "\r\n", ""},
      {"/e", "Content-Length: 4\r\n", "data"},
      {"/f", "", ""},
  };
  Served s;
  std::thread client([&] {
    Client c(s.port);
    ASSERT_TRUE(c.connected());
    for (const auto& h : heads) {
      c.send("GET " + h.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.extra + "\r\n" + h.body);
      std::string expected = h.target + "|Host=127.0.0.1";
      for (std::string_view rest = h.extra; !rest.empty();) {
        const auto line_end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, line_end);
        const auto colon = line.find(": ");
        expected +=
            "|" + std::string(line.substr(0, colon)) + "=" + std::string(line.substr(colon + 2));
        rest.remove_prefix(line_end + 2);
      }
      expected += "|body=" + h.body;
      EXPECT_EQ(c.body(), expected) << h.target;
    }
    c.finish();
    EXPECT_TRUE(c.closed());
  });
  const auto end = s.serve_one(echo);
  client.join();
  EXPECT_FALSE(end.error) << end.error.message();
  EXPECT_FALSE(end.failed);
}

TEST(SendPath, BytesThatArriveAfterTheServerEmptiedTheSocketAreRead) {
  // Each piece goes out once the server has had time to read everything before it, so its
  // reads keep finding the socket empty: the bytes that come later must still wake it. An
  // answer expected after a piece is read before the next piece goes out.
  auto answers = std::make_shared<ScriptedService>([](http::Request& req) {
    if (req.method == http::Method::Post) {
      return http::Response::with_body(200, "text/plain", req.body);
    }
    return http::Response::with_body(200, "text/plain",
                                     pattern(std::stoul(std::string(req.path().substr(1)))));
  });
  auto post = [](std::string_view target, std::size_t length) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string large = pattern(40000);  // more than one read takes
  struct Step {
    std::string send;
    std::optional<std::string> answer;  // read after the piece went out
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string head = get("/5");
  const Case cases[] = {
      {"a head in pieces",
       {{head.substr(0, 9), {}}, {head.substr(9, 12), {}}, {head.substr(21), pattern(5)}}},
      {"a body after its head", {{post("/p", 6), {}}, {"abc", {}}, {"def", "abcdef"}}},
      {"keep-alive requests one at a time",
       {{get("/3"), pattern(3)}, {get("/4"), pattern(4)}, {get("/30000"), pattern(30000)}}},
      {"a body larger than a read, then a request on its own",
       {{post("/p", large.size()) + large, large}, {get("/2"), pattern(2)}}},
      {"pipelined requests after a pause",
       {{get("/1"), pattern(1)}, {get("/6") + get("/7"), pattern(6)}, {"", pattern(7)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    std::thread client([&] {
      Client conn(s.port);
      ASSERT_TRUE(conn.connected());
      for (const Step& step : c.steps) {
        conn.send(step.send);
        if (step.answer) {
          EXPECT_EQ(conn.body(), *step.answer);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
      conn.finish();
      EXPECT_TRUE(conn.closed());
    });
    const auto end = s.serve_one(answers);
    client.join();
    EXPECT_FALSE(end.error) << end.error.message();
    EXPECT_FALSE(end.timed_out);
  }
}

TEST(SendPath, ConnectionStrandsStayInsideTheExecutorOverAnIoContext) {
  asio::io_context io;
  const auto over_io = serve::connection_strand(io.get_executor());
  EXPECT_NE(over_io.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  // Any other executor still gets a strand of its own.
  asio::thread_pool pool(1);
  const auto over_pool = serve::connection_strand(pool.get_executor());
  EXPECT_NE(over_pool.target<asio::strand<asio::any_io_executor>>(), nullptr);
  pool.join();
}

}  // namespace
