#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/wait_list.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/watch/core.hpp"
#include "keel/server/advertise.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/status_publisher.hpp"
#include "keel/transport/listeners.hpp"

namespace keel::server {

using SettingsPtr = std::shared_ptr<const core::Settings>;
using SettingsSender = core::WatchSender<SettingsPtr>;
/// The engine's answer to a settings change: success or the failure text.
using ApplyReply = tl::expected<void, std::string>;
/// A one-shot reply: the engine sends one value; dropping the sender unanswered closes it.
using ReplySender = std::shared_ptr<core::WatchSender<std::optional<ApplyReply>>>;
using AckSender = std::shared_ptr<core::WatchSender<bool>>;

/// What the handle and the host's shutdown send to the engine.
struct EngineCommand {
  struct ApplySettings {
    SettingsPtr settings;
    /// None when nobody waits for the outcome.
    ReplySender reply;
  };
  struct Shutdown {
    AckSender ack;
  };
  std::variant<ApplySettings, Shutdown> value;
};

namespace detail {
struct CommandState final : core::sync_detail::WaitList {
  std::deque<EngineCommand> items;
  bool closed = false;
};
struct CommandClose {
  std::shared_ptr<CommandState> state;
  ~CommandClose();
};
}  // namespace detail

/// The sending side of the engine's unbounded command queue. Copies share it; the queue closes
/// when the last copy is gone. Safe from any thread; never waits.
class CommandSender {
 public:
  /// False when the queue is closed (the engine has ended).
  bool send(EngineCommand command) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_queue();
  std::shared_ptr<detail::CommandClose> close_;
};

/// The receiving side; used by the engine loop alone.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() { close(); }
  /// The next command, or none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<EngineCommand>> recv();
  /// Completes once a command waits or the queue is closed; takes nothing, so it can lose a
  /// race without losing a command.
  boost::asio::awaitable<void> ready();
  /// Refuses further sends.
  void close() noexcept;

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_queue();
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CommandState> state_;
};

std::pair<CommandSender, CommandReceiver> make_command_queue();

/// The advertiser behind its mutex, so `apply` calls never overlap.
struct AdvertiserSlot {
  std::mutex mu;
  std::shared_ptr<advertise::Advertise> advertiser;
};

/// Everything the engine is built from.
struct EngineParts {
  SettingsPtr settings;
  /// Makes the listeners; its settings receiver reads `settings_tx`.
  transport::listeners::Binder binder;
  std::shared_ptr<StatusPublisher> status;
  std::shared_ptr<SettingsSender> settings_tx;
  std::shared_ptr<PathsKeeper> paths;
  std::filesystem::path cache_dir;
  std::shared_ptr<AdvertiserSlot> advertiser;
  std::string server_id;
  std::string machine_name;
  std::optional<std::string> node_id;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  /// Changes that make the status task publish at once, when there is a source.
  std::optional<core::WatchReceiver<std::shared_ptr<const core::library::LibrarySnapshot>>>
      snapshots;
  std::optional<core::WatchReceiver<std::vector<core::watch::FolderStatus>>> folder_statuses;
  /// The API's stop signal, raised first when the server stops (event streams say bye).
  core::StopSignal api_stop;
  /// Where the engine's own tasks run, and the blocking pool.
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
};

/// The single owner of the running server's mutable parts: the listener, the settings, the
/// advertisement state, the input folders, the background tasks and the problem list of the
/// status. Built by the server start, then moved into its loop (`run`), the only code that
/// touches it afterwards.
class Engine {
 public:
  enum Slot : std::size_t { kListener, kMdns, kFolders, kStartup, kSettings, kSlots };

  explicit Engine(EngineParts parts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_startup_warning(std::optional<std::string> warning) {
    slots_[kStartup] = std::move(warning);
  }

  /// Resolves the input folders; the outcome goes into the folder slot.
  boost::asio::awaitable<void> resolve_inputs();
  /// Binds the first listener; a failure goes into the listener slot.
  void bind_initial();
  /// While no listener runs, one more bind with the current settings: a port that another
  /// program held may be free now. Success advertises and publishes the listener.
  boost::asio::awaitable<void> retry_listener();
  /// Applies the advertisement spec for the current state on the blocking pool.
  boost::asio::awaitable<void> advertise();
  /// Hands the status publisher the listener address, the advertising flag and the problems.
  void publish_listeners();
  /// Starts status publishing, rate sampling and input following.
  void spawn_background();
  /// Moves the server to `next`; the failure text when the listener step failed.
  boost::asio::awaitable<ApplyReply> apply_settings(SettingsPtr next);
  /// Stopping, listener drain and withdrawal (2 s at most together), background tasks,
  /// Stopped.
  boost::asio::awaitable<void> shutdown();

  /// The engine loop: serves commands until `Shutdown` or a closed queue, then shuts down.
  static boost::asio::awaitable<void> run(std::unique_ptr<Engine> engine, CommandReceiver rx);

  const std::optional<transport::listeners::TcpServer>& listener() const noexcept {
    return listener_;
  }
  const std::array<std::optional<std::string>, kSlots>& slots() const noexcept { return slots_; }

 private:
  struct Background {
    core::StopSignal stop;
    core::StopSignal ended;
  };
  void retire(transport::listeners::TcpServer server);
  void install(transport::listeners::TcpServer server);
  /// Keeps why no listener runs; logged when the reason is new.
  void note_unbound(std::string text);
  void spawn(boost::asio::awaitable<void> task, core::StopSignal stop);

  EngineParts parts_;
  std::optional<transport::listeners::TcpServer> listener_;
  std::vector<transport::listeners::ListenerTask> retiring_;
  std::vector<Background> background_;
  std::array<std::optional<std::string>, kSlots> slots_;
  bool advertising_ = false;
};

/// "Bonjour discovery failed (" + text + "); type the PC's address on the headset instead".
std::string mdns_problem(const std::string& text);

}  // namespace keel::server
