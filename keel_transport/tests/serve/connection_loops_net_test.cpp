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
#include "keel/transport/listeners.hpp"
#include "keel/transport/testing/loopback_client.hpp"

namespace asio = boost::asio;
namespace http = keel::transport::http;
namespace listeners = keel::transport::listeners;
using namespace std::chrono_literals;

namespace {

// Which thread of the fixture ran the code: "shared", "loop0", "loop1", ...
using ThreadNames = std::map<std::thread::id, std::string>;

// Answers /where with the name of the thread that serves it; /slow the same after 300 ms;
// /never waits an hour (until the connection is aborted). Counts the requests it is inside.
class WhereService final : public http::Service {
 public:
  explicit WhereService(std::shared_ptr<const ThreadNames> names) : names_(std::move(names)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    const std::string path(req.path());
    const auto name = [&] {
      const auto it = names_->find(std::this_thread::get_id());
      return it == names_->end() ? std::string("other") : it->second;
    };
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
    listeners::Binder binder{nullptr,
                             settings_tx.subscribe(),
                             service,
                             keel::transport::ConnectionRegistry::with_events(
                                 keel::core::SystemClock::make(),
                                 std::make_shared<keel::core::testing::RecordingEventSink>()),
                             30s,
                             drain_grace,
                             shared.get_executor()};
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

  bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  asio::io_context shared{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> work;
  std::vector<std::thread> threads;
  keel::core::WatchSender<std::shared_ptr<const keel::core::Settings>> settings_tx;
  std::shared_ptr<WhereService> service;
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
  ASSERT_TRUE(server.eventually([&] { return server.service->inside.load() == 2; }));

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
  ASSERT_TRUE(server.eventually([&] { return server.service->inside.load() == 2; }));

  // Far beyond the grace: an abort that did not reach a loop would keep the drain waiting.
  ASSERT_TRUE(server.stop_and_wait(20s));
  EXPECT_FALSE(a.answer().has_value());
  EXPECT_FALSE(b.answer().has_value());
}

TEST(ConnectionLoops, TheCapsCountConnectionsOfEveryLoopAndFreeThemWhereTheyEnd) {
  LoopServer server(2, 5s, listeners::ConnectionCaps{2, 2});
  auto first = std::make_unique<Client>(server.port);
  Client second(server.port);
  ASSERT_EQ(first->body_of("/where"), "loop0");
  ASSERT_EQ(second.body_of("/where"), "loop1");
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
  EXPECT_TRUE(server.eventually([&] {
    Client next(server.port);
    return next.connected() && next.body_of("/where").has_value();
  }));
  EXPECT_EQ(second.body_of("/where"), "loop1");
}

}  // namespace
