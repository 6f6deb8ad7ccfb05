/*
 * Runs the self-test's network side over real loopback sockets against a FakeServer that
 * misbehaves in chosen ways. exchange is tested first for its limits and raw bytes, then
 * http_checks for the rows it makes from such answers. The time limit runs in real time, while the
 * answer time shown in a row comes from a ManualClock. Each server lives on the test's stack and
 * must outlast the exchange with it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/selftest/checks.hpp"
#include "selftest/fake_server.hpp"

namespace keel::gui::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::testing::run_co;
using testing::FakeServer;
using namespace std::chrono_literals;

// The time limit and the size cap, 65536 bytes. Tests with a silent server wait out the full 300
// ms, so raising it slows them all.
constexpr ExchangeLimits kShort{300ms, 64 * 1024};

// Blocks until the exchange has ended. The request needs its blank line, because FakeServer
// answers only after reading "\r\n\r\n".
tl::expected<std::string, ExchangeError> exchange_with(const FakeServer& server,
                                                       ExchangeLimits limits = kShort) {
  return run_co(exchange(server.address(), "GET / HTTP/1.1\r\n\r\n", limits));
}

TEST(SelfTestExchange, ReadsUntilTheServerCloses) {
  FakeServer server(FakeServer::replies("HTTP/1.1 200 OK\r\n\r\nall of it"));
  EXPECT_EQ(exchange_with(server), "HTTP/1.1 200 OK\r\n\r\nall of it");
}

// Both servers go on for an hour or more (the trickle would reach the size cap after about 20
// minutes), so only the time limit ends the exchange with this error in the test's time.
TEST(SelfTestExchange, ASilentOrTricklingServerMeetsTheTimeLimit) {
  for (auto answer : {FakeServer::never_answers(), FakeServer::trickles(20ms)}) {
    FakeServer server(answer);
    const auto start = std::chrono::steady_clock::now();
    const auto got = exchange_with(server);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (ExchangeError{ExchangeFailure::TimedOut, "no answer within 0.3 s"}));
    // Only the lower bound is checked, so a busy machine cannot fail this; it shows that the
    // exchange did not give up early.
    EXPECT_GE(took, 300ms);
  }
}

// The cap itself is allowed: 65537 bytes fail, and exactly 65536 come back whole.
TEST(SelfTestExchange, AnAnswerPastTheSizeCapEndsTheExchange) {
  FakeServer server(FakeServer::replies(std::string(64 * 1024 + 1, 'x')));
  const auto got = exchange_with(server);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (ExchangeError{ExchangeFailure::TooLarge, "the answer is longer than 65536 bytes"}));

  FakeServer exact(FakeServer::replies(std::string(64 * 1024, 'x')));
  EXPECT_EQ(exchange_with(exact).value().size(), 64u * 1024);
}

TEST(SelfTestExchange, ARefusedConnectionGivesTheErrorText) {
  // A port the kernel hands out for bind(0) can be handed again to another test's client.
  const tcp::endpoint closed{asio::ip::address_v4::loopback(), core::testing::free_port()};
  const auto got = run_co(exchange(closed, "GET / HTTP/1.1\r\n\r\n", kShort));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ExchangeFailure::Io);
  // 111 is ECONNREFUSED on Linux, so the expected text ties this test to that platform.
  EXPECT_EQ(got.error().text, "Connection refused (os error 111)");
}

TEST(SelfTestExchange, HttpChecksReportEachWayAnAnswerCanFail) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    FakeServer::Answer answer;
    const char* hello;
    const char* library;
  };
  // One canned answer serves both requests, so it must suit or spoil both rows at once. With "app"
  // as a number and "items" as an object the JSON parses but neither message is accepted. The last
  // two rows show that an empty name and a null revision still pass.
  const Case cases[] = {
      {FakeServer::never_answers(), "no answer within 0.3 s", "no answer within 0.3 s"},
      {FakeServer::replies("HTTP/1.1 404 Not Found\r\n\r\n{}"), "the server answered HTTP 404",
       "the server answered HTTP 404"},
      {FakeServer::replies(ok + "<html>"), "the answer is not JSON", "the answer is not JSON"},
      {FakeServer::replies(ok + R"({"app":7,"items":{},"revision":1})"),
       "the answer is not a hello message", "the answer is not a library"},
      {FakeServer::replies(ok + "[]"), "the answer is not a hello message",
       "the answer is not a library"},
      {FakeServer::replies("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "ffffffffffffffff\r\n{}\r\n0\r\n\r\n"),
       "the chunked body is damaged", "the chunked body is damaged"},
      {FakeServer::replies("SSH-2.0-OpenSSH_9.2\r\n"), "the answer is not an HTTP response",
       "the answer is not an HTTP response"},
      {FakeServer::replies(ok + R"({"app":"Vorelan Server","items":[1],"revision":3})"),
       "Vorelan Server answered in 0 ms", "1 title"},
      {FakeServer::replies(ok + R"({"app":"","items":[1,2],"revision":null})"), " answered in 0 ms",
       "2 titles"},
  };
  // Nobody advances this clock, so the time taken is exactly "0 ms" however long the exchange
  // really lasts.
  core::testing::ManualClock clock;
  for (const auto& c : cases) {
    FakeServer server(c.answer);
    const auto checks = run_co(http_checks(server.address(), clock, kShort));
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].name, "Answers a request on this Mac");
    EXPECT_EQ(checks[0].detail, c.hello);
    EXPECT_EQ(checks[1].name, "Serves the library");
    EXPECT_EQ(checks[1].detail, c.library);
    // The outcome is derived from the wanted library text: only a title count such as "1 title" or
    // "2 titles" means that both rows pass. A new failing case must not end in those words.
    const bool passed = std::string_view(c.library).ends_with(" title") ||
                        std::string_view(c.library).ends_with(" titles");
    EXPECT_EQ(checks[0].outcome, passed ? CheckOutcome::Pass : CheckOutcome::Fail);
    EXPECT_EQ(checks[1].outcome, passed ? CheckOutcome::Pass : CheckOutcome::Fail);
  }

  // Without an address nothing is asked, and both rows are still present, as skipped.
  const auto without = run_co(http_checks(std::nullopt, clock, kShort));
  EXPECT_EQ(without,
            (std::vector<Check>{
                Check::skipped("Answers a request on this Mac", "there is no TCP listener to ask"),
                Check::skipped("Serves the library", "there is no TCP listener to ask")}));
}

// The other tests pass kShort, so only this one would notice a changed default.
TEST(SelfTestExchange, TheDefaultLimitIsFiveSeconds) {
  EXPECT_EQ(ExchangeLimits{}.time_limit, 5s);
  EXPECT_EQ(time_limit_text(ExchangeLimits{}.time_limit), "no answer within 5 s");
}

}  // namespace
}  // namespace keel::gui::selftest
