/*
 * Runs the backend behind the window: it loads the settings, starts a runtime, composes the system
 * on it in a coroutine and publishes the result in a shared state. The window reads that state
 * through snapshots and sends commands back; setting changes pass through one channel to a worker,
 * while longer actions become detached tasks. Shutdown is claimed once in the shared state,
 * whether it comes from the destructor, an update or the end of the session, and has to run while
 * the runtime still has threads to carry it.
 */
#include "keel/gui/backend/app_host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/log.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/gui/autostart/autostart_target.hpp"
#include "keel/gui/compose/running.hpp"
#include "keel/gui/host/machine_name.hpp"
#include "keel/gui/tasks/host_tasks.hpp"
#include "keel/gui/tasks/loops.hpp"
#include "keel/gui/tasks/settings_worker.hpp"
#include "keel/gui/tasks/source_link_tasks.hpp"
#include "keel/gui/tasks/system_open.hpp"

namespace keel::gui {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Options = std::shared_ptr<const HostOptions>;

// Wires the settings controller to the composed system, starts the host's long tasks and
// publishes the running state.
void publish_running(const Options& options, const core::Settings& settings,
                     const std::shared_ptr<HostShared>& shared, std::shared_ptr<Running> running,
                     const asio::any_io_executor& executor, const asio::any_io_executor& blocking) {
  // The login entry is appended to the system's own targets, so one controller applies a settings
  // change to both.
  auto targets = running->settings_targets();
  targets.push_back(std::make_shared<autostart::AutostartTarget>(options->executable,
                                                                 options->autostart, blocking));
  auto persist = std::make_shared<core::StoreSink>(
      core::SettingsStore::in_folder(options->paths.data_dir), running->fs);
  auto controller = std::make_shared<core::SettingsController>(
      settings, std::move(targets), std::move(persist), running->events, blocking);
  auto channel = make_settings_channel();
  // The core keeps the sending end of the channel; the receiving end goes to the worker spawned
  // below.
  auto core = std::make_shared<HostCore>(HostCore{running, controller, std::move(channel.first)});
  shared->with_diagnostics([&](DiagnosticsRecord& d) { d.tools = running->tools; });

  asio::co_spawn(executor,
                 tasks::run_settings_worker(std::move(channel.second), controller, shared),
                 asio::detached);
  asio::co_spawn(executor, tasks::pump_events(shared, running), asio::detached);
  // Without a hub there are no remote sources to watch, and this loop is not started.
  if (auto hub = tasks::plex_hub(*core)) {
    asio::co_spawn(executor, tasks::watch_sources(shared, tasks::server_source_clients(hub)),
                   asio::detached);
  }
  // Published once the core is complete. From here on dispatch, snapshots and the shutdown can
  // reach it, so nothing they need may be filled in later.
  shared->set_running(core);
  asio::co_spawn(executor, tasks::refresh_diagnostics(shared, core, options->firewall),
                 asio::detached);
}

// Composes the system on the runtime and publishes the outcome in the shared state.
asio::awaitable<void> host_task(Options options, core::Settings settings,
                                std::shared_ptr<HostShared> shared, asio::any_io_executor executor,
                                asio::any_io_executor blocking,
                                std::vector<asio::any_io_executor> connection_loops) {
  // Registration touches files, so it runs on the blocking executor. It is not awaited: a failure
  // there is logged and does not hold up or fail the backend.
  asio::post(blocking,
             [autostart = options->autostart, exe = options->executable, app = settings.app] {
               autostart::align_registration(*autostart, exe, app);
             });

  ComposeInputs inputs{
      options->paths, options->machine_name,   options->advertiser,        executor,
      blocking,       options->door_addresses, std::move(connection_loops)};
  auto starting = Running::start(std::move(inputs), settings);
  auto started = co_await std::move(starting);
  // A failed start ends the coroutine but not the program: the window stays and shows this text
  // through snapshot().
  if (!started) {
    KEEL_ERROR("the backend did not start error={}", started.error().text);
    shared->set_failed(started.error().text);
    co_return;
  }
  publish_running(options, settings, shared, std::move(*started), executor, blocking);
}

// The body of the one-time shutdown; the caller blocks on it for at most `wait`. Whatever
// keeps it from ending cleanly is kept in `shared` for the program's exit status.
void shutdown_body(HostShared& shared, asio::any_io_executor executor,
                   std::chrono::milliseconds wait) {
  // The pump is told to stop before the core is looked up, so this happens even when the backend
  // never got as far as running.
  shared.pump_stop().stop();
  auto core = shared.running();
  if (!core) return;
  KEEL_INFO("the staged shutdown started");
  // The coroutine runs on the runtime while the calling thread blocks on the future. A call from
  // one of the runtime's own threads would take away a thread the shutdown may need.
  auto stopping = asio::co_spawn(executor, Running::shutdown(core->running), asio::use_future);
  // Every stage has its own limit; this one only counts when no runtime thread is free to run
  // the shutdown at all, and then the program must still be able to quit.
  if (stopping.wait_for(wait) != std::future_status::ready) {
    KEEL_WARN("the shutdown did not finish in time; going on without it limit_ms={}", wait.count());
    shared.set_shutdown_failure("the shutdown did not finish in time");
    // Leaving drops the future without waiting for it, unlike one from std::async, so the
    // coroutine may still be running after this return.
    return;
  }
  try {
    // The result is an optional failure text: a value means trouble and an empty one means a clean
    // end. An exception from the coroutine is rethrown by get() and recorded the same way below.
    if (auto stopped = stopping.get()) {
      KEEL_WARN("the shutdown did not finish cleanly error={}", *stopped);
      shared.set_shutdown_failure(std::move(*stopped));
    } else {
      KEEL_INFO("the staged shutdown finished; the state files are written");
    }
  } catch (...) {
    const std::string why = ::keel::core::failure_text(std::current_exception());
    KEEL_WARN("the shutdown did not finish cleanly error={}", why);
    shared.set_shutdown_failure(why);
  }
}

// Leaked on purpose: released only by the end of the process.
template <class T>
void keep_until_exit(std::shared_ptr<T> kept) {
  // The heap-allocated pointer is never deleted, so its share of the count is never given back and
  // the object cannot be destroyed.
  static_cast<void>(new std::shared_ptr<T>(std::move(kept)));
}

// The running server's remote hub, when there is one.
std::shared_ptr<server::remote::RemoteHub> remote_hub(const HostCore& core) {
  // The server and its extras are both optional, so callers must expect null even while the
  // backend runs.
  if (!core.running->server) return nullptr;
  const auto& extras = core.running->server->extras();
  return extras ? extras->remote : nullptr;
}

// With detached, both the result and an exception of the task are dropped, so a task has to report
// its outcome through the shared state itself.
template <class F>
void spawn(asio::any_io_executor executor, F&& task) {
  asio::co_spawn(executor, std::forward<F>(task), asio::detached);
}

}  // namespace

