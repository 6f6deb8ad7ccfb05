#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server {

using StatusReceiver = core::WatchReceiver<ServerStatus>;
using RuntimeReceiver = core::WatchReceiver<LibraryRuntimeState>;

/// The counts of a snapshot: titles, parts, titles by state, short clips.
LibrarySummary summarize(const core::library::LibrarySnapshot& snapshot);

/// The state text of a server without a main listener: the bind error, never empty.
std::string failed_state_text(const std::string& bind_error);

/// Gathers the server's facts into one `ServerStatus` and publishes it on a watch channel,
/// only when it differs from the current one. Shared by the engine and the handle; every member
/// is safe from any thread.
class StatusPublisher {
 public:
  struct Sources {
    std::shared_ptr<transport::ConnectionRegistry> registry;
    std::shared_ptr<LibraryPort> library;
    /// The library runtime's state; none while no runtime publishes one.
    std::optional<RuntimeReceiver> runtime;
    std::shared_ptr<core::EventSink> events;
    std::shared_ptr<const core::Clock> clock;
  };

  /// State Starting, nothing bound, not advertising; publishes once.
  static std::shared_ptr<StatusPublisher> make(Sources sources);
  explicit StatusPublisher(Sources sources);

  /// Builds a fresh record; sends it only when it differs. Returns whether it sent.
  bool publish();
  /// State Stopping, then publish; the state change is announced on the bus.
  void set_stopping();
  /// No problems, no address, not advertising, state Stopped, then publish; announced.
  void set_stopped();
  /// The engine's listener facts: Running when `address` is there (`running_since` set the
  /// first time), else Failed with `bind_error` (a fallback text when it is empty).
  void publish_listeners(std::optional<boost::asio::ip::tcp::endpoint> address,
                         std::vector<std::string> problems, bool advertising,
                         const std::string& bind_error);

  StatusReceiver subscribe() const { return tx_.subscribe(); }
  ServerStatus current() const { return tx_.get(); }

 private:
  struct Facts {
    std::optional<std::uint64_t> running_since;
    std::vector<std::string> listener_problems;
    std::optional<boost::asio::ip::tcp::endpoint> address;
    bool advertising = false;
    ServerState state{ServerState::Kind::Starting, {}};
  };
  ServerStatus build(const Facts& facts) const;
  /// Changes the facts under the lock, publishes, and announces a changed state.
  template <class F>
  void change(F&& f);

  const Sources sources_;
  mutable std::mutex mu_;
  Facts facts_;
  core::WatchSender<ServerStatus> tx_;
};

}  // namespace keel::server
