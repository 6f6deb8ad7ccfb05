#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "portwick/serve.hpp"
#include "portwick/testing/frame_client.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
using testing::FrameClient;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "c2VjcmV0LXRva2VuLTEyMw";

// Echoes data frames; a data frame "wait" is answered "waited" after `wait_for`.
class EchoRelay final : public Relay {
 public:
  EchoRelay(std::shared_ptr<Link> link, std::chrono::milliseconds wait_for,
            std::atomic<int>& closed)
      : link_(std::move(link)), wait_for_(wait_for), closed_(closed) {}

  asio::awaitable<void> pump(BufferedReader& reader) override {
    for (;;) {
      auto f = co_await reader.read();
      if (!f) co_return;
      if (f->type != FrameType::Data) continue;
      if (f->payload == "wait") {
        asio::steady_timer t(co_await asio::this_coro::executor, wait_for_);
        co_await t.async_wait(asio::use_awaitable);
        f->payload = "waited";
      }
      auto sent = co_await link_->send(FrameType::Data, f->payload);
      if (!sent) co_return;
    }
  }
  void close() noexcept override { ++closed_; }

 private:
  std::shared_ptr<Link> link_;
  std::chrono::milliseconds wait_for_;
  std::atomic<int>& closed_;
};

// Answers with the offer text itself; the offer "fail" fails.
class EchoAnswerer final : public Answerer {
 public:
  asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> open(
      std::shared_ptr<Link> link, std::string offer) override {
    {
      std::lock_guard lock(mutex_);
      offers_.push_back(offer);
    }
    if (offer == "fail") co_return tl::unexpected(std::string("bad offer text"));
    auto sent = co_await link->send(FrameType::Answer, offer);
    if (!sent) co_return tl::unexpected(sent.error().text());
    co_return std::make_unique<EchoRelay>(link, wait_for, closed);
  }

  std::vector<std::string> offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }

  std::chrono::milliseconds wait_for{0};
  std::atomic<int> closed{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> offers_;
};

// Portwick's accept loop and links on a context of their own thread.
class Door {
 public:
  explicit Door(ServeOptions options = {}, std::chrono::milliseconds relay_wait = 0ms)
      : work_(io_.get_executor()), listener_(*listen_loopback(io_.get_executor())) {
    answerer.wait_for = relay_wait;
    port = listener_.local_endpoint().port();
    asio::co_spawn(io_, accept_links(listener_, token_, answerer, options), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Door() {
    asio::post(io_, [this] { listener_.close(); });
    work_.reset();
    // Links still open hold the context; they end once their clients are gone.
    io_.stop();
    runner_.join();
  }

  EchoAnswerer answerer;
  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Token token_{std::string(kToken)};
  asio::ip::tcp::acceptor listener_;
  std::thread runner_;
};

void expect_answered(FrameClient& client, std::string_view offer) {
  auto answer = client.read();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, (Frame{FrameType::Answer, std::string(offer)}));
}

void expect_echo(FrameClient& client, std::string_view payload) {
  client.send(FrameType::Data, payload);
  auto back = client.read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (Frame{FrameType::Data, std::string(payload)}));
}

TEST(Serve, AnAcceptedHelloIsAnsweredAndDataRoundTrips) {
  Door door;
  FrameClient client(door.port);
  // Only the first newline ends the token.
  const std::string offer = "{\n\"type\": \"offer\",\n\"sdp\": \"v=0\"\n}\n";
  client.send_hello(kToken, offer);
  expect_answered(client, offer);
  expect_echo(client, "");
  expect_echo(client, std::string(kMaxFrameLength - 1, 'q'));
  // Frames of other types are read and dropped once the hello is done.
  for (std::uint8_t t : {0, 1, 2, 4, 5, 77}) client.send(static_cast<FrameType>(t), "ignored");
  expect_echo(client, "after the others");
  client.shutdown_send();
  EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
  EXPECT_EQ(door.answerer.closed.load(), 1);
  EXPECT_EQ(door.answerer.offers(), std::vector<std::string>{offer});
}