// Fills the options for a normal run. Missing application paths or an unreadable program link are
// errors, while an unknown machine name just falls back to "PC".
Result<HostOptions> HostOptions::platform_default() {
  const core::ProcessEnvironment env;
  auto paths = core::AppPaths::platform_default_from(env);
  if (!paths) return tl::make_unexpected(Error::settings(paths.error()));
  std::error_code ec;
  // On Linux this link names the running binary, whatever the working directory or argv[0]. The
  // path is later written into the login entry.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::make_unexpected(Error::io_text(ec.message()));
  HostOptions options;
  options.paths = std::move(*paths);
  options.machine_name = gui::machine_name(env, run_hostname_program).value_or("PC");
  options.executable = std::move(exe);
  options.autostart = autostart::platform_autostart(env, std::make_shared<core::OsFileSystem>());
  options.advertiser = std::make_shared<server::advertise::Bonjour>();
  options.firewall = std::make_shared<server::diagnostics::SystemFirewallProbe>();
  // The unspecified IPv4 and IPv6 addresses stand for all local interfaces.
  options.door_addresses = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
  return options;
}

AppHost::AppHost(std::unique_ptr<HostRuntime> runtime, std::shared_ptr<HostShared> shared,
                 std::shared_ptr<const HostOptions> options)
    : runtime_(std::move(runtime)), shared_(std::move(shared)), options_(std::move(options)) {}

