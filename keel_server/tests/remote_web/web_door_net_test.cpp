// The web door against a stand-in Portwick that keeps Portwick's start-up contract and frames
// and relays each link to the test, which plays the browser: offers answered through one
// helper, the link's failure texts, and a session that answers framed requests, a large
// streamed body paced by credit among them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser_end.hpp"
#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/remote/web/helper.hpp"
#include "keel/server/remote/web/session.hpp"
#include "keel/server/remote/web/stream.hpp"
#include "keel/transport/testing/quic_loop.hpp"
#include "portwick/frame.hpp"

namespace keel::server::remote::web_door {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using asio::ip::tcp;
using testing::Browser;
using web_door_helper::HelperOptions;
using web_door_helper::WebDoorHelper;

char pattern_at(std::uint64_t i) { return static_cast<char>((i * 131 + 7) % 251); }

// A body that arrives in pieces of 1 MiB.
class PatternSource final : public http::BodySource {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  std::optional<std::uint64_t> size() const override { return size_; }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    const std::uint64_t n = std::min<std::uint64_t>(1 << 20, size_ - at_);
    piece_.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) piece_[i] = pattern_at(at_ + i);
    at_ += n;
    co_return std::string_view(piece_);
  }

 private:
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::string piece_;
};

// A body that never ends, whatever cancels its request, until `release`: an answer that goes
// on after its session ended (an event stream, say).
class EndlessSource final : public http::BodySource {
 public:
  explicit EndlessSource(std::shared_ptr<std::atomic<bool>> release)
      : release_(std::move(release)) {}
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    if (!first_) {
      first_ = true;
      co_return std::string_view("first");
    }
    // Deaf to the request's cancellation, as an answer that waits on something else.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    while (!release_->load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::string_view();
  }

 private:
  std::shared_ptr<std::atomic<bool>> release_;
  bool first_ = false;
};

class TestRouter final : public http::Service {
 public:
  asio::awaitable<http::Response> call(http::Request& req) const override {
    if (req.target == "/v1/hello") co_return http::Response::json(R"({"hi":1})");
    if (req.target == "/big") {
      http::Response r;
      r.body = http::Body::stream(std::make_unique<PatternSource>(kBig));
      co_return r;
    }
    if (req.target == "/endless") {
      http::Response r;
      r.body = http::Body::stream(std::make_unique<EndlessSource>(release));
      co_return r;
    }
    if (req.target == "/echo") {
      std::string seen = req.method_token + " " + std::to_string(req.body.size());
      for (const auto& f : req.headers.fields()) seen += " " + f.name + "=" + f.value;
      co_return http::Response::with_body(200, "text/plain", seen);
    }
    co_return http::Response::with_body(404, "text/plain", "no");
  }
  static constexpr std::uint64_t kBig = 20u << 20;
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

struct Rig {
  Rig() {
    hub = RemoteHub::make(std::nullopt, core::SystemClock::make());
    device = IdentityKey::generate().public_text();
    auto joined = loop.run(hub->join(device, "Browser", DeviceKind::Handheld));
    EXPECT_TRUE(joined);
    ctx.display_name = [] { return std::string("Test PC"); };
    ctx.hub = hub;
    ctx.router = router;
    ctx.registry = transport::ConnectionRegistry::with_events(core::SystemClock::make(),
                                                              core::EventBus::make());
    ctx.stop = stop;
    ctx.home_test = [](const asio::ip::address& a) {
      return a.is_v4() && (a.to_v4().to_uint() >> 16) == ((192u << 8) | 168u);
    };
  }
  ~Rig() {
    router->release->store(true);
    stop.stop();
    if (session.valid()) session.wait();
  }

