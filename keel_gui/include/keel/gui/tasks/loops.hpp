#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "keel/gui/compose/running.hpp"
#include "keel/gui/host/host_shared.hpp"

namespace keel::gui::tasks {

/// The event pump: follows the event bus, the server's status and the library runtime's
/// status; a failed server state on the bus becomes an error notice; at each wake it takes
/// every event that waits, then wakes the window once and rests `pause` (so a busy system
/// repaints it about ten times a second at most, and a quiet one not at all). Ends on the bus's bye
/// event, when any channel closes, or when the shared state's pump stop is raised.
boost::asio::awaitable<void> pump_events(
    std::shared_ptr<HostShared> shared, std::shared_ptr<Running> running,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100));

/// The remote sources whose status the Sources page shows.
class SourceClients {
 public:
  virtual ~SourceClients() = default;
  virtual boost::asio::awaitable<SourceStatus> refresh_plex() = 0;
  virtual boost::asio::awaitable<SourceStatus> refresh_jellyfin() = 0;
};

/// The source status poller, for as long as its runtime runs (or the pump stop is raised):
/// both statuses refreshed together and stored, then a rest of `pending_pause` while either
/// holds a pending link code, else `idle_pause`, cut short by the sources refresh notification
/// (one raised during the refresh is not lost).
boost::asio::awaitable<void> watch_sources(
    std::shared_ptr<HostShared> shared, std::shared_ptr<SourceClients> clients,
    std::chrono::milliseconds pending_pause = std::chrono::seconds(2),
    std::chrono::milliseconds idle_pause = std::chrono::seconds(15));

}  // namespace keel::gui::tasks
