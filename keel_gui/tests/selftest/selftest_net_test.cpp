/*
 * Runs the whole self-test against a real server in this process and compares the report's rows,
 * their order and its summary. The fixture's two threads drive the server and the self-test's
 * coroutines, while the test thread spawns work and blocks on its future. A test calls
 * start_server, copies the handle's status into the inputs, and then calls run. That status is a
 * snapshot, which the second test uses by shutting the server down before running.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/selftest/checks.hpp"
#include "keel/server/handle.hpp"
#include "support/fake_library_model.hpp"

namespace keel::gui::selftest {
namespace {

using core::testing::free_port;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Reports success without announcing anything, so the advertisement row can pass with no mDNS
// traffic on the network.
class NullAdvertiser final : public server::advertise::Advertise {
 public:
  server::Result<void> apply(const std::optional<server::advertise::AdvertSpec>&) override {
    return {};
  }
};

// The real server on a runtime of two threads, as the host runs it.
class SelfTestLive : public ::testing::Test {
 protected:
  SelfTestLive() {
    // The work guard is already built here, so run() does not return while the context is still
    // idle.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters. The shutdown coroutine needs the io threads, so it runs and is waited for
  // first. Dropping the guard then lets run() return once no work is left, and only after that can
  // the threads be joined.
  ~SelfTestLive() override {
    if (handle) asio::co_spawn(io, handle->shutdown(), asio::use_future).get();
    handle.reset();
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
  }

  void start_server() {
    server::ServerStartArgs a;
    // A port of its own lets this run beside other tests that listen.
    a.settings.network.port = free_port();
    a.data_dir = dir.path() / "data";
    a.cache_dir = dir.path() / "cache";
    a.machine_name = "Test PC";
    a.fs = std::make_shared<core::OsFileSystem>();
    a.clock = core::SystemClock::make();
    a.events = events;
    a.library = server::HubPort::make(library.hub);
    a.snapshots = library.hub->subscribe_snapshots();
    a.advertiser = std::make_shared<NullAdvertiser>();
    a.drain_grace = 200ms;
    a.executor = io.get_executor();
    a.blocking = pool.get_executor();
    // Copied before `a` is moved away below; the tests need the chosen port and the same settings
    // for their inputs.
    settings = a.settings;
    // Asio needs a default-made result to hand over when a coroutine throws. The optional supplies
    // one whether or not the server's result type has a default constructor.
    auto wrapped = [](server::ServerStartArgs a)
        -> asio::awaitable<std::optional<server::Result<server::ServerHandle>>> {
      co_return co_await server::ServerHandle::start(std::move(a));
    };
    auto started = *asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get();
    // A failed assertion leaves only this function, not the test, so each test checks `handle`
    // again after the call.
    ASSERT_TRUE(started.has_value()) << started.error().text();
    handle = std::move(*started);
  }

  // Must be called from the test thread: blocking an io thread on the future would take away one
  // of the two that do the work.
  SelfTestReport run(SelfTestInputs inputs) {
    return asio::co_spawn(io, run_self_test(std::move(inputs), clock, pool.get_executor()),
                          asio::use_future)
        .get();
  }

  // Declared first and so destroyed last, after everything that may still use its folders.
  core::testing::TempDir dir;
  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  server::testing::FakeLibrary library{core::SystemClock::make(), events};
  // Stands still at this time, which the report repeats as ran_at_ms and which makes the answer
  // time 0 ms.
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>(1'772'355'907'000);
  core::Settings settings;
  // Declared before `io`, so it would outlive the context if left to member destruction; the
  // destructor resets it by hand for that reason.
  std::optional<server::ServerHandle> handle;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
};

TEST_F(SelfTestLive, EveryRowAgainstTheRunningServer) {
  start_server();
  ASSERT_TRUE(handle);
  SelfTestInputs inputs;
  inputs.status = handle->status();
  ASSERT_TRUE(inputs.status.address);
  inputs.settings = settings;
  inputs.data_dir = dir.path() / "data";
  // Two levels are missing, so the row passes only if the check makes the parents too.
  inputs.cache_dir = dir.path() / "not yet made" / "cache";
  jobs::tools::LocatedTools tools;
  tools.ffmpeg.path = "/usr/bin/ffmpeg";
  tools.ffmpeg.version = "ffmpeg version 5.1.6";
  tools.ffmpeg.source = jobs::tools::ToolSource::System;
  // ffprobe keeps its default value, which counts as looked for and not found, and gives the one
  // failing row.
  inputs.tools = tools;

  const auto report = run(inputs);
  const auto address = address_text(*inputs.status.address);
  const std::vector<Check> want = {
      Check::pass("Server is running", "started"),
      Check::pass("Listening on TCP", address),
      Check::pass("Bonjour advertisement", "the headset can find this Mac"),
      Check::pass("Answers a request on this Mac", "Vorelan Server answered in 0 ms"),
      Check::pass("Serves the library", "0 titles"),
      Check::skipped("Library folders can be read", "no folders added yet"),
      Check::pass("Data folder is writable", inputs.data_dir.string()),
      Check::pass("Cache folder is writable", inputs.cache_dir.string()),
      Check::pass("ffmpeg", "/usr/bin/ffmpeg (ffmpeg version 5.1.6, system)"),
      Check::fail("ffprobe", "not found: install ffmpeg or set its path in Settings"),
      Check::skipped("macOS network permission",
                     "macOS asks on the first launch; see Transport for the settings"),
  };
  EXPECT_EQ(report.checks, want);
  EXPECT_EQ(report.ran_at_ms, 1'772'355'907'000);
  // Of the 11 rows, the library folders and the network permission are skipped, which leaves 9
  // counted and 1 failed.
  EXPECT_EQ(report.summary(), "1 of 9 checks failed");
  EXPECT_TRUE(std::filesystem::is_directory(inputs.cache_dir));
}

TEST_F(SelfTestLive, AStoppedServerFailsItsChecksWithinTheLimit) {
  start_server();
  ASSERT_TRUE(handle);
  SelfTestInputs inputs;
  inputs.status = handle->status();
  inputs.settings = settings;
  inputs.settings.network.advertise_bonjour = false;
  inputs.data_dir = dir.path() / "data";
  inputs.cache_dir = dir.path() / "cache";
  asio::co_spawn(io, handle->shutdown(), asio::use_future).get();
  // With the handle gone, the fixture's destructor does not shut down a second time.
  handle.reset();
  // Held, bound but not listening, so that no other test's listener takes the port meanwhile:
  // a connection to it is still refused.
  const int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(hold, 0);
  // Lets the bind succeed even if old connections on this port linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(settings.network.port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(hold, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

  // The status read at the start still names the listener, which is gone now.
  const auto report = run(inputs);
  // Asserted, not expected, because the lines below index into the rows.
  ASSERT_EQ(report.checks.size(), 11u);
  EXPECT_EQ(report.checks[2], Check::skipped("Bonjour advertisement", "turned off in Settings"));
  EXPECT_EQ(report.checks[3].outcome, CheckOutcome::Fail);
  EXPECT_EQ(report.checks[3].detail, "Connection refused (os error 111)");
  EXPECT_EQ(report.checks[4].detail, "Connection refused (os error 111)");
  EXPECT_EQ(report.checks[8], Check::skipped("ffmpeg", "not looked for yet"));
  EXPECT_EQ(report.checks[9], Check::skipped("ffprobe", "not looked for yet"));
  ::close(hold);
}

}  // namespace
}  // namespace keel::gui::selftest
