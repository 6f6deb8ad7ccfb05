#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/compose/running.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/tasks/loops.hpp"
#include "keel/server/plex/hub.hpp"

// The tasks of the window's source linking commands and the status clients of the poller that
// shows their outcome. Every task runs once on the host runtime, reports a failure as one
// notice, and at its end raises the sources refresh notification and wakes the window.
namespace keel::gui::tasks {

/// The running server's Plex hub (which also holds the Jellyfin source); none without a server.
std::shared_ptr<server::plex::PlexHub> plex_hub(const HostCore& core);

/// `LinkPlex` (asks for a PIN and starts its poll; the page shows the code), `UnlinkPlex`, and
/// `ChoosePlexServer` (the machine id must match a listed server exactly, "No such Plex
/// server." otherwise). A failure is the error notice "Plex: " + the error. Other commands are
/// ignored. Counts itself as a running source task.
boost::asio::awaitable<void> plex_command(std::shared_ptr<HostShared> shared,
                                          std::shared_ptr<server::plex::PlexHub> hub,
                                          UiCommand command);

/// `LinkJellyfin` (the password is held only for the request), `QuickConnectJellyfin` (stores
/// the code and starts its poll), `UnlinkJellyfin` (also abandons a pending code) and
/// `FindJellyfin` (replaces the found servers, also with none, which gives the info notice
/// "No Jellyfin server answered on this network. Type its address instead."). A failure is the
/// error notice "Jellyfin: " + the error. Other commands are ignored. Counts itself as a
/// running source task.
boost::asio::awaitable<void> jellyfin_command(
    std::shared_ptr<HostShared> shared,
    std::shared_ptr<server::jellyfin_source::JellyfinSource> source, UiCommand command);

/// The status clients over the hub and its Jellyfin source: each refresh is the source's own
/// status record with its pending code.
std::shared_ptr<SourceClients> server_source_clients(std::shared_ptr<server::plex::PlexHub> hub);

}  // namespace keel::gui::tasks