TEST(Serve, HellosAcceptedOrRefused) {
  const std::string token(kToken);
  const auto hello = [](std::string_view payload) {
    return encode_frame(FrameType::Hello, payload);
  };
  const auto header_only = [](std::uint32_t length) {
    const auto h = frame_header(FrameType::Hello, length - 1);
    return std::string(h.begin(), h.end());
  };
  // An offer well past the 256 KiB the hello was once cut at.
  const std::string large_offer(1024 * 1024, 'o');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> offer;  // the offer that reaches the answerer, or refused
  };
  const Case cases[] = {
      {"right token", hello(token + "\n{}"), "{}"},
      {"right token, empty offer", hello(token + "\n"), ""},
      {"a 1 MiB offer", hello(token + "\n" + large_offer), large_offer},
      {"a prefix of the token", hello(token.substr(0, token.size() - 1) + "\n{}"), std::nullopt},
      {"the token and one more", hello(token + "x\n{}"), std::nullopt},
      {"an empty token", hello("\n{}"), std::nullopt},
      {"no newline", hello(token), std::nullopt},
      {"empty payload", hello(""), std::nullopt},
      {"not a hello", encode_frame(FrameType::Data, token + "\n{}"), std::nullopt},
      {"length 0", header_only(0), std::nullopt},
      {"largest frame, cut short", header_only(kMaxFrameLength), std::nullopt},
      {"past the largest frame", header_only(kMaxFrameLength + 1), std::nullopt},
      {"cut short", hello(token + "\n{}").substr(0, 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Door door;
    FrameClient client(door.port);
    client.send_raw(c.bytes);
    if (c.offer) {
      expect_answered(client, *c.offer);
      EXPECT_EQ(door.answerer.offers(), std::vector<std::string>{*c.offer});
    } else {
      client.shutdown_send();
      // Refused silently: nothing but the end of the stream comes back.
      EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
      EXPECT_TRUE(door.answerer.offers().empty());
    }
  }
}

TEST(Serve, AFailedAnswerSendsOneErrorFrameAndCloses) {
  Door door;
  FrameClient client(door.port);
  client.send_hello(kToken, "fail");
  auto error = client.read();
  ASSERT_TRUE(error) << error.error().text();
  EXPECT_EQ(*error, (Frame{FrameType::Error, "bad offer text"}));
  EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
  EXPECT_EQ(door.answerer.closed.load(), 0);
}

TEST(Serve, ConnectionsWithoutAHelloAreClosedAtTheDeadline) {
  ServeOptions options;
  options.deadline = 100ms;
  Door door(options);
  FrameClient silent(door.port);
  FrameClient half(door.port);
  half.send_raw(encode_frame(FrameType::Hello, std::string(kToken) + "\n{}").substr(0, 12));
  EXPECT_EQ(silent.read().error().code, FrameErrc::EndOfStream);
  EXPECT_EQ(half.read().error().code, FrameErrc::EndOfStream);
  EXPECT_TRUE(door.answerer.offers().empty());
}

TEST(Serve, TheDeadlineEndsOnceTheAnswerIsOut) {
  ServeOptions options;
  options.deadline = 100ms;
  Door door(options, 400ms);
  FrameClient client(door.port);
  client.send_hello(kToken, "{}");
  expect_answered(client, "{}");
  client.send(FrameType::Data, "wait");
  auto back = client.read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->payload, "waited");
}

// Idle connections of another local program cannot shut the door: past sixteen waiters the
// oldest silent one gives way (here at once, with no grace), so the server's link is answered.
TEST(Serve, IdleConnectionsGiveWayToALinkThatSendsItsHello) {
  ServeOptions options;
  options.hello_waiters.grace = 0ms;
  Door door(options);
  // Links past their hello hold no place among the waiters and are never closed for others.
  std::vector<std::unique_ptr<FrameClient>> answered;
  for (int i = 0; i < 16; ++i) {
    answered.push_back(std::make_unique<FrameClient>(door.port));
    answered.back()->send_hello(kToken, "{}");
    expect_answered(*answered.back(), "{}");
  }
  for (const int idle : {16, 200}) {
    SCOPED_TRACE(idle);
    std::vector<std::unique_ptr<FrameClient>> waiting;
    for (int i = 0; i < idle; ++i) waiting.push_back(std::make_unique<FrameClient>(door.port));
    FrameClient server(door.port);
    server.send_hello(kToken, "{}");
    expect_answered(server, "{}");
    // The oldest of the idle ones gave way.
    EXPECT_EQ(waiting.front()->read().error().code, FrameErrc::EndOfStream);
  }
  for (auto& c : answered) expect_echo(*c, "still here");
}

// Another local program reopens 200 connections as fast as Portwick closes them, and newer
// ones keep coming while the server's hello is on its way (a busy server writes it a little
// after it connects): the server's link is never the one that gives way.
// Connections of another local program, each reopened as soon as Portwick closes it.
class Strangers {
 public:
  Strangers(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        asio::io_context io;
        while (!stop_) {
          asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::address_v4::loopback(), port}, ec);
          if (ec) return;  // the door is gone
          ++opened_;
          char byte = 0;
          s.read_some(asio::buffer(&byte, 1), ec);  // until Portwick closes it
        }
      });
    }
  }
  /// The door must be gone first: it closes the connections the threads wait on.
  ~Strangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::vector<std::thread> threads_;
};

// Another local program reopens 200 connections as fast as Portwick closes them, and newer
// ones keep coming before the server's hello is read (a busy server writes it a little after
// it connects): the server's link is never the one that gives way.
TEST(Serve, StrangersReopenedAsFastAsTheyAreClosedNeverPushOutTheServersLink) {
  std::optional<Door> door(std::in_place);
  const std::uint16_t port = door->port;
  std::optional<Strangers> strangers(std::in_place, port, 200);
  while (strangers->opened() < 200) std::this_thread::yield();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    FrameClient server(port);
    std::vector<std::unique_ptr<FrameClient>> newer;
    for (int i = 0; i < 31; ++i) newer.push_back(std::make_unique<FrameClient>(port));
    // The newest one's answer shows that Portwick has accepted every one before it.
    FrameClient newest(port);
    newest.send_hello(kToken, "newest");
    expect_answered(newest, "newest");
    try {
      server.send_hello(kToken, "{}");
    } catch (const boost::system::system_error&) {
      // Closed already: the read below says so.
    }
    expect_answered(server, "{}");
  }
  door.reset();
  strangers.reset();
}

TEST(Serve, TwoLinksAreIndependent) {
  Door door;
  FrameClient a(door.port);
  FrameClient b(door.port);
  a.send_hello(kToken, "a");
  b.send_hello(kToken, "b");
  expect_answered(a, "a");
  expect_answered(b, "b");
  expect_echo(a, "to a");
  expect_echo(b, "to b");
  a.close();
  expect_echo(b, "b goes on");
}

}  // namespace
}  // namespace portwick
