// What a listener does about clients that take more than their share: connections beyond the
// caps, answers nobody reads, failures inside a connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "keel/core/clock.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/api/layers.hpp"
#include "keel/server/api/router.hpp"
#include "keel/transport/listeners.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
namespace http = keel::transport::http;
namespace api = keel::server::api;
namespace listeners = keel::transport::listeners;
using keel::core::testing::eventually;
using keel::server::testing::RawClient;
using keel::server::testing::TestServer;
using keel::server::testing::WireResponse;
using namespace std::chrono_literals;

namespace {

const std::string kTransport = "GET /v1/transport HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A second listener of the test server's kind, with its binder changed by `tweak`.
class Tuned {
 public:
  template <class F>
  Tuned(TestServer& srv, F tweak) : srv_(srv) {
    auto binder = srv.binder;
    tweak(binder);
    auto bound = binder.bind_tcp(TestServer::ephemeral());
    if (!bound) throw std::runtime_error(bound.error());
    server_.emplace(std::move(*bound));
    port = server_->address.port();
  }
  ~Tuned() {
    server_->stop.stop();
    auto task = std::move(*server_).into_drain();
    asio::co_spawn(srv_.io, task.wait(), asio::use_future).wait_for(10s);
  }
  Tuned(const Tuned&) = delete;
  Tuned& operator=(const Tuned&) = delete;

  std::uint16_t port = 0;

 private:
  TestServer& srv_;
  std::optional<listeners::TcpServer> server_;
};

// As much as the client will take, at once, forever.
class FloodSource final : public http::BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    co_return std::string_view(piece_);
  }

 private:
  std::string piece_ = std::string(64 * 1024, 'x');
};

// A large sparse file, sent by the kernel as one run.
class FileRunSource final : public http::BodySource {
 public:
  static constexpr std::uint64_t kSize = 1ull << 30;
  FileRunSource() {
    char path[] = "/tmp/keel-limits-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(kSize)) != 0) {
      throw std::runtime_error("no temporary file");
    }
  }
  ~FileRunSource() override { ::close(fd_); }
  std::optional<std::uint64_t> size() const override { return kSize; }
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    co_return tl::make_unexpected(keel::core::IoError::of_kind(keel::core::IoErrorKind::Other));
  }
  bool has_file_runs() const noexcept override { return true; }
  asio::awaitable<tl::expected<http::FileRun, keel::core::IoError>> next_run() override {
    if (given_) co_return http::FileRun{fd_, 0, 0};
    given_ = true;
    co_return http::FileRun{fd_, 0, kSize};
  }

 private:
  int fd_ = -1;
  bool given_ = false;
};

// Fails once its answer has begun.
class ThrowingSource final : public http::BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    throw std::logic_error("the body broke");
    co_return std::string_view();
  }
};

template <class Source>
asio::awaitable<http::Response> streamed(const api::ApiState&, http::Request&) {
  http::Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  r.body = http::Body::stream(std::make_unique<Source>());
  co_return r;
}

asio::awaitable<http::Response> big(const api::ApiState&, http::Request&) {
  co_return http::Response::with_body(200, "text/plain", std::string(32 * 1024 * 1024, 'b'));
}

asio::awaitable<http::Response> throws_int(const api::ApiState&, http::Request&) {
  throw 7;
  co_return http::Response{};
}

TestServer::RouterFactory routes() {
  return [](std::shared_ptr<const api::ApiState> state) -> http::ServicePtr {
    auto r = std::make_shared<api::Router>(state);
    r->route(http::Method::Get, "/v1/transport", api::transport);
    r->route(http::Method::Get, "/flood", streamed<FloodSource>);
    r->route(http::Method::Get, "/file", streamed<FileRunSource>);
    r->route(http::Method::Get, "/big", big);
    r->route(http::Method::Get, "/broken", streamed<ThrowingSource>);
    r->route(http::Method::Get, "/throws", throws_int);
    return api::json_errors(r);
  };
}