  // Answers the browser's offer and starts its session.
  void open(Browser& browser) {
    auto link = loop.run(helper.open(device, browser.offer()));
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->answer, "answer for " + browser.offer());
    browser.accept();
    auto paired = hub->device(device);
    session = asio::co_spawn(asio::make_strand(loop.ex()), serve(*paired, ctx, std::move(*link)),
                             asio::use_future);
  }

  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  transport::testing::QuicLoop loop{2};
  WebDoorHelper helper{HelperOptions{KEEL_FAKE_PORTWICK}};
  std::shared_ptr<RemoteHub> hub;
  std::string device;
  core::StopSignal stop;
  door::DoorContext ctx;
  std::future<void> session;
};

TEST(WebDoorHelperLink, OffersShareOneHelperAndAnEndedOneIsReplaced) {
  Rig rig;
  Browser a;
  Browser b;
  auto first = asio::co_spawn(rig.loop.ex(), rig.helper.open("a", a.offer()), asio::use_future);
  auto second = asio::co_spawn(rig.loop.ex(), rig.helper.open("b", b.offer()), asio::use_future);
  auto la = first.get();
  auto lb = second.get();
  ASSERT_TRUE(la) << la.error();
  ASSERT_TRUE(lb) << lb.error();
  EXPECT_EQ(la->answer, "answer for " + a.offer());
  EXPECT_EQ(lb->answer, "answer for " + b.offer());
  const auto pid = rig.helper.helper_pid();
  ASSERT_TRUE(pid);

  ::kill(*pid, SIGKILL);
  // The helper's own handle reaps it; wait until it is gone.
  for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Browser c;
  auto lc = rig.loop.run(rig.helper.open("c", c.offer()));
  ASSERT_TRUE(lc) << lc.error();
  EXPECT_NE(rig.helper.helper_pid(), pid);
}

TEST(WebDoorHelperLink, FailuresComeBackAsTheLinksTexts) {
  struct Case {
    const char* env;
    const char* value;
    std::string offer;
    std::string error;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, "error:the offer is not JSON", "the offer is not JSON"},
      {nullptr, nullptr, "type4", "the helper sent 4"},
      {"FAKE_PORTWICK_LINE", "listening 10.1.2.3:4000", "x",
       "the helper said listening 10.1.2.3:4000\n"},
      {"FAKE_PORTWICK_LINE", "  listening nowhere", "x", "the helper said   listening nowhere\n"},
      {"FAKE_PORTWICK_LINE", "ready", "x", "the helper said ready\n"},
      {"FAKE_PORTWICK_SILENT", "1", "x", "the helper didn't start in time"},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv(c.env, c.value, 1);
    transport::testing::QuicLoop loop{1};
    WebDoorHelper helper{HelperOptions{KEEL_FAKE_PORTWICK, std::chrono::milliseconds(500)}};
    auto link = loop.run(helper.open("b", c.offer));
    if (c.env) ::unsetenv(c.env);
    ASSERT_FALSE(link) << c.offer;
    EXPECT_EQ(link.error(), c.error);
  }
  transport::testing::QuicLoop loop{1};
  WebDoorHelper missing{HelperOptions{"/nonexistent/Portwick"}};
  EXPECT_FALSE(loop.run(missing.open("b", "x")));
  EXPECT_EQ(web_door_helper::find_helper_for("/nonexistent/bin/server").error(),
            "Portwick is missing");
}

TEST(WebDoorHelperLink, ThePortwickProgramIsFoundBesideTheServerOrInTheBuildTree) {
  core::testing::TempDir dir;
  const auto touch = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  };
  // The build tree: build/keel_gui/vorelan-server beside build/portwick/portwick.
  touch(dir / "build/portwick/portwick");
  EXPECT_EQ(web_door_helper::find_helper_for(dir / "build/keel_gui/vorelan-server").value(),
            dir / "build/portwick/portwick");
  // Installed beside the server, the program's own name comes first.
  touch(dir / "build/keel_gui/Portwick");
  EXPECT_EQ(web_door_helper::find_helper_for(dir / "build/keel_gui/vorelan-server").value(),
            dir / "build/keel_gui/Portwick");
}

