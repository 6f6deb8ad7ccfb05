/*
 * Builds the running server from its start arguments and gives the caller a handle to it. The
 * start makes the shared parts in dependency order, hands them to the API state, router, remote
 * door and engine, then moves the engine into its own task. From then on the handle sends the
 * engine commands through a queue, and a watch channel inside the command brings the answer back.
 * Settings live in two places: the channel the running parts subscribe to, and the handle's own
 * copy of what was last asked for, guarded by a mutex.
 */
#include "keel/server/handle.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <utility>

#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/api_state_parts.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/filter.hpp"
#include "keel/server/identity.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/remote/door/endpoint.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/relays.hpp"
#include "keel/server/remote/web/offers.hpp"
#include "keel/server/tvmaze/cache.hpp"
#include "keel/transport/tcp.hpp"

namespace keel::server {

namespace asio = boost::asio;

namespace {

// The server's error for a settings record that does not validate.
Error validation_error(const core::Error& e) {
  if (e.kind() == core::ErrorKind::InvalidSettings) return Error::invalid_settings(e.message());
  return Error::core(e);
}

core::Result<void> target_failure(const std::string& text) {
  return tl::make_unexpected(core::Error::settings_apply("server", text));
}

}  // namespace

// The error returns all come before the first co_spawn here, so a failed start leaves neither the
// door nor the engine running. File work goes through core::on_blocking, with lambdas that hold
// copies or shared pointers of what they use instead of references to this frame.
asio::awaitable<Result<ServerHandle>> ServerHandle::start(ServerStartArgs args) {
  // 1. Nothing is made for settings that do not validate.
  if (auto valid = args.settings.validate(); !valid) {
    co_return tl::make_unexpected(validation_error(valid.error()));
  }

  // 2. Identity, on the blocking pool.
  auto load = [fs = args.fs, path = args.data_dir / "server_id", name = args.machine_name] {
    return ServerIdentity::load_or_create(*fs, path, name);
  };
  auto loading = core::on_blocking(args.blocking, std::move(load));
  auto identity = co_await std::move(loading);
  // Without an identity there is no server id for the hubs, the API state and the engine, so the
  // start fails; a warning does not stop it and is passed to the engine later.
  if (!identity) {
    co_return tl::make_unexpected(
        Error::io(core::IoError::message(core::IoErrorKind::Other, identity.error())));
  }
  if (identity->warning) KEEL_WARN("{}", *identity->warning);

  // 3-5. Registry, status, settings channel.
  auto registry = transport::ConnectionRegistry::with_events(args.clock, args.events);
  auto status =
      StatusPublisher::make({registry, args.library, args.runtime, args.events, args.clock});
  auto settings = std::make_shared<const core::Settings>(args.settings);
  // One sender serves the API state, the door, the binder and the engine; they subscribe to it, or
  // hold it, and so can follow later changes.
  auto settings_tx = std::make_shared<SettingsSender>(settings);

  // 6-10. Input folders and the neighbours' hubs.
  auto paths =
      std::make_shared<PathsKeeper>(args.fs, enabled_folder_paths(*settings), args.cache_dir);
  auto plex =
      std::make_shared<plex::PlexHub>(args.data_dir / "plex.json", identity->id, args.machine_name);
  // The remote hub reads and may make its key and files: on the blocking pool too.
  auto make_remote = [dir = args.data_dir, clock = args.clock, fs = args.fs,
                      blocking = args.blocking] {
    return remote::RemoteHub::make(dir, clock, remote::HubSeams{fs, blocking});
  };
  auto making_remote = core::on_blocking(args.blocking, std::move(make_remote));
  auto made_remote = co_await std::move(making_remote);
  // Unlike the TVmaze cache and the relay list below, which have fallbacks, a missing remote hub
  // ends the start.
  if (!made_remote) {
    co_return tl::make_unexpected(
        Error::io(core::IoError::message(core::IoErrorKind::Other, made_remote.error())));
  }
  auto remote = std::move(*made_remote);
  // The TVmaze cache reads tvmaze.json: on the blocking pool too. Its lookup runs go on the
  // runtime, its file writes on the blocking pool.
  const jellyfin::tvmaze::TvmazeSeams tvmaze_seams{
      args.fs, args.executor,
      args.blocking ? std::optional<boost::asio::any_io_executor>(args.blocking) : std::nullopt};
  auto make_tvmaze = [dir = args.data_dir, cache = args.cache_dir, seams = tvmaze_seams] {
    return jellyfin::tvmaze::TvmazeCache::make(dir, cache, seams);
  };
  auto making_tvmaze = core::on_blocking(args.blocking, std::move(make_tvmaze));
  auto made_tvmaze = co_await std::move(making_tvmaze);
  auto tvmaze = made_tvmaze ? std::move(*made_tvmaze)
                            : std::make_shared<jellyfin::tvmaze::TvmazeCache>(
                                  args.data_dir, args.cache_dir, tvmaze_seams,
                                  jellyfin::tvmaze::TvmazeConfig{});

  // 11-12. API state and router.
  ApiStateParts state_parts;
  state_parts.clock = args.clock;
  state_parts.registry = registry;
  state_parts.server_id = identity->id;
  state_parts.machine_name = args.machine_name;
  state_parts.fs = args.fs;
  state_parts.events = args.events;
  state_parts.library = args.library;
  state_parts.settings = settings_tx->subscribe();
  state_parts.status = status->subscribe();
  state_parts.paths = paths;
  state_parts.plex = plex;
  state_parts.remote = remote;
  state_parts.tvmaze = tvmaze;
  state_parts.enhancer =
      args.enhancer ? std::move(*args.enhancer) : enhancer::HostConfig::from_environment();
  state_parts.jobs = args.jobs;
  state_parts.plans = args.plans;
  state_parts.executor = args.executor;
  state_parts.blocking = args.blocking;
  auto state = make_api_state(std::move(state_parts));
  std::shared_ptr<const api::ApiState> shared_state = state;
  auto router = args.router_builder ? args.router_builder(shared_state)
                                    : jellyfin::server_router(shared_state);

  // 13-14. The hub's identity is the node id; the door serves it on the server's port (UDP)
  // for the server's life, following the settings and the relay list.
  const auto node_id = remote->node_id();
  auto make_relays = [path = args.data_dir / "remote_relays.json", fs = args.fs,
                      blocking = args.blocking] {
    return std::make_shared<remote::RelayList>(path, fs, blocking);
  };
  auto making_relays = core::on_blocking(args.blocking, std::move(make_relays));
  auto made_relays = co_await std::move(making_relays);
  // Null when the list could not be made; the door then gets no relay watch and follows the
  // settings alone.
  std::shared_ptr<remote::RelayList> relays = made_relays ? std::move(*made_relays) : nullptr;
  if (relays && node_id) relays->set_pc_text(*node_id);
  {
    remote::door::DoorContext door;
    // Read at each call, so a changed device name takes effect without a restart; without one in
    // the settings the machine name from the start is used.
    door.display_name = [tx = settings_tx, name = args.machine_name] {
      const auto current = tx->get();
      return current && current->network.device_name ? *current->network.device_name : name;
    };
    door.hub = remote;
    door.router = router;
    door.registry = registry;
    door.stop = state->stop;
    door.home_test = filter::is_local_network_addr;
    door.header_timeout = args.header_read_timeout;
    door.drain = args.drain_grace;
    door.lobbies = remote::door::LobbyPermits::make();
    for (const auto& address : args.door_addresses) door.bind.emplace_back(address, 0);
    door.browsers = std::make_shared<remote::web_door::WebDoor>();
    remote::door::DoorInputs inputs{remote, settings_tx->subscribe(),
                                    relays ? std::optional(relays->watch()) : std::nullopt,
                                    state->stop, std::move(door)};
    // The relay list lives as long as the door follows it.
    asio::co_spawn(
        asio::make_strand(args.executor),
        [](remote::door::DoorInputs in,
           [[maybe_unused]] std::shared_ptr<remote::RelayList> keep) -> asio::awaitable<void> {
          // in and keep are parameters, not captures: the coroutine frame owns them, while
          // captures would die with the temporary lambda before the door ends.
          co_await remote::door::supervise(std::move(in));
        }(std::move(inputs), relays),
        [](const std::exception_ptr& e) {
          if (e) KEEL_ERROR("the remote door ended abnormally error={}", core::failure_text(e));
        });
  }

  // 15. Engine and its start-up sequence; none of these steps ends the start.
  auto advertiser = std::make_shared<AdvertiserSlot>();
  advertiser->advertiser = args.advertiser;
  transport::listeners::Binder binder{nullptr,      settings_tx->subscribe(), router,
                                      registry,     args.header_read_timeout, args.drain_grace,
                                      args.executor};
  binder.connection_executors = args.connection_loops;
  binder.caps = args.connection_caps;
  // The window's own requests (its self-test) and the enhancer worker's come from this process
  // and its workers: found by the peer's socket, only when a connection would be refused.
  binder.never_refused = [workers = state->workers](const asio::ip::tcp::socket& socket) {
    // Without an inode for the peer's socket no process can be matched, so the answer is false.
    // This process is tried first, then the worker in slot 0 and slot 1, if it has a pid.
    const auto inode = transport::tcp::peer_socket_inode(socket);
    if (!inode) return false;
    if (transport::tcp::process_holds_socket(::getpid(), *inode)) return true;
    if (!workers) return false;
    for (const unsigned slot : {0U, 1U}) {
      const auto pid = workers->worker_pid(slot);
      if (pid && transport::tcp::process_holds_socket(*pid, *inode)) return true;
    }
    return false;
  };
  EngineParts parts{
      .settings = settings,
      .binder = std::move(binder),
      .status = status,
      .settings_tx = settings_tx,
      .paths = paths,
      .cache_dir = args.cache_dir,
      .advertiser = std::move(advertiser),
      .server_id = identity->id,
      .machine_name = args.machine_name,
      .node_id = node_id,
      .registry = registry,
      .snapshots = args.snapshots,
      .folder_statuses = args.folder_statuses,
      .api_stop = state->stop,
      .executor = args.executor,
      .blocking = args.blocking,
  };
  auto engine = std::make_unique<Engine>(std::move(parts));
  // The steps below need the engine as a local object: they run one after another before
  // Engine::run takes ownership, so no command can arrive between them.
  engine->set_startup_warning(identity->warning);
  co_await engine->resolve_inputs();
  engine->bind_initial();
  co_await engine->advertise();
  engine->publish_listeners();
  engine->spawn_background();

  // 16. Command queue and the engine loop.
  auto [commands, receiver] = make_command_queue();
  asio::co_spawn(
      asio::make_strand(args.executor), Engine::run(std::move(engine), std::move(receiver)),
      [](const std::exception_ptr& e) {
        if (e) KEEL_ERROR("the server engine ended abnormally error={}", core::failure_text(e));
      });

  // 17. The handle with its extras.
  ServerHandle handle = from_parts(
      CoreParts{status->subscribe(), registry, args.events, settings_tx, std::move(commands)});
  // Filled only on this path: a handle from from_parts alone has no extras_, which is why the
  // methods below test it.
  handle.extras_ = Extras{state->workers, state->gpu_leases, state->screens, remote, args.blocking};
  handle.api_state_ = std::move(shared_state);
  co_return handle;
}

ServerHandle ServerHandle::from_parts(CoreParts parts) {
  auto current = std::make_shared<Current>();
  // Read before parts is moved from below; the handle starts out with the settings the channel
  // holds.
  current->settings = parts.settings_tx->get();
  return ServerHandle(std::make_shared<CoreParts>(std::move(parts)), std::move(current));
}

ServerStatus ServerHandle::status() const { return core_->status.get(); }

// Two clocks are in play: the GPU slots are read at the steady clock's now, the screens at the
// caller's now_ms. Without extras the list is empty.
std::vector<platform::ScreenEntry> ServerHandle::screens(std::int64_t now_ms) const {
  if (!extras_) return {};
  // The slots live on the monotonic clock, as the play and segment routes stamp them.
  return extras_->screens->snapshot(extras_->gpu_leases->holders(std::chrono::steady_clock::now()),
                                    now_ms);
}

// Returns without waiting for the warm-up, and does nothing until the status has an address, since
// the worker is given that port.
void ServerHandle::warm_enhancer() const {
  if (!extras_) return;
  const auto address = status().address;
  if (!address) return;
  // The job owns a share of the host and a copy of the port, so it may run after this handle is
  // gone.
  auto warm = [enhancer = extras_->enhancer, port = address->port()] { enhancer->warm(port); };
  // The runtime waits for its blocking pool at the end; a detached thread could still be starting
  // the worker, and logging, while the program tears down.
  if (extras_->blocking) {
    boost::asio::post(extras_->blocking, std::move(warm));
    return;
  }
  try {
    // std::thread throws when the system has no thread to give; a cold worker is only worth a
    // warning.
    std::thread(std::move(warm)).detach();
  } catch (const std::system_error&) {
    KEEL_WARN("the enhancer could not be warmed error=failed to spawn thread");
  }
}

// Holds what was last sent to the engine, so during an apply it is already the new record, before
// the engine has answered.
SettingsPtr ServerHandle::current_settings() const {
  std::lock_guard lock(current_->mu);
  return current_->settings;
}

asio::awaitable<void> ServerHandle::shutdown() const {
  if (extras_) {
    // Killing and reaping the workers blocks for a moment: off the runtime's threads.
    auto stop = [enhancer = extras_->enhancer] {
      enhancer->close();
      return true;
    };
    if (extras_->blocking) {
      auto stopping = core::on_blocking(extras_->blocking, std::move(stop));
      co_await std::move(stopping);
    } else {
      stop();
    }
  }
  auto ack = std::make_shared<core::WatchSender<bool>>(false);
  // Subscribed before the send, because the sender moves into the command.
  auto rx = ack->subscribe();
  // A failed send means the engine takes no more commands, so no answer would come to wait for.
  if (!core_->commands.send(EngineCommand{EngineCommand::Shutdown{std::move(ack)}})) co_return;
  co_await rx.changed();
}

asio::awaitable<core::Result<void>> ServerHandle::apply(const core::Settings& /*old_settings*/,
                                                        const core::Settings& new_settings) {
  // Copied before the first suspension, so the caller's reference is not read after one.
  core::Settings copy = new_settings;
  if (auto valid = copy.validate(); !valid) {
    co_return target_failure(validation_error(valid.error()).text());
  }
  auto next = std::make_shared<const core::Settings>(std::move(copy));
  auto reply = std::make_shared<core::WatchSender<std::optional<ApplyReply>>>(std::nullopt);
  auto answer = reply->subscribe();
  {
    // Send and store happen under one lock, so the stored settings follow the queue's order: if A
    // and B are applied at once and the queue gets A then B, the store ends with B. The lock is
    // released before the wait, so readers are not held up by the engine.
    std::lock_guard lock(current_->mu);
    if (!core_->commands.send(
            EngineCommand{EngineCommand::ApplySettings{next, std::move(reply)}})) {
      co_return target_failure(Error::state("stopped").text());
    }
    current_->settings = next;
  }
  const bool answered = co_await answer.changed();
  const auto outcome = answer.get();
  if (!answered || !outcome) co_return target_failure(Error::state("stopped").text());
  if (!*outcome) {
    {
      std::lock_guard lock(current_->mu);
      // After a failed apply the channel's record is taken, not old_settings, so the copy matches
      // what the subscribers see.
      current_->settings = core_->settings_tx->get();
    }
    co_return target_failure(Error::apply_failed(outcome->error()).text());
  }
  co_return core::Result<void>{};
}

}  // namespace keel::server