TEST(Limits, ConnectionsBeyondTheCapsOfBusyOnesAreAnswered503AndTheirPlacesComeBack) {
  TestServer srv(routes());
  // Streams stand still only after an hour here.
  for (const listeners::ConnectionCaps caps :
       {listeners::ConnectionCaps{3, 100, std::chrono::hours(1)},
        listeners::ConnectionCaps{100, 3, std::chrono::hours(1)}}) {
    Tuned l(srv, [&](listeners::Binder& b) { b.caps = caps; });
    // Answers nobody reads: none of them waits for a request, nor has stood still for long,
    // so none gives way.
    std::vector<std::unique_ptr<RawClient>> held;
    const auto open_streams = srv.registry->totals().open_streams.load();
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawClient>(l.port));
      held.back()->send("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(
        eventually([&] { return srv.registry->totals().open_streams.load() == open_streams + 3; }));
    RawClient extra(l.port);
    extra.send(kTransport);
    const WireResponse r = extra.read_response();
    EXPECT_EQ(r.status, 503) << caps.total;
    EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"too many connections"}})");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(extra.closed_by_server());

    // Once one of them has gone, a new connection is served again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
      RawClient again(l.port);
      again.send(kTransport);
      return again.read_response().status == 200;
    })) << caps.total;
  }
}

TEST(Limits, AtTheCapAnAnswerNobodyReadsGivesWayOnceItStandsStill) {
  TestServer srv(routes());
  // A chunked stream and a file the kernel copies, each filling the only place.
  for (const char* path : {"/flood", "/file"}) {
    Tuned l(srv, [](listeners::Binder& b) { b.caps = listeners::ConnectionCaps{1, 1, 100ms}; });
    RawClient stalled(l.port);
    const auto streams = srv.registry->totals().total_streams.load();
    stalled.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return srv.registry->totals().total_streams.load() > streams; }))
        << path;
    // Its client reads nothing, so once the buffers are full it moves no byte: a newcomer is
    // served in its place, long before the write time-out.
    const bool served = eventually([&] {
      try {
        RawClient c(l.port);
        c.send(kTransport);
        return c.read_response().status == 200;
      } catch (const std::exception&) {
        return false;  // a refusal the client did not read in time
      }
    });
    EXPECT_TRUE(served) << path;
    if (served) stalled.read_to_end();  // ends: the server closed it
  }
}

