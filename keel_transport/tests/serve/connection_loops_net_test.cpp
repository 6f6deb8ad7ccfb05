#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/transport/listeners.hpp"
#include "keel/transport/testing/loopback_client.hpp"

namespace asio = boost::asio;
namespace http = keel::transport::http;
namespace listeners = keel::transport::listeners;
using keel::core::testing::eventually;
using namespace std::chrono_literals;

namespace {

// Which thread of the fixture ran the code: "shared", "loop0", "loop1", ...
using ThreadNames = std::map<std::thread::id, std::string>;

// A long answer that goes on: a piece every 20 ms.
class TickSource final : public http::BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return 1ull << 40; }
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::string_view("tick\n");
  }
};

// Answers /where with the name of the thread that serves it; /slow the same after 300 ms;
// /never waits an hour (until the connection is aborted); /held waits until `release` is
// raised; /stream answers with a body that never ends. Counts the requests it is inside.
class WhereService final : public http::Service {
 public:
  explicit WhereService(std::shared_ptr<const ThreadNames> names) : names_(std::move(names)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    const std::string path(req.path());
    const auto name = [&] {
      const auto it = names_->find(std::this_thread::get_id());
      return it == names_->end() ? std::string("other") : it->second;
    };
    if (path == "/held") {
      ++inside;
      co_await release.wait();
    }
    if (path == "/stream") {
      http::Response r;
      r.headers.set("Content-Type", "text/plain");
      r.body = http::Body::stream(std::make_unique<TickSource>());
      co_return r;
    }
    if (path == "/slow" || path == "/never") {
      ++inside;
      asio::steady_timer timer(
          co_await asio::this_coro::executor,
          path == "/slow" ? std::chrono::milliseconds(300) : std::chrono::milliseconds(3'600'000));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return http::Response::with_body(200, "text/plain", name());
  }

  mutable std::atomic<int> inside{0};
  keel::core::StopSignal release;

 private:
  std::shared_ptr<const ThreadNames> names_;
};

using Client = keel::transport::testing::LoopbackClient;

// A listener whose accept task runs on a one-thread shared context and whose connections run on
// `loops` connection loops of one thread each (none: on the shared context).
struct LoopServer {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit LoopServer(std::size_t loops, std::chrono::nanoseconds drain_grace = 5s,
                      listeners::ConnectionCaps caps = {})
      : settings_tx(std::make_shared<const keel::core::Settings>()) {
    for (std::size_t i = 0; i < loops; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(contexts.back()->get_executor());
    }
    work.emplace_back(shared.get_executor());
    auto names = std::make_shared<ThreadNames>();
    threads.emplace_back([this] { shared.run(); });
    (*names)[threads.back().get_id()] = "shared";
    for (std::size_t i = 0; i < loops; ++i) {
      threads.emplace_back([&ctx = *contexts[i]] { ctx.run(); });
      (*names)[threads.back().get_id()] = "loop" + std::to_string(i);
    }
    service = std::make_shared<WhereService>(names);
    registry = keel::transport::ConnectionRegistry::with_events(
        keel::core::SystemClock::make(),
        std::make_shared<keel::core::testing::RecordingEventSink>());
    listeners::Binder binder{nullptr,     settings_tx.subscribe(), service, registry, 30s,
                             drain_grace, shared.get_executor()};
    binder.caps = caps;
    for (auto& ctx : contexts) binder.connection_executors.push_back(ctx->get_executor());
    keel::core::Settings s;
    s.network.port = 0;
    auto bound = binder.bind_tcp(s);
    if (!bound) throw std::runtime_error(bound.error());
    server.emplace(std::move(*bound));
    port = server->address.port();
  }

  ~LoopServer() {
    service->release.stop();
    if (server) stop_and_wait(10s);
    work.clear();
    shared.stop();
    for (auto& ctx : contexts) ctx->stop();
    for (auto& t : threads) t.join();
  }

