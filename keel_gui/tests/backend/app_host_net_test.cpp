/*
 * Runs the real AppHost below a temporary home and drives it as the window would, through
 * dispatched commands, snapshots, notices and session events. Settings have to be saved before the
 * host starts; the start returns while the system is still being composed, so tests wait for the
 * running state before they use it. Results are read back from shared state, from files and over
 * HTTP with curl. Work that runs in the background is awaited by polling, while effects that a
 * command finishes before it returns are checked at once. Small fakes stand in for the opener, the
 * tools, the benchmark and the report service.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/json.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/tool_stubs.hpp"
#include "keel/core/testing/env_override.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "keel/gui/compose/running.hpp"

namespace keel::gui {
namespace {

using core::testing::eventually;
using core::testing::free_port;
using core::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using core::testing::EnvOverride;

class AppHostTest : public ::testing::Test {
 protected:
  // The home has to be redirected before options() asks for the platform defaults, which take
  // their paths from it.
  AppHostTest() : home_override("VORELAN_HOME", dir.path().string()) {}

  // The options of an installation below the temporary home; nothing reaches the real desktop.
  HostOptions options() {
    auto o = HostOptions::platform_default();
    EXPECT_TRUE(o) << o.error().text();
    o->machine_name = "Test PC";
    o->executable = "/opt/Vorelan Server/vorelan";
    // The registration goes to a folder inside the temporary directory, not to the login folder of
    // the user who runs the tests.
    o->autostart = std::make_shared<autostart::XdgAutostart>(dir / "config/autostart", os);
    o->advertiser = nullptr;
    o->opener = dir.write_file("bin/opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.log\"\n");
    fs::permissions(o->opener, fs::perms::owner_all);
    // Moves the options out of the expected; each call composes a new set that a test may change
    // before it starts a host.
    return std::move(*o);
  }

  // Writes the file that the host reads at its start, so it belongs before start_host().
  void save(const core::Settings& s) {
    ASSERT_TRUE(core::SettingsStore::in_folder(paths().data_dir).save(*os, s));
  }
  core::AppPaths paths() const { return core::AppPaths::below_home(dir.path()); }

  // Settings for a fast run with little background work. A settle time of zero lists new files
  // without a wait, and a short-clip limit of zero keeps the one-second fixture videos from being
  // hidden.
  core::Settings quick_settings() {
    core::Settings s;
    s.network.port = port;
    s.network.advertise_bonjour = false;
    s.library.settle_seconds = 0;
    s.library.hide_short_clips_under_sec = 0;
    s.jobs.thumbnails = false;
    s.jobs.detect_vr_content = false;
    s.serving.transcode_audio = false;
    return s;
  }

  // The same with stand-ins for ffmpeg and ffprobe that answer "-version" at once.
  core::Settings quick_tools(core::Settings s) {
    // These stubs cannot inspect a video, so tests that expect titles in the library use
    // quick_settings() without them.
    core::testing::write_version_stubs(dir);
    s.tools.ffmpeg_path = dir / "bin/ffmpeg";
    s.tools.ffprobe_path = dir / "bin/ffprobe";
    return s;
  }

  void start_host() {
    // The callback captures the fixture and may run on a thread of the host, hence the atomic
    // counter.
    auto started = AppHost::start(options(), [this] { ++repaints; });
    // The assertion leaves only this helper. Tests that expect a refusal or need other options
    // call AppHost::start themselves.
    ASSERT_TRUE(started) << started.error().text();
    host = std::move(*started);
  }

  // A started host is not yet a running one: composition goes on afterwards and ends in Running or
  // Failed, so tests poll this.
  bool running() { return host->shared()->state().kind == BackendState::Kind::Running; }

  // Generous: the first hello waits for the probe of the worker that this build made, which
  // the host finds beside the test program's folder.
  core::testing::ToolResult get(const std::string& path) {
    // Without a fail option curl exits with zero for an HTTP error status too. A non-zero exit
    // code therefore means that no complete answer came, which is how tests see that the server is
    // gone.
    return core::testing::run_tool(
        {"curl", "-s", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + path});
  }

  core::testing::TempDir dir;
  EnvOverride home_override;
  std::shared_ptr<core::OsFileSystem> os = std::make_shared<core::OsFileSystem>();
  // Chosen once per test, so a host started again from the same saved settings is reached at the
  // same address.
  std::uint16_t port = free_port();
  std::atomic<int> repaints{0};
  // Declared last and so destroyed first, while the folder, the environment override and the
  // repaint counter it uses still exist.
  std::unique_ptr<AppHost> host;
};

TEST_F(AppHostTest, ComposesTheSystemBelowTheHomeOverrideAndAnswersHello) {
  EXPECT_EQ(options().paths.data_dir, dir / "Library/Application Support/Vorelan Server");
  save(quick_tools(quick_settings()));
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  const auto hello = get("/v1/hello");
  EXPECT_EQ(hello.exit_code, 0) << hello.err;
  EXPECT_NE(hello.out.find("\"name\":\"Test PC\""), std::string::npos) << hello.out;
  EXPECT_GT(repaints.load(), 0);
  // The first diagnostics refresh stores the tools that were looked for.
  EXPECT_TRUE(eventually([&] { return host->shared()->diagnostics().tools.has_value(); }));
  const auto snap = host->snapshot();
  EXPECT_EQ(snap.server.state.kind, server::ServerState::Kind::Running);
  ASSERT_TRUE(snap.server.address);
  EXPECT_EQ(snap.server.address->port(), port);
  EXPECT_EQ(snap.settings->network.port, port);
  ASSERT_TRUE(snap.cache);
  EXPECT_EQ(snap.cache->limit, Running::kCacheLimit);
  EXPECT_FALSE(snap.jobs.paused);

  // The call returns after the server has stopped, so the request on the next line must fail
  // without any waiting.
  host->shutdown_once();
  EXPECT_NE(get("/v1/hello").exit_code, 0);
  // Later commands find the system stopped.
  core::testing::CapturedLog log;
  // The ignored command is logged at debug level only. The level is global to the process, so it
  // is put back right after the dispatch.
  spdlog::set_level(spdlog::level::debug);
  host->dispatch(cmd::Rescan{});
  spdlog::set_level(spdlog::level::info);
  EXPECT_NE(log.text().find("ignored: the backend is not running command=Rescan"),
            std::string::npos);
}

TEST_F(AppHostTest, AddedFolderIsSavedAndItsFilesAreListed) {
  // The real ffprobe is needed here, because the new file has to be read before it is listed.
  save(quick_settings());
  const auto media = dir / "media";
  fs::create_directories(media);
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                               "-pix_fmt", "yuv420p", (media / "Northern Lights.mp4").string()});
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  host->dispatch(cmd::AddFolder{media});
  // The command returns before the folder is stored, so the file is polled until the path appears
  // in it.
  ASSERT_TRUE(eventually([&] {
    return slurp(paths().data_dir / "settings.json").find(media.string()) != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] {
    return get("/v1/library").out.find("Northern Lights") != std::string::npos;
  })) << get("/v1/library").out;

  // The same folder again is refused and shown as the settings error until dismissed.
  host->dispatch(cmd::AddFolder{media / ""});
  ASSERT_TRUE(eventually([&] { return host->shared()->notices().settings_error().has_value(); }));
  // Appending an empty path adds a trailing slash. The folder is still recognised as the same one,
  // while the message repeats the path as it was given.
  EXPECT_EQ(host->shared()->notices().settings_error(),
            media.string() + "/ is already in the list.");
  host->dispatch(cmd::DismissNotices{});
  EXPECT_EQ(host->shared()->notices().settings_error(), std::nullopt);
}

TEST_F(AppHostTest, StartAtLoginFollowsTheSettings) {
  save(quick_tools(quick_settings()));
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  const auto desktop = dir / "config/autostart/com.vorelan.server.desktop";
  // The command owns the settings it carries, so each save passes a new object.
  auto next = std::make_unique<core::Settings>(quick_tools(quick_settings()));
  next->app.autostart = true;
  next->app.start_minimized = true;
  host->dispatch(cmd::SaveSettings{std::move(next)});
  ASSERT_TRUE(eventually([&] { return fs::exists(desktop); }));
  // The space in the program's path forces the quotes, and the flag stays outside them as a
  // separate argument.
  EXPECT_NE(slurp(desktop).find("\nExec=\"/opt/Vorelan Server/vorelan\" --minimized\n"),
            std::string::npos)
      << slurp(desktop);
  EXPECT_TRUE(eventually([&] {
    return slurp(paths().data_dir / "settings.json").find("\"autostart\": true") !=
           std::string::npos;
  }));

  // These settings leave start at login at its default, so saving them takes the registration away
  // again.
  host->dispatch(
      cmd::SaveSettings{std::make_unique<core::Settings>(quick_tools(quick_settings()))});
  EXPECT_TRUE(eventually([&] { return !fs::exists(desktop); }));
  EXPECT_EQ(host->shared()->notices().settings_error(), std::nullopt);
}

TEST_F(AppHostTest, CommandsTasksAndTheirNotices) {
  save(quick_tools(quick_settings()));
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  auto& notices = host->shared()->notices();

  host->dispatch(cmd::ClearCache{});
  ASSERT_TRUE(eventually([&] { return !notices.list().empty(); }));
  // Nothing has filled the cache yet, which is why zero bytes are freed.
  EXPECT_EQ(notices.list().back(), (Notice{"The cache was cleared: 0 B freed.", NoticeKind::Info}));

  host->dispatch(cmd::AllowFirewall{});
  host->dispatch(cmd::AllowFirewall{});
  // The cache notice and a single firewall notice make two: the second request is expected to add
  // none while the first is in progress.
  ASSERT_TRUE(eventually([&] { return notices.list().size() == 2; }));
  EXPECT_EQ(notices.list().back(),
            (Notice{"The firewall helper could not start: the firewall helper only works on "
                    "Windows",
                    NoticeKind::Error}));
  // The notice can appear before the busy flag is cleared, so the flag is awaited separately.
  EXPECT_TRUE(eventually([&] { return !host->shared()->busy(HostShared::Busy::Firewall); }));

  host->dispatch(cmd::OpenCacheFolder{});
  const auto log = options().opener.string() + ".log";
  // The shell creates the log before it writes to it, so existence and content are awaited one
  // after the other.
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  EXPECT_TRUE(eventually([&] { return slurp(log) == paths().cache_dir.string() + "\n"; }))
      << slurp(log);

  host->dispatch(cmd::PauseJobs{true});
  const auto core = host->shared()->running();
  // Pausing takes effect inside the dispatch, so the queue is read without polling.
  EXPECT_TRUE(core->running->jobs->queue()->snapshot().paused);
  host->dispatch(cmd::PauseJobs{false});
  EXPECT_FALSE(core->running->jobs->queue()->snapshot().paused);

  host->dispatch(cmd::DismissNotices{});
  EXPECT_TRUE(notices.list().empty());
}

TEST_F(AppHostTest, PairingLinksAndRemovalsReachTheServersRemoteHub) {
  save(quick_tools(quick_settings()));
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  const auto hub = host->shared()->running()->running->server->extras()->remote;
  ASSERT_TRUE(hub);
  // The server start made the real hub: its key is on disk and the hello names it.
  ASSERT_TRUE(hub->node_id());
  EXPECT_TRUE(fs::exists(paths().data_dir / "remote_identity.key"));
  EXPECT_NE(get("/v1/hello").out.find("\"node_id\":\"" + *hub->node_id() + "\""),
            std::string::npos);
  auto before = host->snapshot().remote;
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->invite);
  // Remote access is off in the saved settings, so the door starts closed and no invite exists.
  EXPECT_EQ(before->door, server::remote::DoorState::off());

  host->dispatch(cmd::MakePairingLink{});
  const auto invite = host->snapshot().remote->invite;
  ASSERT_TRUE(invite);
  // A search from the end that may only match at position zero is a test for a prefix. The link
  // has to carry the same node id as the hello.
  EXPECT_EQ(invite->link.rfind("vorelan://pair?id=" + *hub->node_id() + "&token=", 0), 0u);
  // Making a code turns remote access on.
  EXPECT_TRUE(eventually(
      [&] { return host->shared()->running()->controller->current()->network.remote_access; }));

  // A private io_context runs the redeeming coroutine on the test's own thread; run() returns once
  // it has finished.
  boost::asio::io_context io;
  // A freshly generated public key plays the part of the phone's identity.
  const auto id = server::remote::IdentityKey::generate().public_text();
  // The token is the last part of the link, so all that follows the seven characters "&token="
  // belongs to it.
  const auto token = invite->link.substr(invite->link.find("&token=") + 7);
  auto redeeming = hub->redeem(token, id, "Phone", server::remote::DeviceKind::Handheld);
  std::optional<tl::expected<void, server::remote::PairError>> redeemed;
  boost::asio::co_spawn(io, std::move(redeeming),
                        [&](std::exception_ptr, auto r) { redeemed = std::move(r); });
  io.run();
  // The first check says that the coroutine finished, the second that the hub accepted the token.
  ASSERT_TRUE(redeemed && *redeemed);
  ASSERT_EQ(host->snapshot().remote->devices.size(), 1u);

  host->dispatch(cmd::RemoveDevice{id});
  // The device leaves the list at once, but the file is written later and has to be awaited.
  EXPECT_TRUE(host->snapshot().remote->devices.empty());
  EXPECT_TRUE(eventually([&] { return slurp(paths().data_dir / "remote_devices.json") == "[]"; }));
}

TEST_F(AppHostTest, APairingLinkWithoutAKeyBecomesANotice) {
  save(quick_tools(quick_settings()));
  // A damaged key file: the hub runs without an identity.
  dir.write_file(fs::relative(paths().data_dir / "remote_identity.key", dir.path()), "short");
  // A damaged key does not stop the start: the system still reaches Running and only pairing is
  // refused.
  start_host();
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  host->dispatch(cmd::MakePairingLink{});
  const auto notices = host->shared()->notices().list();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(),
            (Notice{"Pairing: This PC has no remote access key.", NoticeKind::Error}));
  EXPECT_FALSE(host->snapshot().remote->invite);
}

// A benchmark that waits for the test's answer and counts its runs.
class HeldBenchmark final : public tasks::BenchmarkSource {
 public:
  // No holder of the GPU is reported, so the host has no reason to refuse the run.
  std::vector<std::string> holders() const override { return {}; }
  tl::expected<core::json::Value, std::string> benchmark() override {
    // Counted before the wait, so a test can see that a run has begun while it is still being
    // held.
    ++calls;
    std::unique_lock lock(mu_);
    // The flag is checked before sleeping, so a release that comes first is not lost. It stays
    // set, and later runs would pass straight through.
    cv_.wait(lock, [&] { return released_; });
    return core::json::parse(R"({"gpu":"Test GPU","items":[]})").value();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(AppHostTest, RunBenchmarkRunsOnceAtATimeAndItsReportReachesTheSnapshot) {
  save(quick_tools(quick_settings()));
  auto o = options();
  auto held = std::make_shared<HeldBenchmark>();
  // Takes the place of the benchmark source that the server's worker would otherwise provide.
  o.benchmark = held;
  auto started = AppHost::start(std::move(o), {});
  ASSERT_TRUE(started) << started.error().text();
  host = std::move(*started);
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  // The snapshot keeps its busy flags in an array indexed by the enumerator's value.
  constexpr auto kFlag = static_cast<std::size_t>(HostShared::Busy::Benchmark);

  host->dispatch(cmd::RunBenchmark{});
  // The flag is set during the dispatch itself, which is what lets a second command see it.
  EXPECT_TRUE(host->snapshot().busy[kFlag]);
  ASSERT_TRUE(eventually([&] { return held->calls.load() == 1; }));
  host->dispatch(cmd::RunBenchmark{});  // busy: nothing starts
  // Gives a wrongly started second run time to show up in the counter before it is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held->calls.load(), 1);

  held->release();
  // The flag may clear only after the report is stored. A snapshot taken once it is clear must
  // therefore already contain the benchmark.
  ASSERT_TRUE(eventually([&] { return !host->snapshot().busy[kFlag]; }));
  const auto snap = host->snapshot();
  ASSERT_TRUE(snap.diagnostics.benchmark);
  EXPECT_EQ(snap.diagnostics.benchmark->gpu, "Test GPU");
  EXPECT_TRUE(snap.notices.empty());
  EXPECT_EQ(held->calls.load(), 1);
}

// A report service that keeps what it was sent and answers as told.
class RecordingSender final : public tasks::ReportSender {
 public:
  // The lock is held to the end of the coroutine, which is possible because it has no suspension
  // point in between.
  boost::asio::awaitable<tl::expected<void, std::string>> send(core::json::Value report) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(report));
    co_return answer;
  }
  // Returns a copy made under the lock, so the caller can look at it while another report arrives.
  std::vector<core::json::Value> reports() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<core::json::Value> sent;
  // An expected<void> starts out as success, so reports are accepted until a test stores an error
  // here.
  tl::expected<void, std::string> answer;
};

TEST_F(AppHostTest, TheServersWorkerRunsTheBenchmarkAndSendBenchmarkSendsItsReport) {
  // The worker as VORELAN_ENHANCER_EXE names it: a probe line, a benchmark report after a line
  // of chatter, and otherwise a worker that waits to be stopped.
  const auto worker =
      dir.write_file("bin/worker",
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  --probe) echo 'probe ok: Test GPU VideoToolbox HEVC Main10 ready' ;;\n"
                     "  --benchmark) echo 'measuring'; echo '{\"gpu\":\"Script GPU\",\"items\":"
                     "[{\"group\":\"Upscale\",\"name\":\"bicubic\",\"p1080\":2.5}]}' ;;\n"
                     "  *) exec sleep 120 ;;\n"
                     "esac\n");
  // The host starts the script as a program, so it needs the right to execute. Its exec replaces
  // the shell with sleep, so stopping the worker stops that process and leaves no child behind.
  fs::permissions(worker, fs::perms::owner_all);
  // Set before the host starts, since the worker is looked up and probed during the start.
  EnvOverride exe("VORELAN_ENHANCER_EXE", worker.string());
  save(quick_tools(quick_settings()));
  auto o = options();
  auto sender = std::make_shared<RecordingSender>();
  o.report_sender = sender;
  auto started = AppHost::start(std::move(o), {});
  ASSERT_TRUE(started) << started.error().text();
  host = std::move(*started);
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;
  constexpr auto kUpload = HostShared::Busy::Upload;

  // Nothing to send before a benchmark ran.
  host->dispatch(cmd::SendBenchmark{});
  // A started upload would have set its flag during the dispatch, so a clear flag right here means
  // that nothing was begun.
  EXPECT_FALSE(host->shared()->busy(kUpload));
  // The worker was warmed and probed: the snapshot names its GPU.
  EXPECT_TRUE(eventually([&] { return host->snapshot().gpu == "Test GPU"; }, 20s));

  host->dispatch(cmd::RunBenchmark{});
  ASSERT_TRUE(eventually([&] { return host->shared()->diagnostics().benchmark.has_value(); }, 20s));
  // The probe line names a different GPU, so this value can only have come from the benchmark's
  // own report, found after the line of chatter.
  EXPECT_EQ(host->shared()->diagnostics().benchmark->gpu, "Script GPU");
  ASSERT_EQ(host->shared()->diagnostics().benchmark->items.size(), 1U);
  EXPECT_TRUE(eventually([&] { return !host->shared()->busy(HostShared::Busy::Benchmark); }));
  EXPECT_TRUE(host->shared()->notices().list().empty());

  host->dispatch(cmd::SendBenchmark{});
  ASSERT_TRUE(eventually([&] { return !host->shared()->notices().list().empty(); }));
  EXPECT_EQ(host->shared()->notices().list(),
            (std::vector<Notice>{{"Report sent to Vorelan. Thank you!", NoticeKind::Info}}));
  ASSERT_EQ(sender->reports().size(), 1U);
  // What is sent is the stored document itself, equal as JSON and not rebuilt from the parsed
  // fields.
  EXPECT_EQ(sender->reports()[0], host->shared()->diagnostics().benchmark->document);
  EXPECT_TRUE(eventually([&] { return !host->shared()->busy(kUpload); }));

  {
    // The sender runs on the host's side, so its answer is changed under the same lock that it
    // reads it with.
    std::lock_guard lock(sender->mu);
    sender->answer = tl::make_unexpected(std::string("the service answered 503"));
  }
  // Without this the earlier thank-you notice would satisfy the wait below before the new result
  // arrived.
  host->dispatch(cmd::DismissNotices{});
  host->dispatch(cmd::SendBenchmark{});
  ASSERT_TRUE(eventually([&] { return !host->shared()->notices().list().empty(); }));
  EXPECT_EQ(host->shared()->notices().list(),
            (std::vector<Notice>{
                {"The report could not be sent: the service answered 503", NoticeKind::Error}}));
  EXPECT_TRUE(eventually([&] { return !host->shared()->busy(kUpload); }));

  // A screen that holds a GPU slot of the running server keeps the benchmark from running.
  const auto& api = *host->shared()->running()->running->server->api_state();
  // The slot is taken from the running server's own leases, the ones the host asks before it
  // starts a benchmark.
  ASSERT_TRUE(api.gpu_leases->take("tv-1", "TV", std::chrono::steady_clock::now()).taken);
  host->dispatch(cmd::DismissNotices{});
  host->dispatch(cmd::RunBenchmark{});
  ASSERT_TRUE(eventually([&] { return !host->shared()->notices().list().empty(); }));
  EXPECT_EQ(host->shared()->notices().list(),
            (std::vector<Notice>{{"A screen is playing an enhanced title. Run the benchmark when "
                                  "nothing is playing.",
                                  NoticeKind::Error}}));
  // A refused run leaves the previous report in place.
  EXPECT_EQ(host->shared()->diagnostics().benchmark->gpu, "Script GPU");
}

TEST_F(AppHostTest, AShutdownThatCannotRunDoesNotKeepTheProgramFromQuitting) {
  save(quick_tools(quick_settings()));
  auto o = options();
  // A short limit, so that the test does not have to sit through the usual wait.
  o.shutdown_wait = 300ms;
  auto started = AppHost::start(std::move(o), {});
  ASSERT_TRUE(started) << started.error().text();
  host = std::move(*started);
  ASSERT_TRUE(eventually([&] { return running(); })) << host->shared()->state().failure;

  // Every runtime worker stuck in a handler: the staged shutdown cannot start.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<std::size_t> inside{0};
  const auto executor = host->shared()->running()->running->executor;
  // One blocking handler for each worker thread. The count can reach kWorkers only when every
  // thread is inside one, and from then on nothing else posted to the runtime can run.
  for (std::size_t i = 0; i < HostRuntime::kWorkers; ++i) {
    boost::asio::post(executor, [&] {
      ++inside;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    });
  }
  ASSERT_TRUE(eventually([&] { return inside.load() == HostRuntime::kWorkers; }));

  core::testing::CapturedLog log;
  // Runs on the test's thread, gives up after the 300 ms and logs that it did.
  host->shutdown_once();
  EXPECT_NE(log.text().find("the shutdown did not finish in time; going on without it"),
            std::string::npos)
      << log.text();
  {
    // Opened under the lock so that no handler can miss the change between its check and its
    // sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // The blocked handlers refer to local variables of this test. The host lives in the fixture and
  // would outlive them, so it is destroyed here, while the mutex and the condition still exist.
  host.reset();
}

TEST_F(AppHostTest, AnUnreadableSettingsFileStopsTheStartAndBadSettingsFailTheComposition) {
  fs::create_directories(paths().data_dir / "settings.json");  // a folder cannot be read
  // Two kinds of failure are kept apart: settings that cannot be read refuse the start itself,
  // while a later problem leaves a host in the Failed state.
  auto refused = AppHost::start(options(), {});
  ASSERT_FALSE(refused);
  // The folder is empty, so a plain remove is enough to make room for the real file.
  fs::remove(paths().data_dir / "settings.json");

  // A library state written by a newer version: the composition fails, the host stays.
  save(quick_tools(quick_settings()));
  dir.write_file(paths().data_dir / "library.json",
                 R"({"schema":99,"rules_version":2,"revision":1,"files":[]})");
  core::testing::CapturedLog log;
  start_host();
  ASSERT_TRUE(
      eventually([&] { return host->shared()->state().kind == BackendState::Kind::Failed; }));
  EXPECT_TRUE(host->shared()->state().failure.starts_with("state file: "))
      << host->shared()->state().failure;
  EXPECT_NE(log.text().find("error the backend did not start error=state file: "),
            std::string::npos);
  EXPECT_EQ(get("/v1/hello").exit_code == 0, false);
  // With a running system this command leaves a notice; a host that failed to compose ignores it.
  host->dispatch(cmd::ClearCache{});
  EXPECT_TRUE(host->shared()->notices().list().empty());
}

// The defaults that stand in for a damaged settings.json list no folders. The titles and
// positions of the folders they lack outlive that run's writes and are all there again once the
// user repairs the file.
TEST_F(AppHostTest, ADamagedSettingsFileCostsNoTitleAndNoPosition) {
  const auto media = dir / "media";
  fs::create_directories(media);
  for (const char* name : {"Northern Lights.mp4", "Quiet Harbour.mp4"}) {
    core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                 "-pix_fmt", "yuv420p", (media / name).string()});
  }
  // Real tools again, since both videos have to be read and listed.
  auto settings = quick_settings();
  settings.folders.push_back({media, true});
  save(settings);
  const auto settings_file = paths().data_dir / "settings.json";
  // The exact bytes are kept, first to cut them short and later to restore them.
  const std::string as_saved = slurp(settings_file);

  // Title to its item and first part, as the catalogue lists them.
  using Listed = std::map<std::string, std::pair<std::string, std::string>>;
  // Gives an empty map while the server does not answer or the answer is not the expected JSON, so
  // it can be polled. Items without parts are skipped because the first part is read.
  auto listed = [&] {
    Listed out;
    auto doc = core::json::parse(get("/v1/library").out);
    if (!doc || !doc->is_object() || !(*doc)["items"].is_array()) return out;
    for (const auto& entry : (*doc)["items"]) {
      if (entry["parts"].empty()) continue;
      out[entry.value("title", "")] = {entry["id"].get<std::string>(),
                                       entry["parts"][0]["id"].get<std::string>()};
    }
    return out;
  };
  auto positions = [&] {
    std::map<std::string, double> out;
    auto doc = core::json::parse(get("/v1/progress").out);
    if (!doc || !doc->is_object() || !(*doc)["items"].is_object()) return out;
    for (const auto& [id, record] : (*doc)["items"].items()) {
      // A record without a position shows up as -1, which equals none of the stored values.
      out[id] = record.value("position_sec", -1.0);
    }
    return out;
  };
  // Waits until the start is decided either way, so a failed composition is reported with its
  // reason at once and not as a timeout.
  auto start_running = [&] {
    start_host();
    ASSERT_TRUE(
        eventually([&] { return host->shared()->state().kind != BackendState::Kind::Starting; }));
    ASSERT_TRUE(running()) << host->shared()->state().failure;
  };

  start_running();
  Listed titles;
  ASSERT_TRUE(eventually([&] {
    titles = listed();
    return titles.size() == 2;
  })) << get("/v1/library").out;
  std::map<std::string, double> kept;
  // The two titles get 40.5 and 50.5 seconds. Both are exact in binary and survive the six
  // decimals of to_string, so the maps can be compared with plain equality.
  double at = 40.5;
  for (const auto& [title, ids] : titles) {
    // The body is discarded and only the status code printed, because curl's exit code would not
    // reveal a refused update.
    const auto put = core::testing::run_tool(
        {"curl", "-s", "--max-time", "60", "-X", "PUT", "-H", "Content-Type: application/json",
         "--data-binary",
         R"({"position_sec":)" + std::to_string(at) + R"(,"part_ids":[")" + ids.second + R"("]})",
         "-o", "/dev/null", "-w", "%{http_code}",
         "http://127.0.0.1:" + std::to_string(port) + "/v1/items/" + ids.first + "/progress"});
    ASSERT_EQ(put.out, "200") << title;
    kept[ids.first] = at;
    at += 10.0;
  }
  ASSERT_EQ(positions(), kept);
  // Ends the first run completely, so its state is written and the port is free for the next one.
  host.reset();

  // Cut short, as a crash of the disk can leave it: the run on the defaults writes its state
  // at the latest when it shuts down, after the folder watch has started.
  dir.write_file(settings_file, as_saved.substr(0, as_saved.size() / 2));
  // This run uses the defaults, which know nothing of the test's port, so what it did is read from
  // the files and not over HTTP.
  start_running();
  host.reset();
  // The damaged settings were set aside under another name, which also proves that this run did
  // not load them.
  ASSERT_TRUE(fs::exists(paths().data_dir / "settings.json.bad"));
  for (const auto& [title, ids] : titles) {
    // The title is the file name without its extension, so adding ".mp4" gives the name that the
    // library state has to keep.
    EXPECT_NE(slurp(paths().data_dir / "library.json").find(title + ".mp4"), std::string::npos)
        << title;
    EXPECT_NE(slurp(paths().data_dir / "user.json").find(ids.first), std::string::npos) << title;
  }

  dir.write_file(settings_file, as_saved);
  start_running();
  // The comparison covers item and part ids as well as titles. New ids would cut the saved
  // positions off from their videos.
  EXPECT_TRUE(eventually([&] { return listed() == titles; })) << get("/v1/library").out;
  EXPECT_EQ(positions(), kept) << get("/v1/progress").out;
}

TEST_F(AppHostTest, SessionEventsOnlyLogUntilRunningAndShutDownOnce) {
  save(quick_tools(quick_settings()));
  start_host();
  // The handler is copied and first called straight after the start, when the system may still be
  // composing.
  auto handler = *host->session_handler();
  handler(SessionEvent::GoingToSleep);
  ASSERT_TRUE(eventually([&] { return running(); }));
  handler(SessionEvent::WokenUp);
  handler(SessionEvent::SessionEnding);
  // The session's end runs the shutdown before the handler returns, since the process may not get
  // any more time.
  EXPECT_TRUE(host->shared()->shut_down());
  EXPECT_NE(get("/v1/hello").exit_code, 0);
  core::testing::CapturedLog log;
  handler(SessionEvent::SessionEnding);  // only logs
  // The shutdown has already run, so this call must return without a second attempt and without a
  // complaint in the log.
  host->shut_down_for_update();
  EXPECT_NE(log.text().find("info the session is ending: shutting down"), std::string::npos);
  EXPECT_EQ(log.text().find("the shutdown did not finish cleanly"), std::string::npos);
}

}  // namespace
}  // namespace keel::gui
