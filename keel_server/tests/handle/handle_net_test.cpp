/*
 * Runs a whole server inside the test process and checks its life from start through settings
 * changes to stop. The server's coroutines run on two background threads, while the test thread
 * blocks on futures or polls until a condition holds. Results are read from several sides: the
 * status, real loopback connections, curl output, files in a temporary folder, and a fake
 * advertiser that records what it was told. Later tests add a shell script as the worker program
 * and read the list of screens. The last test builds a handle from bare parts, with no server
 * behind it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/handle.hpp"
#include "keel/server/identity.hpp"
#include "support/fake_library_model.hpp"

namespace keel::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = ServerState::Kind;
using namespace std::chrono_literals;

// Records every spec applied; fails while `fail` is set.
class RecordingAdvertiser final : public advertise::Advertise {
 public:
  // The spec is stored before the failure is returned, so failed attempts are recorded too. An
  // empty optional means that nothing is advertised.
  Result<void> apply(const std::optional<advertise::AdvertSpec>& spec) override {
    std::lock_guard lock(mu);
    applied.push_back(spec);
    if (fail) return tl::make_unexpected(Error::mdns("Daemon not running"));
    return {};
  }
  // Returns a copy made under the lock, because the server calls apply from its own threads.
  std::vector<std::optional<advertise::AdvertSpec>> specs() {
    std::lock_guard lock(mu);
    return applied;
  }
  std::mutex mu;
  std::vector<std::optional<advertise::AdvertSpec>> applied;
  // Set it before the server starts: apply reads it under the lock, but a test writes it without.
  bool fail = false;
};

using core::testing::eventually;
using core::testing::free_port;
using core::testing::slurp;

// A real connection attempt to loopback; the socket closes again on return, so a check leaves no
// client behind.
bool connects(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Must equal the server's wording exactly. The tests find it in the failed state, in the notes and
// inside the error of a refused change.
std::string busy_text(std::uint16_t port) {
  return "Could not listen on TCP port " + std::to_string(port) +
         ": that port is already in use by another program";
}

// Owns all that a server needs to outlive it. A handle is local to its test, so it is gone before
// the fixture is torn down, and dropping the last handle stops the server.
class ServerHandleTest : public ::testing::Test {
 protected:
  ServerHandleTest() {
    // Started in the constructor's body, when the members exist. Without the work guard, run would
    // return at once for lack of work.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ServerHandleTest() override {
    // The order matters: once the guard is released, run returns as soon as nothing is pending,
    // and only then can the joins finish. A server still running here would make them hang.
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
  }

  // Arguments for a server that keeps its files inside the temporary folder. Tests adjust the
  // result before they pass it to start.
  ServerStartArgs args(std::uint16_t port) {
    ServerStartArgs a;
    a.settings.network.port = port;
    a.data_dir = dir / "data";
    a.cache_dir = dir / "cache";
    a.machine_name = "Test PC";
    a.fs = fs;
    a.clock = clock;
    a.events = events;
    a.library = HubPort::make(library.hub);
    a.snapshots = library.hub->subscribe_snapshots();
    a.advertiser = advertiser;
    a.drain_grace = 300ms;
    a.executor = io.get_executor();
    a.blocking = pool.get_executor();
    // No worker unless a test names one: the test program's folder is not searched.
    a.enhancer = enhancer::HostConfig{};
    return a;
  }

  // A worker program: "--probe" prints `probe`; otherwise its arguments go to "worker.args" and
  // it stays until it is killed.
  std::filesystem::path worker(const std::string& probe) {
    // The probe text is placed between single quotes in the script, so it must not contain one
    // itself. The final exec puts sleep in the shell's place under the same process id, so killing
    // that id leaves no child behind.
    const std::string body = "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '" + probe +
                             "'; exit 0; fi\necho \"$@\" > " + (dir / "worker.args").string() +
                             "\nexec sleep 120\n";
    const auto p = dir.write_file("worker", body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  Result<ServerHandle> start(ServerStartArgs a) {
    // Wrapped: a future needs a default-constructible value.
    auto wrapped = [](ServerStartArgs a) -> asio::awaitable<std::optional<Result<ServerHandle>>> {
      co_return co_await ServerHandle::start(std::move(a));
    };
    // Blocks the test thread until the coroutine ends, so it must not be called from one of the io
    // threads. The star takes the result out of the optional.
    return *asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get();
  }

  core::Result<void> apply(ServerHandle& h, const core::Settings& next) {
    // The old settings are a copy, and both arguments outlive the coroutine because get waits for
    // it here.
    auto old = *h.current_settings();
    return asio::co_spawn(io, h.apply(old, next), asio::use_future).get();
  }

  // Returns once shutdown has completed, so tests can check the port and the worker straight away
  // without polling.
  void stop(ServerHandle& h) { asio::co_spawn(io, h.shutdown(), asio::use_future).get(); }

  // Declared first and therefore destroyed last, after the members that may still use files in it.
  core::testing::TempDir dir;
  std::shared_ptr<const core::FileSystemView> fs = std::make_shared<core::OsFileSystem>();
  std::shared_ptr<const core::Clock> clock = core::SystemClock::make();
  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  // Takes the clock and the event bus, so it has to come after both.
  testing::FakeLibrary library{clock, events};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
};

TEST_F(ServerHandleTest, StartRunsWritesTheIdAndAdvertises) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle) << handle.error().text();
  const auto s = handle->status();
  EXPECT_EQ(s.state.kind, Kind::Running);
  ASSERT_TRUE(s.address);
  EXPECT_EQ(s.address->port(), port);
  EXPECT_TRUE(s.running_since);
  EXPECT_TRUE(s.advertising);
  EXPECT_TRUE(s.listener_problems.empty());
  EXPECT_TRUE(connects(port));

  // The id on disk and the id the routes use must be the same one.
  const auto id = slurp(dir / "data" / "server_id");
  EXPECT_TRUE(is_server_id(id)) << id;
  EXPECT_EQ(handle->api_state()->server_id, id);
  // The remote hub made at start keeps its key in the data folder; its key is the node id.
  const auto& remote = handle->extras()->remote;
  ASSERT_TRUE(remote && remote->node_id());
  EXPECT_EQ(slurp(dir / "data" / "remote_identity.key").size(), 32U);
  const auto specs = advertiser->specs();
  // Exactly one announcement at start, carrying the port that is really bound.
  ASSERT_EQ(specs.size(), 1U);
  EXPECT_EQ(specs[0], (advertise::AdvertSpec{"Test PC", id, remote->node_id(), port}));

  stop(*handle);
  EXPECT_EQ(handle->status().state.kind, Kind::Stopped);
  // The last thing the advertiser hears is an empty spec, which withdraws the announcement.
  EXPECT_FALSE(advertiser->specs().back());
  EXPECT_FALSE(connects(port));
}

TEST_F(ServerHandleTest, HelloNamesTheServerAndEventStreamsSayByeAtStop) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto hello = core::testing::run_tool({"curl", "-s", base + "/v1/hello"});
  EXPECT_NE(hello.out.find(R"("name":"Test PC","os":"macos","transports":{"tcp":)" +
                           std::to_string(port) + ","),
            std::string::npos)
      << hello.out;

  // The count is taken before curl connects. Stopping before the stream has subscribed would end
  // the test without a bye to check.
  const auto before = events->subscriber_count();
  // On a thread of its own, as run_tool returns only when curl ends. The ten seconds are an upper
  // bound: curl reports a timeout with a non-zero exit code, so the 0 below shows that the server
  // closed the stream itself.
  auto stream = std::async(std::launch::async, [&] {
    return core::testing::run_tool({"curl", "-sN", "--max-time", "10", base + "/v1/events"});
  });
  EXPECT_TRUE(eventually([&] { return events->subscriber_count() > before; }));
  stop(*handle);
  const auto r = stream.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("event: library\ndata: {\"revision\":1}\n\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("event: bye\ndata: {\"reason\":\"shutdown\"}\n\n")) << r.out;
}

TEST_F(ServerHandleTest, APortChangeRebinds) {
  const auto old_port = free_port();
  auto handle = start(args(old_port));
  ASSERT_TRUE(handle);
  auto next = *handle->current_settings();
  next.network.port = free_port();
  ASSERT_TRUE(apply(*handle, next));
  EXPECT_TRUE(connects(next.network.port));
  // The new port answers as soon as apply returns, but the old listener may take a moment longer
  // to close, so this check polls.
  EXPECT_TRUE(eventually([&] { return !connects(old_port); }));
  ASSERT_TRUE(handle->status().address);
  EXPECT_EQ(handle->status().address->port(), next.network.port);
  // The announcement and the settings the routes read must both follow the listener to the new
  // port.
  EXPECT_EQ(advertiser->specs().back()->port, next.network.port);
  EXPECT_EQ(handle->api_state()->settings->get()->network.port, next.network.port);
}

TEST_F(ServerHandleTest, ABusyPortAtStartLeavesTheNoteAndALaterChangeBinds) {
  // This context never runs. The acceptor occupies the port simply by being open.
  asio::io_context other;
  // Not a port the kernel hands out: once released, a client of another test could get it
  // before the server binds it.
  const auto busy = free_port();
  tcp::acceptor holder(other, tcp::endpoint(asio::ip::address_v4::loopback(), busy));
  auto handle = start(args(busy));
  // A busy port does not make start fail: the caller gets a handle whose status is Failed, and the
  // server can recover through a later change.
  ASSERT_TRUE(handle);
  auto s = handle->status();
  EXPECT_EQ(s.state, ServerState::failed(busy_text(busy)));
  EXPECT_EQ(s.listener_problems, std::vector<std::string>{busy_text(busy)});
  EXPECT_FALSE(s.address);
  EXPECT_FALSE(s.advertising);
  // Nothing listens, so nothing is advertised.
  EXPECT_FALSE(advertiser->specs().back());

  auto next = *handle->current_settings();
  next.network.device_name = "Den";
  ASSERT_TRUE(apply(*handle, next));  // the port is still busy: no listener, no failure
  EXPECT_EQ(handle->status().state.kind, Kind::Failed);
  holder.close();
  // A second new name makes this another settings change; applying it tries the port again, which
  // is free by now.
  next.network.device_name = "Den 2";
  ASSERT_TRUE(apply(*handle, next));
  s = handle->status();
  EXPECT_EQ(s.state.kind, Kind::Running);
  EXPECT_TRUE(s.listener_problems.empty());
  EXPECT_TRUE(connects(busy));
  EXPECT_EQ(advertiser->specs().back()->name, "Den 2");
}

TEST_F(ServerHandleTest, AChangeToABusyPortFailsAndKeepsServing) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle);
  asio::io_context other;
  // Port 0 lets the kernel choose. That is fine here, since the holder keeps the port to the end
  // and the server never gets to bind it.
  tcp::acceptor holder(other, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto busy = holder.local_endpoint().port();
  auto next = *handle->current_settings();
  next.network.port = busy;
  const auto r = apply(*handle, next);
  // A refused change must leave nothing half done: the settings, the address and the open port are
  // still the old ones, and the same reason appears in the error and in the notes, each with its
  // own prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "server: the server could not apply the settings: " + busy_text(busy));
  const auto s = handle->status();
  EXPECT_EQ(s.state.kind, Kind::Running);
  EXPECT_EQ(s.address->port(), port);
  EXPECT_EQ(s.listener_problems,
            std::vector<std::string>{"The settings change was not applied: " + busy_text(busy)});
  EXPECT_EQ(handle->current_settings()->network.port, port);
  EXPECT_TRUE(connects(port));

  // The next good change clears the note.
  next.network.port = port;
  next.network.device_name = "Den";
  ASSERT_TRUE(apply(*handle, next));
  EXPECT_TRUE(handle->status().listener_problems.empty());
}

// Only the buffer size differs, so the server must be reachable on the same port again by the time
// apply returns.
TEST_F(ServerHandleTest, ASendBufferChangeRebindsTheSamePort) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle);
  auto next = *handle->current_settings();
  next.transport.tcp_send_buffer_kib = 256;
  ASSERT_TRUE(apply(*handle, next));
  EXPECT_EQ(handle->status().state.kind, Kind::Running);
  ASSERT_TRUE(handle->status().address);
  EXPECT_EQ(handle->status().address->port(), port);
  EXPECT_TRUE(connects(port));
}

TEST_F(ServerHandleTest, InvalidSettingsCreateNothing) {
  auto a = args(free_port());
  // An empty device name is invalid. The settings are checked before any side effect, hence no id
  // file below.
  a.settings.network.device_name = "";
  auto handle = start(std::move(a));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), ErrorKind::InvalidSettings);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(handle.error().text().rfind("invalid settings: ", 0), 0U) << handle.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "server_id"));
  // Not even an empty spec was sent, unlike the start on a busy port.
  EXPECT_TRUE(advertiser->specs().empty());
}

TEST_F(ServerHandleTest, ApplyAfterTheEngineEndedFailsAndKeepsTheSettings) {
  auto handle = start(args(free_port()));
  ASSERT_TRUE(handle);
  stop(*handle);
  // Holds the settings from before the call, so the last check compares the values and shows that
  // the refused name was not stored.
  const auto before = handle->current_settings();
  auto next = *before;
  next.network.device_name = "Den";
  const auto r = apply(*handle, next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server: server is stopped");
  EXPECT_EQ(*handle->current_settings(), *before);
}

TEST_F(ServerHandleTest, DroppingTheLastHandleStopsTheServer) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle);
  // A copy of the status receiver, which can still be read after the last handle is gone.
  auto status = *handle->api_state()->status;
  auto copy = *handle;
  // Overwriting the result with an error drops the first of two handles. Only the second one going
  // away may stop the server.
  handle = tl::make_unexpected(Error::plain("dropped"));
  EXPECT_TRUE(connects(port));  // a copy still holds it
  { auto gone = std::move(copy); }
  // Dropping a handle does not wait, so the stop is awaited here. By the time the state says
  // Stopped, the port is closed and the announcement withdrawn, so the next two checks need no
  // polling.
  EXPECT_TRUE(eventually([&] { return status.get().state.kind == Kind::Stopped; }));
  EXPECT_FALSE(connects(port));
  EXPECT_FALSE(advertiser->specs().back());
}

TEST_F(ServerHandleTest, AFailingAdvertiserLeavesANoteWhileRunning) {
  // Failing discovery is no reason to stop serving: the state stays Running, and a note tells the
  // user to type the address instead.
  advertiser->fail = true;
  auto handle = start(args(free_port()));
  ASSERT_TRUE(handle);
  const auto s = handle->status();
  EXPECT_EQ(s.state.kind, Kind::Running);
  EXPECT_FALSE(s.advertising);
  EXPECT_EQ(s.listener_problems,
            std::vector<std::string>{"Bonjour discovery failed (mDNS error: Daemon not running); "
                                     "type the PC's address on the headset instead"});
}

TEST_F(ServerHandleTest, AnUnwritableIdFileIsAWarningInTheStatus) {
  auto a = args(free_port());
  // A plain file stands where the data folder should be, so nothing can be created below it,
  // whatever rights the test's user has.
  std::ofstream(dir / "blocker") << "x";
  a.data_dir = dir / "blocker";
  auto handle = start(std::move(a));
  ASSERT_TRUE(handle);
  const auto s = handle->status();
  EXPECT_EQ(s.state.kind, Kind::Running);
  ASSERT_EQ(s.listener_problems.size(), 1U);
  EXPECT_EQ(s.listener_problems[0].rfind("The server id could not be saved (", 0), 0U);
  // The server still makes a valid id and works with it, though it is not on disk.
  EXPECT_TRUE(is_server_id(handle->api_state()->server_id));
}

TEST_F(ServerHandleTest, FoldersAreResolvedAtStartAndWhenTheyChange) {
  const auto a_dir = dir.make_dir("films");
  const auto b_dir = dir.make_dir("more");
  auto a = args(free_port());
  // Each entry is a path and whether it is enabled. Disabled folders do not become roots, so the
  // count goes from 1 to 2 when the second is enabled, and back to 1 when the first is disabled.
  a.settings.folders = {{a_dir, true}, {b_dir, false}};
  auto handle = start(std::move(a));
  ASSERT_TRUE(handle);
  // One receiver serves the whole test; each get returns the roots as they are after the latest
  // change.
  auto roots = *handle->api_state()->roots;
  ASSERT_EQ(roots.get()->roots.size(), 1U);
  auto next = *handle->current_settings();
  next.folders[1].enabled = true;
  ASSERT_TRUE(apply(*handle, next));
  EXPECT_EQ(roots.get()->roots.size(), 2U);
  next.folders[0].enabled = false;
  ASSERT_TRUE(apply(*handle, next));
  ASSERT_EQ(roots.get()->roots.size(), 1U);
  // Roots are stored resolved, and a temporary folder may be reached through a symbolic link, so
  // the raw path could differ.
  EXPECT_EQ(roots.get()->roots[0], std::filesystem::canonical(b_dir));
}

TEST_F(ServerHandleTest, WarmingStartsTheWorkerForTheListeningPortAndStopStopsIt) {
  auto a = args(free_port());
  a.enhancer->exe = worker("probe ok: Test GPU VideoToolbox HEVC Main10 ready");
  auto handle = start(std::move(a));
  ASSERT_TRUE(handle);
  // One host: the routes' and the handle's.
  const auto& host = handle->extras()->enhancer;
  EXPECT_EQ(handle->api_state()->workers.get(), host.get());
  // Starting the server does not start the worker; that waits for warm_enhancer.
  EXPECT_FALSE(host->worker_pid(0));

  const auto address = handle->status().address;
  ASSERT_TRUE(address) << "not listening";
  // Taken from the status, because the worker has to be told the port the server really listens
  // on.
  const auto port = address->port();
  handle->warm_enhancer();
  // Whole once its line has ended.
  ASSERT_TRUE(eventually([&] { return slurp(dir / "worker.args").ends_with('\n'); }));
  const auto argv = slurp(dir / "worker.args");
  // The worker is bound to loopback, and is given the server's address and this process's id.
  EXPECT_NE(argv.find("--bind 127.0.0.1 --port "), std::string::npos) << argv;
  EXPECT_NE(argv.find(" --companion http://127.0.0.1:" + std::to_string(port) + " --parent-pid " +
                      std::to_string(::getpid())),
            std::string::npos)
      << argv;
  // The process id below is dereferenced unchecked, so the worker has to be alive first.
  ASSERT_TRUE(eventually([&] { return host->is_worker_alive(0); }));
  const pid_t pid = *host->worker_pid(0);
  // The name is the part of the probe line between "probe ok: " and " VideoToolbox".
  EXPECT_EQ(host->gpu(), (std::optional<std::pair<std::string, bool>>{{"Test GPU", false}}));

  stop(*handle);
  EXPECT_FALSE(host->is_worker_alive(0));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still count as existing, so a failure here shows it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST_F(ServerHandleTest, HelloListsTheEnhancedFeaturesTheWorkerOffers) {
  // Offered with or without a worker. The whole list is compared as text, so the order matters as
  // well.
  const std::string always = R"("sse","progress_sync","overrides","patched_serving",)"
                             R"("projections","audio_only")";
  struct Case {
    std::optional<std::string> probe;  // none: no worker
    std::string features;
  };
  // A failed probe gives the same list as no worker at all. In the third case the words "no frame
  // interpolation" must not turn on enhanced_fi, and the shader upscaler gives enhanced_shader,
  // not enhanced_sr. The last case has RIFE for enhanced_fi and VSR for enhanced_sr.
  const Case cases[] = {
      {std::nullopt, always},
      {"fail: no GPU", always},
      // What this project's worker answers: a shader upscaler, no interpolation.
      {"ok: probe ok: AMD EPYC VideoToolbox HEVC Main10 ready no frame interpolation SHADER "
       "upscale available (bicubic (Catmull-Rom)) no HDR; no TV streams",
       always + R"(,"enhanced_hls","enhanced_shader")"},
      {"ok: VSR ready RIFE available PGS burn-in MVHEVC available",
       always + R"(,"enhanced_hls","enhanced_fi","enhanced_sr","enhanced_pgs",)"
                R"("enhanced_mvhevc","enhanced_av1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe.value_or("no worker"));
    const auto port = free_port();
    auto a = args(port);
    if (c.probe) {
      a.enhancer->exe = worker("unused");
      // This text is used as the probe's answer, so what the script itself would print does not
      // matter.
      a.enhancer->fake_probe = c.probe;
    }
    auto handle = start(std::move(a));
    ASSERT_TRUE(handle);
    const auto hello = core::testing::run_tool(
        {"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/v1/hello"});
    // The closing bracket is part of the search, so an extra feature at the end fails the test
    // too.
    EXPECT_NE(hello.out.find(R"("features":[)" + c.features + "],"), std::string::npos)
        << hello.out;
    // Each round starts a new server on the same folders and advertiser, so the previous one has
    // to be down first.
    stop(*handle);
  }
}

TEST_F(ServerHandleTest, ScreensListThePlayingScreenWithItsGpuSlot) {
  auto handle = start(args(free_port()));
  ASSERT_TRUE(handle);
  const auto& state = *handle->api_state();
  // The routes fill the same table and slots that the window reads.
  EXPECT_EQ(state.screens.get(), handle->extras()->screens.get());
  EXPECT_EQ(state.gpu_leases.get(), handle->extras()->gpu_leases.get());
  EXPECT_TRUE(handle->screens(clock->now_ms()).empty());

  platform::DeviceProfile tv;
  tv.id = "tv-1";
  tv.name = "Living room TV";
  tv.device_class = platform::DeviceClass::Tv;
  platform::DeviceProfile phone;
  phone.id = "phone-1";
  phone.name = "Phone";
  const auto now = clock->now_ms();
  // The phone was planned one second before the TV and never reports, so it stays Planned and
  // comes second in the list.
  state.screens->planned(phone, "Other film", "Plays as it is", now - 1000);
  state.screens->planned(tv, "Film", "Enhanced", now);
  // The slot is taken under the device id. That id is what ties it to the TV's row, where the gpu
  // flag is then set.
  ASSERT_TRUE(state.gpu_leases->take(tv.id, tv.name, std::chrono::steady_clock::now()).taken);
  state.screens->report(std::string_view("tv-1"), platform::ScreenState::Playing, now);

  const auto screens = handle->screens(now);
  ASSERT_EQ(screens.size(), 2U);
  EXPECT_EQ(screens[0].name, "Living room TV");
  EXPECT_EQ(screens[0].title, "Film");
  EXPECT_EQ(screens[0].state, platform::ScreenState::Playing);
  EXPECT_TRUE(screens[0].gpu);
  EXPECT_EQ(screens[1].name, "Phone");
  EXPECT_EQ(screens[1].state, platform::ScreenState::Planned);
  EXPECT_FALSE(screens[1].gpu);
  // A day later the table hides them.
  EXPECT_TRUE(handle->screens(now + platform::Screens::kLiveMs + 1).empty());
}

// The running server answers the TV apps' Jellyfin routes after the /v1 ones.
TEST_F(ServerHandleTest, TheJellyfinRoutesAreServed) {
  const auto port = free_port();
  auto handle = start(args(port));
  ASSERT_TRUE(handle);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto info = core::testing::run_tool({"curl", "-s", base + "/System/Info/Public"});
  EXPECT_NE(info.out.find(R"("ProductName":"Jellyfin Server")"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(R"("ServerName":"Test PC")"), std::string::npos) << info.out;
  // curl adds the status code after the body, so one comparison covers both. A path that neither
  // set of routes knows gets the server's own JSON error.
  const auto unknown =
      core::testing::run_tool({"curl", "-s", "-w", " %{http_code}", base + "/Foo/Bar"});
  EXPECT_EQ(unknown.out, R"({"error":{"code":"not_found","message":"no such endpoint"}} 404)");
  stop(*handle);
}

TEST(ServerHandleParts, WithoutExtrasScreensAreEmptyAndWarmingDoesNothing) {
  auto settings_tx =
      std::make_shared<SettingsSender>(std::make_shared<const core::Settings>(core::Settings{}));
  core::WatchSender<ServerStatus> status(ServerStatus{});
  auto [commands, receiver] = make_command_queue();
  // The null pointers leave the handle without extras, so screens and warm_enhancer must cope with
  // that instead of dereferencing it. Settings still work, as they come from the sender passed in
  // here.
  auto handle = ServerHandle::from_parts(
      {status.subscribe(), nullptr, nullptr, settings_tx, std::move(commands)});
  EXPECT_TRUE(handle.screens(0).empty());
  handle.warm_enhancer();
  EXPECT_FALSE(handle.extras());
  EXPECT_EQ(*handle.current_settings(), core::Settings{});
  EXPECT_EQ(handle.name(), "server");
}

}  // namespace
}  // namespace keel::server
