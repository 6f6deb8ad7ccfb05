/*
 * Brings the program's services up in a fixed order and takes them down again under time limits.
 * Each step of start fills fields of one shared Running that later steps read: the hub needs the
 * loaded state, the jobs need the hub and the tools, and the server needs the hub, the job queue
 * and the library status. The first failing step ends start with its error. A bridge coroutine
 * passes library status on to the server until it is told to stop, and shutdown goes through
 * server, jobs and library state in turn.
 */
#include "keel/gui/compose/running.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/process_start.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/watch/notify_backend.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"
#include "keel/server/library_port.hpp"

namespace keel::gui {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Loaded = std::pair<std::optional<core::library::PersistedState>,
                         std::optional<core::library::UserState>>;

core::library::LibraryConfig library_config(const core::Settings& s, const fs::path& cache_dir) {
  core::library::LibraryConfig c;
  c.cache_dir = cache_dir;
  c.hide_short_clips_under_sec = s.library.hide_short_clips_under_sec;
  c.strip_site_prefix = s.library.strip_site_prefix;
  // Widened before the multiplication so that the product is computed in 64 bits; a setting of 5
  // gives 5000.
  c.settle_ms = static_cast<std::int64_t>(s.library.settle_seconds) * 1000;
  // start gives the CacheManager the same constant; the two limits must stay equal for the library
  // and the cache to agree on the cap.
  c.cache_cap_bytes = Running::kCacheLimit;
  c.thumb_width = 640;
  c.transcode_audio = s.serving.transcode_audio;
  c.patched_serving = s.serving.patched_serving;
  c.thumbnails = s.jobs.thumbnails;
  c.detect_vr_content = s.jobs.detect_vr_content;
  return c;
}

server::LibraryRuntimeState runtime_state(const core::runtime::LibraryStatus& status) {
  server::LibraryRuntimeState out;
  for (const auto& f : status.folders) {
    server::FolderProblem p{f.folder, std::nullopt};
    // Folders in other states are listed too, with no problem set, so the server sees the whole
    // set and not just the failures.
    if (f.state == core::watch::FolderState::Failed) p.problem = f.message;
    out.folders.push_back(std::move(p));
  }
  out.save_error = status.save_error;
  return out;
}

using FolderSender = core::WatchSender<std::vector<core::watch::FolderStatus>>;
using StateSender = core::WatchSender<server::LibraryRuntimeState>;

// The server follows the library runtime's folders and save errors through its own channels.
asio::awaitable<void> bridge_status(core::WatchReceiver<core::runtime::LibraryStatus> rx,
                                    std::shared_ptr<FolderSender> folders,
                                    std::shared_ptr<StateSender> state, core::StopSignal stop) {
  for (;;) {
    // Read and sent before the first wait, so a status that changed after start seeded the
    // channels, but before this coroutine ran, still gets through.
    const auto status = rx.get_and_update();
    folders->send_if_changed(status.folders);
    state->send_if_changed(runtime_state(status));
    auto changed = rx.changed();
    auto stopped = stop.wait();
    auto woke = co_await core::first_of(std::move(changed), std::move(stopped));
    // Index 1 means the stop signal won the race; a false result from changed ends the loop as
    // well. Both ways lead to the closing of the two channels.
    if (woke.index() == 1 || !std::get<0>(woke)) break;
  }
  folders->close();
  state->close();
}

// The server's own shutdown, apart from the staged one so that a server that never answers
// cannot hold it.
asio::awaitable<void> stop_server(std::shared_ptr<server::ServerHandle> server,
                                  core::StopSignal done) {
  // The shared pointer belongs to this coroutine, so the handle stays alive even when shutdown
  // gives up waiting and Running is gone.
  try {
    auto stopping = server->shutdown();
    co_await std::move(stopping);
  } catch (...) {
    KEEL_WARN("the server's shutdown failed error={}",
              core::failure_text(std::current_exception()));
  }
  // Reached after a failure too: the coroutine runs detached, so no caller would see an exception,
  // and shutdown would otherwise wait out its whole server limit.
  done.stop();
}

// 2. The shared services.
std::shared_ptr<Running> with_shared_services(const ComposeInputs& inputs) {
  auto r = std::make_shared<Running>();
  r->paths = inputs.paths;
  r->executor = inputs.executor;
  r->blocking = inputs.blocking;
  r->fs = std::make_shared<core::OsFileSystem>();
  r->clock = core::SystemClock::make();
  r->events = core::EventBus::make();
  return r;
}

// 3. The state files, on the blocking pool.
asio::awaitable<tl::expected<Loaded, ComposeError>> load_state(
    const Running& r, const core::library::StateStore& library_store,
    const core::library::UserStateStore& user_store) {
  // Owns copies of the file system pointer and both stores, so the work on the blocking pool does
  // not reach into this frame. An error from the library file ends the load before the user file
  // is read.
  auto load = [view = r.fs, library_store, user_store]() -> tl::expected<Loaded, core::Error> {
    auto files = library_store.load(*view);
    if (!files) return tl::make_unexpected(files.error());
    auto user = user_store.load(*view);
    if (!user) return tl::make_unexpected(user.error());
    return Loaded{std::move(*files), std::move(*user)};
  };
  auto loading = core::on_blocking(r.blocking, std::move(load));
  auto loaded = co_await std::move(loading);
  // Two layers can fail: the outer result belongs to the run on the blocking pool and becomes an
  // io error, the inner one to the load itself and becomes a core error.
  if (!loaded) co_return tl::make_unexpected(ComposeError::io(loaded.error()));
  if (!*loaded) co_return tl::make_unexpected(ComposeError::core(loaded->error()));
  co_return std::move(**loaded);
}

// 4-6. The library as it was left, behind its hub.
tl::expected<void, ComposeError> restore_hub(Running& r, const core::Settings& settings,
                                             const fs::path& cache_dir, Loaded&& loaded) {
  const auto now_ms = std::max<std::int64_t>(r.clock->now_ms(), 0);
  // Clamped because restore takes this one as unsigned: -1 would turn into 18446744073709551615.
  const auto mono_ms = std::max<std::int64_t>(r.clock->monotonic_ms(), 0);
  auto [files, user] = std::move(loaded);
  // A state that is absent, unlike one that failed to load, is replaced by a default-built one, so
  // the library can start from nothing.
  auto model = core::library::LibraryModel::restore(
      library_config(settings, cache_dir),
      std::move(files).value_or(core::library::PersistedState{}),
      user.value_or(core::library::UserState{}), now_ms, static_cast<std::uint64_t>(mono_ms));
  if (!model) return tl::make_unexpected(ComposeError::core(model.error()));
  r.hub = core::library::LibraryHub::make(std::move(*model), r.clock, r.events);
  // The file's text and its decoded records are gone now: more than the library itself.
  core::release_free_memory();
  return {};
}

// 10-12. The streaming gate and the job system (which also re-queues missing cache files).
asio::awaitable<tl::expected<void, ComposeError>> start_jobs(Running& r,
                                                             const core::Settings& settings) {
  auto ffprobe =
      std::make_shared<jobs::SystemFfprobe>(r.tools.ffprobe.path.value_or(fs::path("ffprobe")));
  auto ffmpeg =
      std::make_shared<jobs::SystemFfmpeg>(r.tools.ffmpeg.path.value_or(fs::path("ffmpeg")));
  // The jobs receive the gate before there is a server; start_server attaches the connection
  // registry to it later.
  r.gate = std::make_shared<server::ClientGate>();
  jobs::JobSystemDeps deps;
  deps.library = std::make_shared<jobs::HubTarget>(r.hub);
  deps.fs = r.fs;
  deps.clock = r.clock;
  deps.events = r.events;
  deps.ffprobe = ffprobe;
  deps.ffmpeg = ffmpeg;
  deps.plan_cache = r.plans;
  deps.cache = r.cache;
  deps.gate = r.gate;
  // Captures by value because it runs on the blocking pool, where starting the job system does not
  // hold up the executor's threads.
  auto start = [deps, settings, executor = r.executor, blocking = r.blocking] {
    return jobs::JobSystem::start(deps, settings, executor, blocking);
  };
  auto starting = core::on_blocking(r.blocking, std::move(start));
  auto started = co_await std::move(starting);
  if (!started) {
    co_return tl::make_unexpected(ComposeError{ComposeError::Kind::Jobs, started.error()});
  }
  r.jobs = std::move(*started);
  co_return tl::expected<void, ComposeError>{};
}

// 13. The library runtime: state writers, settling and the folder watch.
tl::expected<void, ComposeError> start_library_runtime(
    Running& r, const core::Settings& settings, const core::library::StateStore& library_store,
    const core::library::UserStateStore& user_store) {
  core::runtime::LibraryParts parts;
  parts.library_store = library_store;
  parts.user_store = user_store;
  parts.hub = r.hub;
  parts.fs = r.fs;
  parts.clock = r.clock;
  parts.events = r.events;
  parts.notifier = std::make_shared<core::watch::InotifyBackend>(r.fs);
  parts.blocking = r.blocking;
  auto library = core::runtime::LibraryRuntime::start_with(
      std::move(parts), settings, r.executor, std::chrono::seconds(5), std::chrono::seconds(1));
  if (!library) return tl::make_unexpected(ComposeError::core(library.error()));
  r.library = std::move(*library);
  return {};
}

server::ServerStartArgs server_args(const Running& r, const core::Settings& settings,
                                    const ComposeInputs& inputs, FolderSender& folders,
                                    StateSender& runtime_tx) {
  server::ServerStartArgs args;
  args.settings = settings;
  args.data_dir = inputs.paths.data_dir;
  args.cache_dir = inputs.paths.cache_dir;
  args.machine_name = inputs.machine_name;
  args.fs = r.fs;
  args.clock = r.clock;
  args.events = r.events;
  // r.jobs here and r.hub below are used without a null check, so the arguments can only be built
  // once restore_hub and start_jobs have succeeded.
  args.jobs = r.jobs->queue();
  args.plans = r.plans;
  args.library = server::HubPort::make(r.hub);
  args.snapshots = r.hub->subscribe_snapshots();
  // The server gets receivers only; the senders stay with bridge_status, which must be running for
  // later changes to arrive.
  args.folder_statuses = folders.subscribe();
  args.runtime = runtime_tx.subscribe();
  args.advertiser = inputs.advertiser;
  args.header_read_timeout = std::chrono::seconds(30);
  args.drain_grace = std::chrono::milliseconds(1500);
  args.executor = r.executor;
  args.blocking = r.blocking;
  args.connection_loops = inputs.connection_loops;
  args.door_addresses = inputs.door_addresses;
  return args;
}

// 14-16. The server; then the gate reads its connections, and the enhancer warms up.
asio::awaitable<tl::expected<void, ComposeError>> start_server(Running& r,
                                                               server::ServerStartArgs args) {
  auto server_start = server::ServerHandle::start(std::move(args));
  auto handle = co_await std::move(server_start);
  if (!handle) co_return tl::make_unexpected(ComposeError::server(handle.error()));
  // Set only after a successful start, so a null server means there is none to stop or to send
  // settings to.
  r.server = std::make_shared<server::ServerHandle>(std::move(*handle));
  r.gate->attach(r.server->registry());
  r.server->warm_enhancer();
  co_return tl::expected<void, ComposeError>{};
}

}  // namespace