  // Raises the stop and waits for the listener to drain; false when it did not in time.
  bool stop_and_wait(std::chrono::nanoseconds limit) {
    server->stop.stop();
    auto task = std::move(*server).into_drain();
    server.reset();
    auto done = asio::co_spawn(shared, task.wait(), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

  // The connections the listener serves now.
  std::size_t open_connections() {
    std::size_t n = 0;
    for (const auto& client : registry->snapshot()) n += client.connections.size();
    return n;
  }

  asio::io_context shared{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> work;
  std::vector<std::thread> threads;
  keel::core::WatchSender<std::shared_ptr<const keel::core::Settings>> settings_tx;
  std::shared_ptr<WhereService> service;
  std::shared_ptr<keel::transport::ConnectionRegistry> registry;
  std::optional<listeners::TcpServer> server;
  std::uint16_t port = 0;
};

TEST(ConnectionLoops, ConnectionsTakeTheLoopsInTurnAndStayOnTheirLoop) {
  struct Case {
    std::size_t loops;
    std::vector<std::string> homes;
  };
  for (const Case& c : {
           Case{0, {"shared", "shared", "shared", "shared"}},
           Case{2, {"loop0", "loop1", "loop0", "loop1"}},
           Case{3, {"loop0", "loop1", "loop2", "loop0", "loop1"}},
       }) {
    LoopServer server(c.loops);
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& home : c.homes) {
      // Each is answered before the next connects, so they are accepted in this order.
      clients.push_back(std::make_unique<Client>(server.port));
      ASSERT_TRUE(clients.back()->connected());
      EXPECT_EQ(clients.back()->body_of("/where"), home) << c.loops;
    }
    // A persistent connection's later requests, and a slow answer's end, run on the same loop.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->body_of("/where"), c.homes[i]) << c.loops << " " << i;
    }
    EXPECT_EQ(clients[0]->body_of("/slow"), c.homes[0]) << c.loops;
  }
}

TEST(ConnectionLoops, StopAnswersTheRequestsInProgressOnEveryLoopThenEnds) {
  LoopServer server(2);
  Client idle(server.port);
  Client a(server.port);
  Client b(server.port);
  ASSERT_EQ(idle.body_of("/where"), "loop0");
  ASSERT_EQ(a.body_of("/where"), "loop1");
  ASSERT_EQ(b.body_of("/where"), "loop0");
  a.get("/slow");
  b.get("/slow");
  ASSERT_TRUE(eventually([&] { return server.service->inside.load() == 2; }));

  ASSERT_TRUE(server.stop_and_wait(10s));
  // The drain waited for both answers, each from its own loop; then every connection closed.
  const auto a_end = a.answer();
  const auto b_end = b.answer();
  ASSERT_TRUE(a_end && b_end);
  EXPECT_EQ(*a_end, std::pair(200, std::string("loop1")));
  EXPECT_EQ(*b_end, std::pair(200, std::string("loop0")));
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  EXPECT_TRUE(idle.closed());
  Client late(server.port);
  EXPECT_FALSE(late.connected());
}

TEST(ConnectionLoops, PastTheGraceTheConnectionsOnEveryLoopAreAborted) {
  LoopServer server(2, 100ms);
  Client a(server.port);
  Client b(server.port);
  ASSERT_EQ(a.body_of("/where"), "loop0");
  ASSERT_EQ(b.body_of("/where"), "loop1");
  a.get("/never");
  b.get("/never");
  ASSERT_TRUE(eventually([&] { return server.service->inside.load() == 2; }));

  // Far beyond the grace: an abort that did not reach a loop would keep the drain waiting.
  ASSERT_TRUE(server.stop_and_wait(20s));
  EXPECT_FALSE(a.answer().has_value());
  EXPECT_FALSE(b.answer().has_value());
}

TEST(ConnectionLoops, TheCapsCountConnectionsOfEveryLoopAndFreeThemWhereTheyEnd) {
  LoopServer server(2, 100ms, listeners::ConnectionCaps{2, 2});
  auto first = std::make_unique<Client>(server.port);
  Client second(server.port);
  ASSERT_EQ(first->body_of("/where"), "loop0");
  ASSERT_EQ(second.body_of("/where"), "loop1");
  // Inside answers, neither gives way to a new connection.
  first->get("/stream");
  second.get("/stream");
  ASSERT_EQ(first->head_status(), 200);
  ASSERT_EQ(second.head_status(), 200);
  {
    // Answered as soon as it is accepted: nothing is sent, so no reset can cut the answer.
    Client over(server.port);
    ASSERT_TRUE(over.connected());
    const auto refused = over.answer();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->first, 503);
    EXPECT_TRUE(over.closed());
  }
  // The first connection ends on its loop; its place is then free for a new one.
  first.reset();
  EXPECT_TRUE(eventually([&] {
    Client next(server.port);
    return next.connected() && next.body_of("/where").has_value();
  }));
  EXPECT_TRUE(second.more());
}

TEST(ConnectionLoops, AtTheCapSilentConnectionsGiveWayToOnesThatAsk) {
  // At the cap of one client, and at the cap of all.
  for (const auto caps : {listeners::ConnectionCaps{100, 3}, listeners::ConnectionCaps{3, 100}}) {
    LoopServer server(2, 100ms, caps);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 3; }));
    // Each new client that asks is served in the place of a silent one (a place is there to
    // give once the silent one waits for its head, a moment after it is counted).
    std::vector<std::unique_ptr<Client>> asking;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(eventually([&] {
        auto c = std::make_unique<Client>(server.port);
        if (!c->body_of("/where")) return false;
        asking.push_back(std::move(c));
        return true;
      })) << caps.total
          << " " << i;
    }
    // Every silent one has gone, and the cap holds.
    for (auto& c : silent) EXPECT_TRUE(c->closed()) << caps.total;
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 3; }));
    for (auto& c : asking) EXPECT_TRUE(c->body_of("/where")) << caps.total;
  }
}

