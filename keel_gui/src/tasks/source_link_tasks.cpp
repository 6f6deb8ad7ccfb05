/*
 * Carries out the window's commands for linking Plex and Jellyfin and supplies the status calls
 * that watch_sources polls. Each command runs under a SourceTask, whose end asks that loop for
 * fresh statuses, so a command reports failures as notices and leaves the new link state to the
 * next poll. ServerSourceClients reaches both services through one PlexHub, which also gives
 * access to the Jellyfin source.
 */
#include "keel/gui/tasks/source_link_tasks.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "keel/core/log.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin_source/discovery.hpp"
#include "keel/server/jellyfin_source/linking.hpp"

namespace keel::gui::tasks {

namespace asio = boost::asio;
namespace jf = server::jellyfin_source;
using server::plex::HubState;
using server::plex::PlexError;
using server::plex::PlexHub;
using server::plex::ServerCandidate;

namespace {

constexpr std::string_view kNoneFound =
    "No Jellyfin server answered on this network. Type its address instead.";

// Marks a source task as running for its whole life; at its end, on every path, the poller is
// asked for fresh statuses and the window woken.
class SourceTask {
 public:
  explicit SourceTask(std::shared_ptr<HostShared> shared) : shared_(std::move(shared)) {
    shared_->source_task_started();
  }
  ~SourceTask() {
    shared_->source_task_ended();
    auto& refresh = shared_->sources_refresh();
    // A counter serves as the request: a new value, say 5 after 4, marks the channel changed and
    // cuts the rest in watch_sources short.
    refresh.send(refresh.get() + 1);
    shared_->wake();
  }
  // A copy would report the same task's end twice.
  SourceTask(const SourceTask&) = delete;
  SourceTask& operator=(const SourceTask&) = delete;

 private:
  std::shared_ptr<HostShared> shared_;
};

void fail(HostShared& shared, std::string_view source, const PlexError& error) {
  shared.notices().push(NoticeKind::Error, std::string(source) + ": " + error.text());
}

// Connects to one of the account's servers and saves the choice. It fails without a token, when
// the list cannot be fetched, when the id is not listed, or when no connection works; persist is
// not reached in these cases.
asio::awaitable<tl::expected<void, PlexError>> choose_server(PlexHub& hub, std::string machine_id) {
  struct Look {
    std::optional<std::string> token;
    bool listed = false;
  };
  // Takes copies, so nothing refers into the hub's state across the awaits below.
  const Look look = hub.with_state([](HubState& s) { return Look{s.token, !s.servers.empty()}; });
  if (!look.token) co_return tl::make_unexpected(PlexError::not_linked());
  if (!look.listed) {
    // Called for its effect on the hub's state: the search below reads s.servers, and of the
    // result just the error is used.
    auto listed = co_await hub.servers(*look.token);
    if (!listed) co_return tl::make_unexpected(listed.error());
  }
  // Exactly as listed: machine ids differ in letter case between servers.
  auto entry = hub.with_state([&](HubState& s) -> std::optional<ServerCandidate> {
    for (const auto& c : s.servers) {
      if (c.machine_id == machine_id) return c;
    }
    return std::nullopt;
  });
  if (!entry) co_return tl::make_unexpected(PlexError::failed("No such Plex server."));
  auto connected = co_await hub.try_connections(std::move(*entry));
  if (!connected) co_return tl::make_unexpected(connected.error());
  hub.persist();
  co_return tl::expected<void, PlexError>{};
}

class ServerSourceClients final : public SourceClients {
 public:
  explicit ServerSourceClients(std::shared_ptr<PlexHub> hub) : hub_(std::move(hub)) {}

  asio::awaitable<SourceStatus> refresh_plex() override {
    auto status = co_await hub_->refresh_status();
    SourceStatus out;
    // Set only while a link is under way; watch_sources picks its pause by it.
    if (status.linking) out.pending_code = status.linking->code;
    out.view = to_json(status);
    co_return out;
  }

  asio::awaitable<SourceStatus> refresh_jellyfin() override {
    auto status = co_await jf::refresh_status(*hub_->jellyfin());
    SourceStatus out;
    if (status.linking) out.pending_code = status.linking->code;
    out.view = to_json(status);
    co_return out;
  }

 private:
  std::shared_ptr<PlexHub> hub_;
};

}  // namespace

// Null when nothing runs, when there is no server, or when the server has no API state.
// plex_command needs a hub, so test the result before passing it on.
std::shared_ptr<PlexHub> plex_hub(const HostCore& core) {
  if (!core.running || !core.running->server) return nullptr;
  const auto state = core.running->server->api_state();
  return state ? state->plex : nullptr;
}

asio::awaitable<void> plex_command(std::shared_ptr<HostShared> shared, std::shared_ptr<PlexHub> hub,
                                   UiCommand command) {
  // Lives in the coroutine frame, so its destructor runs on a normal end and on an exception
  // alike.
  const SourceTask task(shared);
  if (command.get_if<cmd::LinkPlex>() != nullptr) {
    // The hub keeps the code only once the account service gave one.
    auto started = co_await hub->start_link();
    if (!started) fail(*shared, "Plex", started.error());
  } else if (command.get_if<cmd::UnlinkPlex>() != nullptr) {
    hub->unlink();
  } else if (const auto* choose = command.get_if<cmd::ChoosePlexServer>()) {
    auto chosen = co_await choose_server(*hub, choose->machine_id);
    if (!chosen) fail(*shared, "Plex", chosen.error());
  } else {
    KEEL_DEBUG("not a Plex command command={}", debug_text(command));
  }
}

asio::awaitable<void> jellyfin_command(std::shared_ptr<HostShared> shared,
                                       std::shared_ptr<jf::JellyfinSource> source,
                                       UiCommand command) {
  const SourceTask task(shared);
  // std::get_if on the value gives write access, which the moves out of the command need.
  if (auto* link = std::get_if<cmd::LinkJellyfin>(&command.value)) {
    // Moved out of the command, so the password lives only as long as the request.
    auto password = std::move(link->password);
    auto signed_in = co_await jf::sign_in_with_password(
        *source, std::move(link->address), std::move(link->username), std::move(password));
    if (!signed_in) fail(*shared, "Jellyfin", signed_in.error());
  } else if (auto* quick = std::get_if<cmd::QuickConnectJellyfin>(&command.value)) {
    auto started = co_await jf::start_quick_connect(source, std::move(quick->address));
    if (!started) fail(*shared, "Jellyfin", started.error());
  } else if (command.get_if<cmd::UnlinkJellyfin>() != nullptr) {
    source->unlink();
  } else if (command.get_if<cmd::FindJellyfin>() != nullptr) {
    auto rows = co_await jf::discover(*source);
    std::vector<FoundServer> found;
    found.reserve(rows.size());
    for (auto& row : rows) found.push_back({std::move(row.name), std::move(row.address)});
    if (found.empty()) shared->notices().push(NoticeKind::Info, std::string(kNoneFound));
    // An empty list is stored too, so results of an earlier search do not linger.
    shared->set_found_jellyfin(std::move(found));
  } else {
    KEEL_DEBUG("not a Jellyfin command command={}", debug_text(command));
  }
}

std::shared_ptr<SourceClients> server_source_clients(std::shared_ptr<PlexHub> hub) {
  return std::make_shared<ServerSourceClients>(std::move(hub));
}

}  // namespace keel::gui::tasks
