// Streamed answers and the connection caps, through the server as its start builds it: a client
// that closes its event stream frees its place, at the cap a stream that stands still gives way
// to a new client, and the server's own program is never the one refused.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/handle.hpp"
#include "support/fake_library_model.hpp"
#include "support/raw_client.hpp"

namespace keel::server {
namespace {

namespace asio = boost::asio;
using core::testing::eventually;
using core::testing::free_port;
using testing::RawClient;
using namespace std::chrono_literals;

const std::string kEvents = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHello = "GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// An event stream's client: open once its first event has come.
class EventClient {
 public:
  explicit EventClient(std::uint16_t port) : client_(port) {
    client_.send(kEvents);
    std::string got;
    asio::read_until(client_.socket(), asio::dynamic_buffer(got), "\n\n");
    if (!got.starts_with("HTTP/1.1 200") || got.find("event: library\n") == std::string::npos) {
      throw std::runtime_error("no event stream: " + got);
    }
    received_ = got.size();
  }
  // The bytes read so far: the head and the first event, at least.
  std::size_t received() const { return received_; }
  // Whether the server has ended the stream by now: what it sent before is read first.
  bool ended_by_server() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client_.socket().native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  void close() { client_.socket().close(); }

 private:
  RawClient client_;
  std::size_t received_ = 0;
};

class StreamsAtTheCap : public ::testing::Test {
 protected:
  StreamsAtTheCap() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    // Connections run on loops of their own, as in the programs.
    for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });
  }
  ~StreamsAtTheCap() override {
    if (handle) asio::co_spawn(io, handle->shutdown(), asio::use_future).get();
    handle.reset();
    work.reset();
    for (auto& w : loop_work) w.reset();
    for (auto& t : threads) t.join();
    pool.join();
  }

  void start(transport::listeners::ConnectionCaps caps) {
    ServerStartArgs a;
    a.settings.network.port = port;
    a.data_dir = dir / "data";
    a.cache_dir = dir / "cache";
    a.machine_name = "Test PC";
    a.fs = std::make_shared<core::OsFileSystem>();
    a.clock = clock;
    a.events = events;
    a.library = HubPort::make(library.hub);
    a.snapshots = library.hub->subscribe_snapshots();
    a.drain_grace = 300ms;
    a.executor = io.get_executor();
    a.blocking = pool.get_executor();
    a.enhancer = enhancer::HostConfig{};
    for (auto& loop : loops) a.connection_loops.push_back(loop.get_executor());
    a.connection_caps = caps;
    auto wrapped = [](ServerStartArgs a) -> asio::awaitable<std::optional<Result<ServerHandle>>> {
      co_return co_await ServerHandle::start(std::move(a));
    };
    auto started = *asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get();
    if (!started) throw std::runtime_error(started.error().text());
    handle.emplace(std::move(*started));
  }

  std::size_t open_connections() const {
    std::size_t n = 0;
    for (const auto& client : handle->registry()->snapshot()) n += client.connections.size();
    return n;
  }
  std::uint64_t open_streams() const { return handle->registry()->totals().open_streams.load(); }
  // What the server counts as sent on every open connection: a write counts once it is done,
  // and so once the stream's last move is stamped.
  std::uint64_t bytes_sent() const {
    std::uint64_t n = 0;
    for (const auto& client : handle->registry()->snapshot()) {
      for (const auto& c : client.connections) n += c.bytes_sent;
    }
    return n;
  }

  // The status of a /v1/hello asked by this process, as the window's self-test asks it.
  int own_hello_status() {
    RawClient c(port);
    c.send(kHello);
    return c.read_response().status;
  }
  // The status of a /v1/hello asked by another program ("000" when it had no answer).
  std::string other_hello_status() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/hello";
    return core::testing::run_tool(
               {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url})
        .out;
  }

  core::testing::TempDir dir;
  std::uint16_t port = free_port();
  std::shared_ptr<const core::Clock> clock = core::SystemClock::make();
  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  testing::FakeLibrary library{clock, events};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::io_context loops[2];
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop_work[2] = {
      asio::make_work_guard(loops[0]), asio::make_work_guard(loops[1])};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::optional<ServerHandle> handle;
};

TEST_F(StreamsAtTheCap, AClosedEventStreamFreesItsPlaceWithoutWaitingForAPing) {
  start({});
  EventClient stream(port);
  ASSERT_TRUE(eventually([&] { return open_streams() == 1 && open_connections() == 1; }));
  stream.close();
  // The stream writes nothing until its next ping, 15 s away; its client's close is seen now.
  EXPECT_TRUE(eventually([&] { return open_streams() == 0 && open_connections() == 0; }));
}

TEST_F(StreamsAtTheCap, AtTheCapStreamsThatStandStillGiveWayOldestFirst) {
  // Three places, all of one client; a stream stands still once it has sent nothing for 100 ms.
  start({3, 3, 100ms});
  std::vector<std::unique_ptr<EventClient>> streams;
  std::uint64_t received = 0;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<EventClient>(port));
    received += streams.back()->received();
    // Each after the one before has finished its writes: the client may read the bytes before
    // the server's writer notes that they moved, and then the order would be a toss-up.
    ASSERT_TRUE(eventually(
        [&] { return open_streams() == streams.size() && bytes_sent() >= received; }));
  }
  // Another program's request: refused while every stream has just moved, served once one
  // stands still.
  EXPECT_TRUE(eventually([&] { return other_hello_status() == "200"; }));
  // The oldest went; the other two go on.
  EXPECT_TRUE(eventually([&] { return streams[0]->ended_by_server(); }));
  EXPECT_TRUE(eventually([&] { return open_streams() == 2; }));
  EXPECT_FALSE(streams[1]->ended_by_server());
  EXPECT_FALSE(streams[2]->ended_by_server());
}

TEST_F(StreamsAtTheCap, ThisProgramsOwnConnectionsAreServedBeyondTheCaps) {
  // One place, taken by a stream that never stands still long enough to give way.
  start({1, 1, std::chrono::hours(1)});
  EventClient stream(port);
  ASSERT_TRUE(eventually([&] { return open_streams() == 1; }));
  // Another program is refused.
  EXPECT_EQ(other_hello_status(), "503");
  // The window's requests (its self-test) come from the server's own process: served.
  EXPECT_EQ(own_hello_status(), 200);
  EXPECT_FALSE(stream.ended_by_server());
}

}  // namespace
}  // namespace keel::server