TEST(WebDoorHelperLink, ListeningAddressMustBeThisPcsLoopback) {
  using web_door_helper::listening_address;
  EXPECT_TRUE(listening_address("  listening 127.0.0.1:5000 \n"));
  EXPECT_FALSE(listening_address("listening 127.0.0.2:5000"));
  EXPECT_FALSE(listening_address("listening 0.0.0.0:5000"));
  EXPECT_FALSE(listening_address("listening [::1]:5000"));
  EXPECT_FALSE(listening_address("listening 127.0.0.1:99999"));
  EXPECT_TRUE(web_door_helper::parse_socket_address("[fe80::1]:9"));
  EXPECT_FALSE(web_door_helper::parse_socket_address("fe80::1:9"));
}

TEST(WebDoorSession, AnswersFramedRequestsAndALargeBodyPacedByCredit) {
  Rig rig;
  Browser browser;
  rig.open(browser);
  browser.link(portwick::FrameType::SelectedAddress, "192.168.1.20:5000");

  browser.send(1, Kind::Head, R"({"method":"GET","url":"/v1/hello"})");
  browser.send(1, Kind::End, "");
  EXPECT_EQ(
      browser.next(),
      frame(1, Kind::Head, R"({"status":200,"headers":[["content-type","application/json"]]})"));
  EXPECT_EQ(browser.next(), frame(1, Kind::Body, R"({"hi":1})"));
  EXPECT_EQ(browser.next(), frame(1, Kind::End, ""));

  browser.send(4294967295u, Kind::Head, R"(["GET","/big"])");
  browser.send(4294967295u, Kind::End, "");
  auto head = browser.next();
  ASSERT_TRUE(head);
  EXPECT_EQ(read_frame(*head)->kind, 0);
  std::uint64_t got = 0;
  bool same = true;
  // Without credit the stream pauses once the first 16 MiB went out.
  while (got < kFirstCredit) {
    auto f = browser.next();
    ASSERT_TRUE(f);
    const auto v = read_frame(*f);
    ASSERT_EQ(v->stream, 4294967295u);
    ASSERT_EQ(v->kind, 1);
    ASSERT_LE(v->payload.size(), kBodyPiece);
    for (std::size_t i = 0; i < v->payload.size(); ++i)
      same &= v->payload[i] == pattern_at(got + i);
    got += v->payload.size();
  }
  EXPECT_EQ(got, kFirstCredit);
  // The id is taken while its answer runs.
  browser.send(4294967295u, Kind::Head, R"({"method":"GET","url":"/v1/hello"})");
  const auto refused = browser.next();
  EXPECT_TRUE(refused == frame(4294967295u, Kind::Error, "stream id in use"))
      << (refused ? refused->substr(0, 40) : "(end)");
  // A grant beyond the largest counts as the largest.
  browser.send(4294967295u, Kind::Credit, std::string("\xFF\xFF\xFF\xFF", 4));
  for (;;) {
    auto f = browser.next();
    ASSERT_TRUE(f);
    const auto v = read_frame(*f);
    if (v->kind == 2) break;
    ASSERT_EQ(v->kind, 1);
    for (std::size_t i = 0; i < v->payload.size(); ++i)
      same &= v->payload[i] == pattern_at(got + i);
    got += v->payload.size();
  }
  EXPECT_EQ(got, TestRouter::kBig);
  EXPECT_TRUE(same);

  // A finished id may be used again; the router sees the request as built.
  browser.send(4294967295u, Kind::Head,
               R"({"method":"POST","url":"/echo","headers":[["Host","x"],["X-Own","a b"]]})");
  browser.send(4294967295u, Kind::Body, "hello");
  browser.send(4294967295u, Kind::End, "");
  auto echo_head = browser.next();
  ASSERT_TRUE(echo_head);
  auto echo = browser.next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(read_frame(*echo)->payload, "POST 5 x-own=a b");
  EXPECT_TRUE(browser.next());  // end

  // The browser's row in the registry carries the session's bytes, as a tunnel's does.
  const auto clients = rig.ctx.registry->snapshot();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].address, asio::ip::make_address("192.168.1.20"));
  ASSERT_EQ(clients[0].connections.size(), 1u);
  const auto& row = clients[0].connections[0];
  EXPECT_GT(row.bytes_sent, TestRouter::kBig);
  EXPECT_LT(row.bytes_sent, TestRouter::kBig + 4096);
  // Three heads and the five bytes of the echo's body.
  EXPECT_GT(row.bytes_received, 5u + 3 * 10);
  EXPECT_LT(row.bytes_received, 512u);
}