TEST(Limits, TheDefaultCapsAdmitThousandsOfConnectionsFromOnePeer) {
  constexpr int kConnections = 2100;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Both ends of every connection live in this process, and the listener leaves room for a
  // second descriptor per connection.
  if (saved.rlim_max < 4 * kConnections) {
    GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max;
  }
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    TestServer srv(routes(), 60s);  // connecting them all may take a while on a busy machine
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), srv.port});
    }
    // Every one of them is served, the first as the last.
    int answered = 0;
    for (auto& c : clients) {
      asio::write(c, asio::buffer(kTransport));
      asio::streambuf in;
      asio::read_until(c, in, "\r\n");
      std::string status_line(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      if (status_line.starts_with("HTTP/1.1 200")) ++answered;
    }
    EXPECT_EQ(answered, kConnections);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Answers with how many turns the runtime's other work has had so far.
class TurnsService final : public http::Service {
 public:
  explicit TurnsService(const std::atomic<std::uint64_t>& turns) : turns_(turns) {}
  asio::awaitable<http::Response> call(http::Request&) const override {
    co_return http::Response::with_body(200, "text/plain", std::to_string(turns_.load()));
  }

 private:
  const std::atomic<std::uint64_t>& turns_;
};

// Work that is always ready: it goes to the back of the runtime's queue after every step, as
// busy connections do, so each of its steps is one turn of that queue.
asio::awaitable<void> spin(std::atomic<std::uint64_t>& turns, const std::atomic<bool>& stop) {
  const auto ex = co_await asio::this_coro::executor;
  while (!stop.load()) {
    ++turns;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// How many connections the system keeps waiting for a listener: the smaller of what it asks
// for and net.core.somaxconn.
std::size_t listen_queue_room(std::size_t asked) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::size_t cap = 0;
  if (!(in >> cap)) return asked;
  return std::min(asked, cap);
}

TEST(Limits, ABurstOfConnectionsIsAnsweredWithinAFewTurnsOfABusyRuntime) {
  constexpr int kSpinners = 16;
  // All wait in the listen queue at once; within the connection cap of a 1024-descriptor limit.
  const std::size_t connections = std::min<std::size_t>(300, listen_queue_room(1024));
  if (connections < 100) GTEST_SKIP() << "listen queue of " << connections;
  asio::io_context io;
  std::atomic<std::uint64_t> spins{0};
  std::atomic<bool> stop_spinning{false};
  keel::core::WatchSender<std::shared_ptr<const keel::core::Settings>> settings(
      std::make_shared<const keel::core::Settings>(TestServer::ephemeral()));
  auto events = std::make_shared<keel::core::testing::RecordingEventSink>();
  listeners::Binder binder{
      nullptr,
      settings.subscribe(),
      std::make_shared<TurnsService>(spins),
      keel::transport::ConnectionRegistry::with_events(keel::core::SystemClock::make(), events),
      30s,
      1500ms,
      io.get_executor()};
  auto bound = binder.bind_tcp(TestServer::ephemeral());
  ASSERT_TRUE(bound.has_value()) << bound.error();

  // Connected and asked before the runtime starts: the system holds them for the listener.
  asio::io_context client_io;
  std::vector<asio::ip::tcp::socket> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    auto& c = clients.emplace_back(client_io);
    c.connect(bound->address);
    asio::write(c, asio::buffer(std::string_view(
                       "GET /turns HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  }
  for (int i = 0; i < kSpinners; ++i) {
    asio::co_spawn(io, spin(spins, stop_spinning), asio::detached);
  }
  std::thread runtime([&] { io.run(); });

  std::size_t answered = 0;
  std::uint64_t last_turn = 0;
  for (auto& c : clients) {
    std::string got;
    boost::system::error_code ec;
    asio::read(c, asio::dynamic_buffer(got), ec);  // to the server's close
    const auto body = got.find("\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 200") || body == std::string::npos) continue;
    ++answered;
    last_turn = std::max<std::uint64_t>(last_turn, std::stoull(got.substr(body + 4)) / kSpinners);
  }
  stop_spinning = true;
  bound->stop.stop();
  runtime.join();  // the listener drains and the spinners end, so the runtime runs out of work

  EXPECT_EQ(answered, connections);
  // Taking one connection at a time from the queue costs a few turns each, hundreds here;
  // taking what is waiting at once costs a few turns in all.
  EXPECT_LT(last_turn, 60u);
}

TEST(Limits, AnAnswerNobodyReadsEndsItsConnectionAfterTheWriteTimeout) {
  TestServer srv(routes());
  Tuned l(srv, [](listeners::Binder& b) { b.write_timeout = 300ms; });
  std::uint64_t streams = 0;
  // A chunked stream, an answer held in memory, a file the kernel copies.
  for (const char* path : {"/flood", "/big", "/file"}) {
    RawClient c(l.port);
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ++streams;
    // The client never reads: the stream ends once the server gives up on it.
    auto& totals = srv.registry->totals();
    ASSERT_TRUE(eventually([&] {
      return totals.total_streams.load() == streams && totals.open_streams.load() == 0;
    })) << path;
    EXPECT_EQ(totals.failed_streams.load(), streams) << path;
    c.read_to_end();  // ends: the connection is gone
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& client : srv.registry->snapshot()) {
      if (!client.connections.empty()) return false;
    }
    return true;
  }));
}

TEST(Limits, FailuresInsideAConnectionAreLoggedOnceAndAnsweredWhenTheyCan) {
  keel::core::testing::CapturedLog log;
  {
    TestServer srv(routes());
    // Before its answer began: a 500, and the connection goes on.
    RawClient c(srv.port);
    c.send("GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kTransport);
    WireResponse r = c.read_response();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"internal error"}})");
    EXPECT_EQ(c.read_response().status, 200);

    // After its answer began: the connection closes.
    RawClient broken(srv.port);
    broken.send("GET /broken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string got = broken.read_to_end();
    EXPECT_NE(got.find("200 OK"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return srv.registry->totals().open_streams.load() == 0; }));
  }
  std::size_t thrown = 0;
  std::size_t broke = 0;
  for (const auto& line : log.lines()) {
    if (line.find("request failed with an exception path=/throws") != std::string::npos) ++thrown;
    if (line.find("a connection ended with an exception") != std::string::npos &&
        line.find("error=the body broke") != std::string::npos) {
      ++broke;
    }
  }
  EXPECT_EQ(thrown, 1u) << log.text();
  EXPECT_EQ(broke, 1u) << log.text();
}

}  // namespace