// Ends the bridge when shutdown was not run, for example when the server fails to start after the
// bridge was spawned. The bridge holds no reference to Running, so it would not notice the
// destruction by itself.
Running::~Running() { bridge_stop_.stop(); }

core::SettingsController::TargetList Running::settings_targets() const {
  core::SettingsController::TargetList targets;
  // The server is left out when absent; library and jobs are added unchecked, so call this only
  // after those two have started.
  if (server) targets.push_back(server);
  targets.push_back(library);
  targets.push_back(jobs);
  return targets;
}

bool Running::gone(const fs::path& path) const {
  auto meta = fs->metadata(path);
  // Only a definite "not found" counts. A permission or other i/o error answers false, so a path
  // that merely cannot be read is not taken for deleted.
  return !meta && meta.error().kind() == core::IoErrorKind::NotFound;
}

asio::awaitable<tl::expected<std::shared_ptr<Running>, ComposeError>> Running::start(
    ComposeInputs inputs, core::Settings settings) {
  using Out = tl::expected<std::shared_ptr<Running>, ComposeError>;
  // 1. Nothing starts for settings that do not validate.
  if (auto valid = settings.validate(); !valid) {
    co_return Out(tl::unexpect, ComposeError::core(valid.error()));
  }
  // This is the only owner until the last return, so an early return below destroys Running and
  // runs its destructor.
  auto r = with_shared_services(inputs);

  const auto data = inputs.paths.data_dir;
  // The runtime saves through copies of these: a file they could not set aside stays held.
  const core::library::StateStore library_store(data / "library.json");
  const core::library::UserStateStore user_store(data / "user.json");
  // load_state takes r and the stores by reference; they live in this frame, which stays suspended
  // until the load is done.
  auto loading = load_state(*r, library_store, user_store);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(tl::unexpect, std::move(loaded.error()));
  if (auto restored = restore_hub(*r, settings, inputs.paths.cache_dir, std::move(*loaded));
      !restored) {
    co_return Out(tl::unexpect, std::move(restored.error()));
  }

  // 7-8. The plan cache the plan jobs and the server share, and the media cache.
  r->plans = std::make_shared<core::mp4::PlanCache>();
  r->cache =
      jobs::cache::CacheManager::create(inputs.paths.cache_dir, kCacheLimit, r->fs, r->clock);

  // 9. ffmpeg and ffprobe; a tool not found still runs by its bare name from the PATH.
  auto locating = jobs::tools::locate_tools(jobs::tools::ToolLocator::from_settings(settings.tools),
                                            r->blocking);
  // Must be settled before start_jobs, which builds its ffprobe and ffmpeg runners from these
  // paths.
  r->tools = co_await std::move(locating);
  auto jobs_starting = start_jobs(*r, settings);
  if (auto started = co_await std::move(jobs_starting); !started) {
    co_return Out(tl::unexpect, std::move(started.error()));
  }
  if (auto library = start_library_runtime(*r, settings, library_store, user_store); !library) {
    co_return Out(tl::unexpect, std::move(library.error()));
  }

  // Both channels start with the current status, so the server has real values to read before the
  // bridge first runs.
  auto folders = std::make_shared<FolderSender>(r->library->status().folders);
  auto runtime_tx = std::make_shared<StateSender>(runtime_state(r->library->status()));
  auto args = server_args(*r, settings, inputs, *folders, *runtime_tx);
  // The server's receivers were taken in server_args, before the bridge can send or close
  // anything. The coroutine shares ownership of both senders, which keeps them alive after start
  // returns.
  asio::co_spawn(
      r->executor,
      bridge_status(r->library->subscribe_status(), folders, runtime_tx, r->bridge_stop_),
      asio::detached);
  auto server_starting = start_server(*r, std::move(args));
  if (auto started = co_await std::move(server_starting); !started) {
    co_return Out(tl::unexpect, std::move(started.error()));
  }
  co_return Out(std::move(r));
}

