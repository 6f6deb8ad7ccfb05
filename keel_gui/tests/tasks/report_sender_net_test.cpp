/*
 * Sends benchmark reports over real loopback connections and checks the request as well as the
 * result. OneAnswer accepts a single connection on its own thread, records the request's head and
 * body and answers with a chosen status, while send() runs the sender's coroutine to its end on
 * the calling thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "keel/core/json.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/tasks/benchmark_source.hpp"

namespace keel::gui::tasks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers one request on 127.0.0.1 with `status` and keeps what it was sent.
class OneAnswer {
 public:
  // Port 0 lets the system choose a free one, which address() reads back. The acceptor is already
  // listening when the constructor returns, so a client may connect before the thread reaches
  // accept().
  explicit OneAnswer(int status)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, status] { serve(status); }) {}
  // Waits for the one exchange to end, so each instance needs a client that connects; without one
  // the join would block.
  ~OneAnswer() { thread_.join(); }

  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Both are filled in before the answer is written, so they are complete once the client has its
  // answer.
  std::string head;
  std::string body;

 private:
  void serve(int status) {
    tcp::socket s(io_);
    acceptor_.accept(s);
    asio::streambuf buf;
    // The read may go past the blank line that ends the head: n marks that end, and the bytes
    // after it already belong to the body.
    const std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    head = data.substr(0, n);
    const auto at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the line break after the number.
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    body = data.substr(n);
    boost::system::error_code ec;
    while (body.size() < length && !ec) {
      char chunk[4096];
      const std::size_t got = s.read_some(asio::buffer(chunk), ec);
      body.append(chunk, got);
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    asio::write(s, asio::buffer(answer), ec);
  }

  // The order matters: the thread starts in the initialiser list and uses the two members above it
  // at once.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

tl::expected<void, std::string> send(ReportSender& sender, core::json::Value report) {
  asio::io_context io;
  auto done = asio::co_spawn(io, sender.send(std::move(report)), asio::use_future);
  io.run();
  return done.get();
}

TEST(HttpReportSender, PostsTheReportAsJsonAndCountsA2xxAsSent) {
  const auto report = core::json::Value::parse(R"({"gpu":"Test GPU","items":[]})");
  struct Case {
    int status;
    std::string want;  // empty: sent
  };
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {500, "the service answered 500"},
      {404, "the service answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string head;
    std::string body;
    {
      // The inner scope ends the service before the next case, so the request is copied out first.
      OneAnswer service(c.status);
      // A trailing slash on the address is not doubled.
      auto sender = http_report_sender(service.address() + "/");
      const auto sent = send(*sender, report);
      EXPECT_EQ(sent ? std::string() : sent.error(), c.want);
      head = service.head;
      body = service.body;
    }
    EXPECT_TRUE(head.starts_with("POST /api/v1/benchmark/report HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    // Compared as parsed values, so the spacing of the body does not matter.
    EXPECT_EQ(core::json::Value::parse(body), report);
  }
}

TEST(HttpReportSender, FailsWithoutAnAddressOrAService) {
  const auto report = core::json::Value::parse(R"({"items":[]})");
  EXPECT_EQ(send(*http_report_sender(std::nullopt), report).error(),
            "no report service address is set");
  EXPECT_EQ(send(*http_report_sender(""), report).error(), "no report service address is set");

  // Not a bind(0) port let go: the kernel may hand that one to another test's client meanwhile.
  const std::uint16_t closed = core::testing::free_port();
  EXPECT_EQ(send(*http_report_sender("http://127.0.0.1:" + std::to_string(closed)), report).error(),
            "could not connect to the server");
}

}  // namespace
}  // namespace keel::gui::tasks