Result<std::unique_ptr<AppHost>> AppHost::start_default(std::function<void()> repaint) {
  auto options = HostOptions::platform_default();
  if (!options) return tl::make_unexpected(options.error());
  return start(std::move(*options), std::move(repaint));
}

Result<std::unique_ptr<AppHost>> AppHost::start(HostOptions options,
                                                std::function<void()> repaint) {
  const core::OsFileSystem os;
  // Settings are loaded before any thread exists, so an error here returns with nothing to shut
  // down.
  auto loaded = core::SettingsStore::in_folder(options.paths.data_dir).load_with_report(os);
  if (!loaded) return tl::make_unexpected(Error::settings(loaded.error()));
  // Callers may leave these services empty. They are filled in before the options become const and
  // shared, so later code uses them without a null check.
  if (!options.autostart) options.autostart = std::make_shared<autostart::NoAutostart>();
  if (!options.firewall) {
    options.firewall = std::make_shared<server::diagnostics::SystemFirewallProbe>();
  }
  if (!options.report_sender) {
    options.report_sender = tasks::http_report_sender(options.report_service);
  }
  std::unique_ptr<HostRuntime> runtime;
  try {
    // Starting threads can throw std::system_error; it is turned into an ordinary error result so
    // the caller has one way to handle failure.
    runtime = std::make_unique<HostRuntime>();
  } catch (const std::system_error& e) {
    return tl::make_unexpected(Error::io_text(e.what()));
  }
  auto settings = std::make_shared<const core::Settings>(loaded->settings);
  // Copies the paths out of options, so it has to stay ahead of the next line, which moves options
  // away.
  auto shared = std::make_shared<HostShared>(options.paths, settings, std::move(repaint));
  auto shared_options = std::make_shared<const HostOptions>(std::move(options));
  // Returns to the caller without waiting for the composition. Until host_task publishes an
  // outcome, snapshots report Starting or Failed and dispatch ignores commands.
  spawn(runtime->executor(), host_task(shared_options, *settings, shared, runtime->executor(),
                                       runtime->blocking(), runtime->connection_loops()));
  return std::make_unique<AppHost>(std::move(runtime), std::move(shared),
                                   std::move(shared_options));
}

// The order matters: the staged shutdown needs live runtime threads, then the settings channel is
// closed, and the runtime is stopped last with a limit of one second.
AppHost::~AppHost() {
  shutdown_once();
  if (auto core = shared_->running()) core->settings_tx.close();
  if (!runtime_->stop(std::chrono::seconds(1))) {
    // A thread that did not stop may still reach the shared state and the composed system:
    // they stay until the process ends (the runtime keeps its contexts the same way).
    keep_until_exit(shared_);
    // The options are kept as well because detached tasks use the services they hold, such as the
    // firewall probe and the report sender.
    keep_until_exit(options_);
  }
}

std::optional<std::string> AppHost::shutdown_once() {
  // The body runs just for the caller that begin_shutdown() lets through. Other calls skip it and
  // return the recorded failure, so the destructor can call this again after an update has shut
  // the app down.
  if (shared_->begin_shutdown()) {
    shutdown_body(*shared_, runtime_->executor(), options_->shutdown_wait);
  }
  return shared_->shutdown_failure();
}

void AppHost::shut_down_for_update() {
  KEEL_INFO("an update restarts the app: shutting down");
  shutdown_once();
}