// Takes the pointer by value so that Running lives through each wait. The result is the first
// failure recorded, and only the library stage records one: a server that is too slow is just
// logged, and the outcome of the job stage is not looked at.
asio::awaitable<std::optional<std::string>> Running::shutdown(std::shared_ptr<Running> r,
                                                              ShutdownLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = r->clock->monotonic_ms() + limits.overall.count();
  // Measured on the monotonic clock, so setting the system time does not move the deadline. With
  // an overall limit of 10000 ms and 4000 ms used, 6000 ms remain; past the deadline the answer is
  // 0, not a negative time.
  auto time_left = [&] {
    return std::chrono::milliseconds(
        std::max<std::int64_t>(deadline - r->clock->monotonic_ms(), 0));
  };
  std::optional<std::string> first;
  auto record = [&](std::string failure) {
    KEEL_WARN("shutdown stage failed error={}", failure);
    if (!first) first = std::move(failure);
  };

  // No job starts from here on.
  if (r->jobs) r->jobs->queue()->set_paused(true);
  if (r->server) {
    core::StopSignal stopped;
    asio::co_spawn(executor, stop_server(r->server, stopped), asio::detached);
    // The server gets its limit in full, not cut to the time left; what it uses up is taken from
    // the jobs instead.
    asio::steady_timer ceiling(executor, limits.server);
    auto finished = stopped.wait();
    auto waiting = ceiling.async_wait(asio::use_awaitable);
    const auto first = co_await core::first_of(std::move(finished), std::move(waiting));
    // The server may finish just as the timer fires, so the signal is checked again before the
    // warning is logged.
    if (first.index() == 1 && !stopped.is_stopped()) {
      KEEL_WARN("the server did not stop in time at shutdown; going on without it limit_ms={}",
                limits.server.count());
    }
  }
  if (r->jobs) {
    // The smaller of the two wins: with a jobs limit of 8 s and 6 s left overall, the jobs get 6
    // s, and with nothing left they get zero.
    auto jobs_stop =
        r->jobs->queue()->shutdown(std::min<std::chrono::nanoseconds>(limits.jobs, time_left()));
    co_await std::move(jobs_stop);
  }
  if (r->library) {
    // Not cut by the deadline: the last positions are worth a second even when the stages
    // before used up the time.
    asio::steady_timer limit(executor, limits.library);
    // Comes after the server and the jobs, so that changes they make while stopping can still be
    // written.
    auto flushing = r->library->flush();
    auto waiting = limit.async_wait(asio::use_awaitable);
    auto done = co_await core::first_of(std::move(flushing), std::move(waiting));
    // Index 1 is the timer, so the write did not finish in time; otherwise the flush did finish,
    // and its own result tells whether it worked.
    if (done.index() == 1) {
      record("the library state was not written in time at shutdown");
    } else if (!std::get<0>(done)) {
      record("the library state could not be written at shutdown");
    }
  }
  // Stopped after the flush, so status changes are passed on until then; the destructor gives the
  // same signal again later.
  r->bridge_stop_.stop();
  co_return first;
}

}  // namespace keel::gui