TEST(WebDoorSession, RefusalsAreFramesOfTheirStream) {
  Rig rig;
  Browser browser;
  rig.open(browser);
  // Not yet known where the browser is: away, and the door serves the home only.
  browser.send(3, Kind::Head, R"({"method":"GET","url":"/v1/hello"})");
  browser.send(3, Kind::End, "");
  EXPECT_EQ(browser.next(), frame(3, Kind::Head, R"({"status":451,"headers":[]})"));
  EXPECT_EQ(browser.next(), frame(3, Kind::End, ""));

  browser.link(portwick::FrameType::SelectedAddress, "192.168.1.20:5000");
  browser.link(portwick::FrameType::Data, "abcd");  // not a frame
  browser.send(5, Kind::Body, "nobody waits");
  browser.send(5, Kind::Head, "{");
  EXPECT_EQ(browser.next(), frame(5, Kind::Error, "malformed request"));
  browser.send(6, Kind::Head, R"({"method":"GET","url":"//x"})");
  browser.send(6, Kind::End, "");
  EXPECT_EQ(browser.next(), frame(6, Kind::Error, "not a path"));
  browser.send(7, Kind::Head, R"({"method":"POST","url":"/echo"})");
  browser.send(7, Kind::Body, std::string(kRequestBodyLimit, 'a'));
  browser.send(7, Kind::End, "");
  EXPECT_TRUE(browser.next());  // head
  EXPECT_EQ(read_frame(*browser.next())->payload, "POST 4194304");
  EXPECT_TRUE(browser.next());  // end
  browser.send(8, Kind::Head, R"({"method":"POST","url":"/echo"})");
  browser.send(8, Kind::Body, std::string(kRequestBodyLimit, 'a'));
  browser.send(8, Kind::Body, "b");
  browser.send(8, Kind::End, "");
  EXPECT_EQ(browser.next(), frame(8, Kind::Error, "request too large"));

  // Removing the device ends the session and the link, and the browser's row goes with it.
  ASSERT_EQ(rig.ctx.registry->snapshot().size(), 1u);
  rig.hub->remove(rig.device);
  EXPECT_EQ(rig.session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(browser.next());
  EXPECT_TRUE(rig.ctx.registry->snapshot().empty());
}

// An answer still under way does not keep the browser's channel open once the session ends:
// the link to Portwick closes with the session, and Portwick ends the data channel.
TEST(WebDoorSession, AnEndedSessionClosesTheLinkWhileAnAnswerIsStillUnderWay) {
  Rig rig;
  Browser browser;
  rig.open(browser);
  browser.limit_reads(std::chrono::seconds(30));
  browser.link(portwick::FrameType::SelectedAddress, "192.168.1.20:5000");
  browser.send(3, Kind::Head, R"({"method":"GET","url":"/endless"})");
  browser.send(3, Kind::End, "");
  EXPECT_TRUE(browser.next());  // head
  EXPECT_TRUE(browser.next());  // the first piece; the rest never comes
  rig.hub->remove(rig.device);
  EXPECT_EQ(rig.session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(browser.next(), std::nullopt);
  EXPECT_FALSE(browser.timed_out()) << "the link stayed open after its session ended";
}

}  // namespace
}  // namespace keel::server::remote::web_door
