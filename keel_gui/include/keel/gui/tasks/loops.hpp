#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "keel/gui/compose/running.hpp"
#include "keel/gui/host/host_shared.hpp"

namespace keel::gui::tasks {

/// The event pump: follows the event bus, the server's status and the library runtime's
/// status; a failed server state on the bus becomes an error notice; after each message the
/// window is woken and the pump rests `pause` (so a busy system repaints it about ten times a
/// second at most). Ends on the bus's bye event, when any channel closes, or when the shared
/// state's pump stop is raised.
boost::asio::awaitable<void> pump_events(
    std::shared_ptr<HostShared> shared, std::shared_ptr<Running> running,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace keel::gui::tasks
