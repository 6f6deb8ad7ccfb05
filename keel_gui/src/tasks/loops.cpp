/*
 * Runs two long loops that feed the window until the host stops. pump_events waits on the event
 * bus, the server status and the library status, passes on what the window shows through
 * HostShared and wakes it, then rests so that a burst of events costs one wake. watch_sources
 * refreshes the Plex and Jellyfin statuses, then rests until its pause ends or a fresh look is
 * asked for. Both race their rests against the same stop signal.
 */
#include "keel/gui/tasks/loops.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"

namespace keel::gui::tasks {

namespace asio = boost::asio;

asio::awaitable<void> pump_events(std::shared_ptr<HostShared> shared,
                                  std::shared_ptr<Running> running,
                                  std::chrono::milliseconds pause) {
  auto bus = running->events->subscribe();
  // A part the system lacks is followed through a channel that never changes.
  core::WatchSender<server::ServerStatus> no_server{server::ServerStatus{}};
  core::WatchSender<core::runtime::LibraryStatus> no_library{core::runtime::LibraryStatus{}};
  // Kept as a flag, since running is dropped before the loop needs it.
  const bool has_server = running->server != nullptr;
  auto status = has_server ? running->server->subscribe_status() : no_server.subscribe();
  auto library = running->library ? running->library->subscribe_status() : no_library.subscribe();
  // The pump must not keep the system alive.
  running.reset();
  const auto stop = shared->pump_stop();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    auto bus_ready = bus.wait_ready();
    auto status_changed = status.changed();
    auto library_changed = library.changed();
    auto stopped = stop.wait();
    // The index tells which wait ended: 0 bus, 1 server status, 2 library status, 3 stop.
    auto woke = co_await core::first_of(std::move(bus_ready), std::move(status_changed),
                                        std::move(library_changed), std::move(stopped));
    if (woke.index() == 3) break;
    bool open = true;
    if (woke.index() == 1) {
      // False means the channel has closed, which ends the pump.
      open = std::get<1>(woke);
      if (has_server) shared->set_last_status(status.get());
    }
    if (woke.index() == 2) open = std::get<2>(woke);
    if (!open) break;
    // Everything that waits, at once: read one event per rest, a busy library's backlog kept
    // waking the window for minutes after the work had ended.
    bool bye = false;
    for (;;) {
      auto event = bus.try_recv();
      if (!event) {
        // Lagged means this reader fell behind and lost events; what is still queued is read on.
        // Another error ends the drain, and Closed ends the pump as well.
        if (event.error().kind == core::BroadcastErrorKind::Lagged) continue;
        bye = event.error().kind == core::BroadcastErrorKind::Closed;
        break;
      }
      if (event->get_if<core::BusEvent::Bye>()) {
        bye = true;
        break;
      }
      if (const auto* changed = event->get_if<core::BusEvent::ServerStateChanged>()) {
        if (!changed->state.failure.empty()) {
          shared->notices().push(NoticeKind::Error, changed->state.failure);
        }
      }
    }
    if (bye) break;
    shared->wake();
    // Limits the wakes: with a pause of 100 ms the pump wakes the window about ten times a second
    // at most, however many events arrive.
    timer.expires_after(pause);
    auto rested = timer.async_wait(asio::use_awaitable);
    auto stopping = stop.wait();
    auto after = co_await core::first_of(std::move(rested), std::move(stopping));
    if (after.index() == 1) break;
  }
  KEEL_DEBUG("the event pump ended");
}

asio::awaitable<void> watch_sources(std::shared_ptr<HostShared> shared,
                                    std::shared_ptr<SourceClients> clients,
                                    std::chrono::milliseconds pending_pause,
                                    std::chrono::milliseconds idle_pause) {
  auto refresh = shared->sources_refresh().subscribe();
  const auto stop = shared->pump_stop();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_stopped()) {
    // Marked seen before the refresh: a request during it cuts the next rest short.
    refresh.get_and_update();
    auto plex = clients->refresh_plex();
    auto jellyfin = clients->refresh_jellyfin();
    auto [plex_status, jellyfin_status] =
        co_await core::all_of(std::move(plex), std::move(jellyfin));
    const bool pending = plex_status.pending_code || jellyfin_status.pending_code;
    shared->set_sources(SourcesRecord{std::move(plex_status), std::move(jellyfin_status)});
    shared->wake();

    // A link code still pending at either source selects pending_pause, otherwise idle_pause; a
    // request through sources_refresh ends either rest early.
    timer.expires_after(pending ? pending_pause : idle_pause);
    auto rested = timer.async_wait(asio::use_awaitable);
    auto asked = refresh.changed();
    auto stopped = stop.wait();
    auto woke = co_await core::first_of(std::move(rested), std::move(asked), std::move(stopped));
    if (woke.index() == 2) break;
    // False: the refresh channel is closed, so no request can come any more.
    if (woke.index() == 1 && !std::get<1>(woke)) break;
  }
}

}  // namespace keel::gui::tasks