// A new connection, served in the place of `gone`, which the server closes.
std::unique_ptr<Client> served_in_place_of(const LoopServer& server, Client& gone) {
  auto c = std::make_unique<Client>(server.port);
  EXPECT_TRUE(c->body_of("/where"));
  EXPECT_TRUE(gone.closed());
  return c;
}

TEST(ConnectionLoops, IdleConnectionsGiveWayLongestWaitingFirst) {
  LoopServer server(2, 100ms, listeners::ConnectionCaps{100, 3});
  Client a(server.port);
  Client b(server.port);
  Client c(server.port);
  // Each waits for its next request from its answer on, in this order.
  ASSERT_TRUE(a.body_of("/where"));
  ASSERT_TRUE(b.body_of("/where"));
  ASSERT_TRUE(c.body_of("/where"));
  // A request moves a connection to the end of the line.
  ASSERT_TRUE(a.body_of("/where"));

  auto d = served_in_place_of(server, b);
  auto e = served_in_place_of(server, c);
  // The rest are served on as before.
  EXPECT_TRUE(a.body_of("/where"));
  EXPECT_TRUE(d->body_of("/where"));
  EXPECT_TRUE(e->body_of("/where"));
}

TEST(ConnectionLoops, ConnectionsInsideARequestOrAnAnswerNeverGiveWay) {
  LoopServer server(2, 100ms, listeners::ConnectionCaps{100, 3});
  Client held(server.port);
  held.get("/held");
  ASSERT_TRUE(eventually([&] { return server.service->inside.load() == 1; }));
  Client streaming(server.port);
  streaming.get("/stream");
  ASSERT_EQ(streaming.head_status(), 200);
  ASSERT_TRUE(streaming.more());
  Client idle(server.port);
  ASSERT_TRUE(idle.body_of("/where"));

  // Only the idle one gives way, and then the one that took its place once it is idle.
  auto first = served_in_place_of(server, idle);
  auto second = served_in_place_of(server, *first);
  // With every place inside a request or an answer, a new connection is refused.
  second->get("/held");
  ASSERT_TRUE(eventually([&] { return server.service->inside.load() == 2; }));
  Client refused(server.port);
  const auto answer = refused.answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, 503);

  // The busy ones went on untouched.
  EXPECT_TRUE(streaming.more());
  server.service->release.stop();
  const auto held_end = held.answer();
  const auto second_end = second->answer();
  ASSERT_TRUE(held_end && second_end);
  EXPECT_EQ(held_end->first, 200);
  EXPECT_EQ(second_end->first, 200);
  EXPECT_TRUE(streaming.more());
}

}  // namespace