SessionHandler AppHost::handler() {
  // Captures shared pointers and an executor instead of this, so the handler does not reach
  // through the AppHost object.
  return [shared = shared_, executor = runtime_->executor(), options = options_](SessionEvent e) {
    switch (e) {
      case SessionEvent::GoingToSleep:
        KEEL_INFO("the PC is going to sleep");
        return;
      case SessionEvent::SessionEnding:
        KEEL_INFO("the session is ending: shutting down");
        // Blocks the caller until the shutdown ends or the limit passes, since the process may be
        // ended soon after the session event. It uses the same claim as shutdown_once(), so the
        // body does not run twice.
        if (shared->begin_shutdown()) shutdown_body(*shared, executor, options->shutdown_wait);
        return;
      case SessionEvent::WokenUp:
        KEEL_INFO("the PC woke up: listing the folders again");
        // A wake-up after the shutdown was claimed must not start new work on a system that is
        // being taken down.
        if (shared->shut_down()) return;
        if (auto core = shared->running()) {
          core->running->library->request_rescan();
          spawn(executor, tasks::refresh_diagnostics(shared, core, options->firewall));
        }
        return;
    }
  };
}

// Builds the view in two steps: first the values that exist in any state, then, when the backend
// runs, the live values that replace them. The early returns for Starting and Failed therefore
// still carry settings, notices and log.
BackendSnapshot AppHost::snapshot() {
  BackendSnapshot out;
  // The state is read once, so the kind tested below and the core pointer used after it belong
  // together.
  const auto state = shared_->state();
  out.server = shared_->last_status();
  out.taken_ms = shared_->clock()->now_ms();
  out.library = core::library::LibrarySnapshot::empty_at(0, 0);
  out.settings = shared_->initial_settings();
  out.notices = shared_->notices().list();
  // The refusal is added to this copy of the list, not to the stored notices, so it shows up in
  // each snapshot for as long as it is set.
  if (auto refusal = shared_->notices().settings_error()) {
    out.notices.push_back({"The settings were not applied: " + *refusal, NoticeKind::Error});
  }
  out.log = log_tail();
  // The index is cast straight to the enumeration, so the Busy values must run from 0 to
  // kBusyFlags - 1, in the order the window reads them.
  for (std::size_t i = 0; i < HostShared::kBusyFlags; ++i) {
    out.busy[i] = shared_->busy(static_cast<HostShared::Busy>(i));
  }
  out.force_packaged = force_packaged(core::ProcessEnvironment{});
  out.diagnostics = shared_->diagnostics();
  out.sources = shared_->sources();
  out.found_jellyfin = shared_->found_jellyfin();
  out.source_busy = shared_->source_task_running();
  out.handover = shared_->take_handover();
  switch (state.kind) {
    case BackendState::Kind::Starting:
      // Overrides the state inside the last known status, so an older status cannot pass for the
      // present one.
      out.server.state = server::ServerState{server::ServerState::Kind::Starting, {}};
      return out;
    case BackendState::Kind::Failed:
      out.server.state = server::ServerState::failed(state.failure);
      return out;
    case BackendState::Kind::Running:
      break;
  }
  const auto& running = *state.core->running;
  if (running.server) {
    // Replaces the last known status as a whole; without a server the earlier value stays.
    out.server = running.server->status();
    out.connections = running.server->registry()->snapshot();
    // Uses the snapshot's own timestamp, so the screens are computed for the same moment as
    // taken_ms.
    out.screens = running.server->screens(out.taken_ms);
    if (const auto& extras = running.server->extras(); extras && extras->remote) {
      out.remote = extras->remote->view();
    }
    // From the enhancer's cached probe only: a snapshot never waits for the worker.
    if (const auto& extras = running.server->extras(); extras && extras->enhancer) {
      if (auto gpu = extras->enhancer->gpu()) out.gpu = std::move(gpu->first);
    }
  }
  out.library = running.hub->snapshot();
  if (running.library) out.folder_scans = running.library->status().folders;
  out.jobs = running.jobs->queue()->snapshot();
  // The controller's current settings replace the initial ones, which do not follow later changes.
  out.settings = state.core->controller->current();
  out.cache = running.cache->usage();
  return out;
}

void AppHost::dispatch(UiCommand command) {
  // This shared pointer is copied into the tasks below, which keeps the core alive for as long as
  // they run. Commands that come before the start or after the shutdown claim are logged and
  // dropped, not queued.
  auto core = shared_->running();
  if (!core || shared_->shut_down()) {
    KEEL_DEBUG("ignored: the backend is not running command={}", debug_text(command));
    return;
  }
  const auto executor = runtime_->executor();
  auto no_sources = [&] {
    KEEL_DEBUG("ignored: the server has no remote sources command={}", debug_text(command));
  };
  // The visitor takes a mutable reference so that paths, ids and settings can be moved out of the
  // command. A return in a branch leaves the visitor, and nothing follows it.
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::AddFolder>) {
          // Folder and settings edits go through the channel instead of running here, so a single
          // worker receives them.
          core->settings_tx.send(SettingsOp{SettingsOp::AddFolder{std::move(c.path)}});
        } else if constexpr (std::is_same_v<T, cmd::RemoveFolder>) {
          core->settings_tx.send(SettingsOp{SettingsOp::RemoveFolder{std::move(c.path)}});
        } else if constexpr (std::is_same_v<T, cmd::SetFolderEnabled>) {
          core->settings_tx.send(
              SettingsOp{SettingsOp::SetFolderEnabled{std::move(c.path), c.enabled}});
        } else if constexpr (std::is_same_v<T, cmd::SaveSettings>) {
          core->settings_tx.send(SettingsOp{SettingsOp::Replace{std::move(c.settings)}});
        } else if constexpr (std::is_same_v<T, cmd::Rescan>) {
          // A rescan does two things: it lists the folders again and gives failed jobs another
          // try.
          core->running->library->request_rescan();
          spawn(executor,
                tasks::run_library_change(shared_, core, "Rescan", core::library::RetryFailed{}));
        } else if constexpr (std::is_same_v<T, cmd::PauseJobs>) {
          // Takes effect on the queue at once; the wake lets the window show the change.
          core->running->jobs->queue()->set_paused(c.paused);
          shared_->wake();
        } else if constexpr (std::is_same_v<T, cmd::RetryFailedJobs>) {
          spawn(executor, tasks::run_library_change(shared_, core, "Retrying the failed jobs",
                                                    core::library::RetryFailed{}));
        } else if constexpr (std::is_same_v<T, cmd::SetOverrides>) {
          // A command without overrides has nothing to store and ends here.
          if (!c.overrides) return;
          spawn(executor, tasks::set_overrides(shared_, core, std::move(c.item_id),
                                               std::move(c.seen), std::move(*c.overrides)));
        } else if constexpr (std::is_same_v<T, cmd::DeleteTitle>) {
          spawn(executor,
                tasks::delete_title(shared_, core, std::move(c.item_id), std::move(c.seen)));
        } else if constexpr (std::is_same_v<T, cmd::ClearCache>) {
          spawn(executor, tasks::clear_cache(shared_, core));
        } else if constexpr (std::is_same_v<T, cmd::OpenCacheFolder>) {
          const auto dir = core->running->cache->dir();
          tl::expected<void, std::string> opened;
          // The cache folder may not exist yet, so it is made before the system is asked to open
          // it. Failures of either step share one notice.
          if (auto made = core->running->fs->create_dir_all(dir); !made) {
            opened = tl::make_unexpected(made.error().text());
          } else {
            opened = tasks::open_with_system(dir.string(), options_->opener);
          }
          if (!opened) {
            shared_->notices().push(NoticeKind::Error,
                                    "The cache folder could not be opened: " + opened.error());
            shared_->wake();
          }
        } else if constexpr (std::is_same_v<T, cmd::RunDiagnostics>) {
          spawn(executor, tasks::refresh_diagnostics(shared_, core, options_->firewall));
        } else if constexpr (std::is_same_v<T, cmd::AllowFirewall>) {
          // The flag is taken here, before the task is spawned, so a second click while it is held
          // starts nothing. The wake then shows the busy state without waiting for the task.
          if (!shared_->try_take(HostShared::Busy::Firewall)) return;
          shared_->wake();
          spawn(executor, tasks::allow_firewall(shared_, core, tasks::server_port(*core),
                                                options_->firewall));
        } else if constexpr (std::is_same_v<T, cmd::DismissNotices>) {
          shared_->notices().dismiss();
          shared_->wake();
        } else if constexpr (std::is_same_v<T, cmd::RunSelfTest>) {
          if (!shared_->try_take(HostShared::Busy::SelfTest)) return;
          shared_->wake();
          spawn(executor, tasks::run_self_test(shared_, core));
        } else if constexpr (std::is_same_v<T, cmd::RunBenchmark>) {
          if (!shared_->try_take(HostShared::Busy::Benchmark)) return;
          shared_->wake();
          // A benchmark source given in the options wins over the one built from the running
          // server.
          auto source = options_->benchmark ? options_->benchmark
                                            : tasks::server_benchmark_source(*core->running);
          spawn(executor, tasks::run_benchmark(shared_, std::move(source), core->running->blocking,
                                               options_->benchmark_limit));
        } else if constexpr (std::is_same_v<T, cmd::SendBenchmark>) {
          std::optional<core::json::Value> report;
          // The document is copied out inside the callback, so the upload works on its own copy
          // even if a new benchmark replaces the stored one.
          shared_->with_diagnostics([&](DiagnosticsRecord& d) {
            if (d.benchmark) report = d.benchmark->document;
          });
          // Nothing to send yet, or no server whose services could send it.
          if (!report || !core->running->server) return;
          // Taken after the checks above: returning early with the flag held would leave it set
          // with no task started.
          if (!shared_->try_take(HostShared::Busy::Upload)) return;
          shared_->wake();
          spawn(executor,
                tasks::send_benchmark_report(shared_, options_->report_sender, std::move(*report)));
        } else if constexpr (std::is_same_v<T, cmd::LinkPlex> ||
                             std::is_same_v<T, cmd::UnlinkPlex> ||
                             std::is_same_v<T, cmd::ChoosePlexServer>) {
          auto hub = tasks::plex_hub(*core);
          if (!hub) return no_sources();
          // The concrete command is wrapped again, so one task function can serve all three Plex
          // commands.
          spawn(executor, tasks::plex_command(shared_, std::move(hub), UiCommand(std::move(c))));
        } else if constexpr (std::is_same_v<T, cmd::LinkJellyfin> ||
                             std::is_same_v<T, cmd::QuickConnectJellyfin> ||
                             std::is_same_v<T, cmd::UnlinkJellyfin> ||
                             std::is_same_v<T, cmd::FindJellyfin>) {
          // The Jellyfin client is reached through the same hub, so without it these commands are
          // ignored as well.
          auto hub = tasks::plex_hub(*core);
          if (!hub) return no_sources();
          spawn(executor,
                tasks::jellyfin_command(shared_, hub->jellyfin(), UiCommand(std::move(c))));
        } else if constexpr (std::is_same_v<T, cmd::MakePairingLink>) {
          const auto hub = remote_hub(*core);
          if (!hub) return;
          // Making a code turns remote access on, as the Screens page says.
          core->settings_tx.send(SettingsOp{SettingsOp::EnableRemoteAccess{}});
          // The settings change is just queued at this point, and the invite does not wait for it.
          // If the invite fails, the request to turn remote access on still stands.
          if (auto invite = hub->create_invite(); !invite) {
            const std::string why(::keel::core::to_text(invite.error()));
            shared_->notices().push(NoticeKind::Error, "Pairing: " + why);
          }
          shared_->wake();
        } else if constexpr (std::is_same_v<T, cmd::RemoveDevice>) {
          const auto hub = remote_hub(*core);
          if (!hub) return;
          hub->remove(c.device_id);
          shared_->wake();
        } else {
          // ShowPanel, PickFolder, RevertSettings, OpenUrl, CopyText, the update commands and
          // Quit are the window's own.
        }
      },
      command.value);
}

}  // namespace keel::gui
