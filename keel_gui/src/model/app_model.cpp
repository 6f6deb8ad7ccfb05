/*
 * Holds the state that the window shows and refreshes it from snapshots of the host. apply takes
 * one snapshot, turns the JSON status of each media source into typed views through the
 * from_status functions, moves the other parts across and advances the library table. status_line,
 * all_notices and attention then derive text, notices and panel marks from that state without
 * changing it. The JSON readers treat a missing or wrongly typed field as absent, so an incomplete
 * status still gives a view.
 */
#include "keel/gui/model/app_model.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/enum_text.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::model {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// Rounds towards minus infinity, so times before 1970 fall into their own minute too.
std::int64_t minute_of(std::int64_t ms) {
  // -1 ms gives quotient 0 and remainder -1, hence minute -1. Uncorrected, the minutes on both
  // sides of 1970 would share the number 0.
  std::int64_t q = ms / kMinuteMs;
  if (ms % kMinuteMs < 0) --q;
  return q;
}

// The result points into v, so it is valid only while v lives unchanged. A value that is not an
// object is handled like a missing key.
const core::json::Value* member(const core::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Gives the text exactly as recorded; shown_text builds on it for text that is to be drawn.
std::optional<std::string> text_of(const core::json::Value& v, const char* key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool flag_of(const core::json::Value& v, const char* key) {
  const auto* m = member(v, key);
  // Only a JSON true counts: the number 1 or the text "true" reads as false.
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

const core::json::Value* object_of(const core::json::Value& v, const char* key) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// Outside text as the pages may draw it: one line, nothing hidden.
std::optional<std::string> shown_text(const core::json::Value& v, const char* key) {
  auto text = text_of(v, key);
  if (text) *text = core::text::strip_hidden_and_control(*text);
  return text;
}

// Seconds left of a code, read from whatever number the record holds and kept within the
// longest lifetime the pages believe.
std::uint64_t seconds_left(const core::json::Value& v, const char* key) {
  // Examples: -5 gives 0, 12.9 gives 12, and a number above the cap gives kMaxCodeLifetimeSec.
  const auto* m = member(v, key);
  if (m == nullptr) return 0;
  // Tested before the signed case, which also accepts unsigned numbers; a very large one read as
  // signed would turn negative and count as expired.
  if (m->is_number_unsigned()) return std::min(m->get<std::uint64_t>(), kMaxCodeLifetimeSec);
  if (m->is_number_integer()) {
    const auto n = m->get<std::int64_t>();
    // The sign is tested before the cast, because a negative number would wrap to a huge one and
    // be taken for the longest lifetime.
    return n <= 0 ? 0 : std::min(static_cast<std::uint64_t>(n), kMaxCodeLifetimeSec);
  }
  if (m->is_number_float()) {
    const double d = m->get<double>();
    // NaN fails both tests and reads as none left.
    if (!(d > 0.0)) return 0;
    // The cap is tested before the cast, because converting a double that does not fit the integer
    // type is undefined. Infinity ends here too.
    if (d >= static_cast<double>(kMaxCodeLifetimeSec)) return kMaxCodeLifetimeSec;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

bool is_web_address(std::string_view address) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!core::ascii::starts_with_ci(address, scheme)) continue;
    const auto host = address.substr(scheme.size());
    return !host.empty() && host.front() != '/' && host.front() != ':';
  }
  return false;
}

// The code of the pending link: the host's copy, else the one inside the record.
std::optional<std::string> pending_code(const SourceStatus& status) {
  if (status.pending_code) return status.pending_code;
  if (const auto* linking = object_of(status.view, "linking")) return text_of(*linking, "code");
  return std::nullopt;
}

bool is_problem(const server::diagnostics::FirewallVerdict& verdict) {
  using Kind = server::diagnostics::FirewallVerdict::Kind;
  return verdict.kind == Kind::OtherProfiles || verdict.kind == Kind::NoRule ||
         verdict.kind == Kind::Blocked;
}

// Adds a plain "s" unless n is 1, so 0 gives "0 clients" and 1 gives "1 client". The noun
// therefore needs a regular plural.
std::string counted(std::uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

}  // namespace

std::string_view panel_label(Panel panel) noexcept { return core::to_text(panel); }

PlexView PlexView::from_status(const SourceStatus& status) {
  PlexView out;
  const auto& v = status.view;
  out.link_code = pending_code(status);
  if (const auto* server = object_of(v, "server")) {
    out.server = text_of(*server, "name");
    // A missing or empty name falls back to the machine id, so the server can still be told apart.
    if (!out.server || out.server->empty()) out.server = text_of(*server, "machine_id");
    out.server_reachable = flag_of(*server, "reachable");
  }
  out.error = text_of(v, "message");
  // "linked" means an account and a chosen server; an account alone is linked too.
  out.linked = flag_of(v, "linked") || text_of(v, "account").has_value();
  out.status = v;
  // Stripped only after the fallback has been chosen, so a name and a machine id are treated
  // alike.
  if (out.server) out.server = core::text::strip_hidden_and_control(*out.server);
  if (out.link_code) *out.link_code = core::text::strip_hidden_and_control(*out.link_code);
  return out;
}

PlexLinkView PlexLinkView::from_status(const SourceStatus& status) {
  PlexLinkView out;
  const auto& v = status.view;
  out.account = shown_text(v, "account");
  if (const auto* server = object_of(v, "server")) {
    out.chosen_server_id = text_of(*server, "machine_id");
    out.server_version = shown_text(*server, "version");
  }
  if (const auto* servers = member(v, "servers"); servers != nullptr && servers->is_array()) {
    for (const auto& entry : *servers) {
      auto id = text_of(entry, "machine_id");
      // An entry without a machine id is left out, as nothing would identify it; one that is not
      // an object ends here too. A missing name is kept as empty text.
      if (!id) continue;
      out.servers.push_back(
          {std::move(*id), shown_text(entry, "name").value_or(""), flag_of(entry, "owned")});
    }
  }
  if (const auto* linking = object_of(v, "linking")) {
    out.link_url = text_of(*linking, "url");
    out.link_expires_sec = seconds_left(*linking, "expires_sec");
  }
  return out;
}

std::vector<FoundJellyfin> found_servers(const std::vector<FoundServer>& rows) {
  std::vector<FoundJellyfin> out;
  for (const auto& row : rows) {
    // The limit counts accepted servers, so refused rows do not use up places.
    if (out.size() == kMaxFoundServers) break;
    // Stripped before the test, so the address that is checked is the very one that is stored.
    auto address = core::text::strip_hidden_and_control(row.address);
    if (!is_web_address(address)) continue;
    FoundJellyfin found;
    found.name = core::text::strip_hidden_and_control(row.name);
    // Also covers a name made up entirely of hidden characters, which is empty after stripping.
    if (found.name.empty()) found.name = "Jellyfin";
    found.address = std::move(address);
    out.push_back(std::move(found));
  }
  return out;
}

JellyfinView JellyfinView::from_status(const SourceStatus& status) {
  JellyfinView out;
  const auto& v = status.view;
  // linked_server stays unset when the status holds no server object. With one, missing texts
  // become empty and a missing version stays none.
  if (const auto* server = object_of(v, "server")) {
    JellyfinServerView linked;
    linked.name = shown_text(*server, "name").value_or("");
    linked.address = shown_text(*server, "address").value_or("");
    linked.version = shown_text(*server, "version");
    linked.reachable = flag_of(*server, "reachable");
    out.linked_server = std::move(linked);
  }
  out.quick_connect_code = pending_code(status);
  // The address of a linked server goes first. One without an address falls through to the address
  // of the link in progress, if there is one.
  if (out.linked_server && !out.linked_server->address.empty()) {
    out.server_text = out.linked_server->address;
  } else if (const auto* linking = object_of(v, "linking")) {
    out.server_text = text_of(*linking, "address");
  }
  out.error = text_of(v, "message");
  // Here the flag alone decides; an account without it does not count as linked, unlike in
  // PlexView.
  out.linked = flag_of(v, "linked");
  out.status = v;
  return out;
}

JellyfinLinkView JellyfinLinkView::from_status(const SourceStatus& status) {
  JellyfinLinkView out;
  const auto& v = status.view;
  out.user_name = shown_text(v, "account");
  // The pending code decides whether there is a quick connect view at all. Without a linking
  // record the view still holds the code, with an empty address and the default expiry.
  if (auto pending = pending_code(status)) {
    QuickConnectView code;
    code.code = core::text::strip_hidden_and_control(*pending);
    if (const auto* linking = object_of(v, "linking")) {
      code.address = shown_text(*linking, "address").value_or("");
      code.expires_sec = seconds_left(*linking, "expires_sec");
    }
    out.quick_connect = std::move(code);
  }
  return out;
}

HostActivity HostActivity::from_busy(
    const std::array<bool, HostShared::kBusyFlags>& busy) noexcept {
  auto at = [&](HostShared::Busy flag) { return busy[static_cast<std::size_t>(flag)]; };
  // The values are matched to the fields by position, so their order must follow the declaration
  // of HostActivity. apply sets the sources part separately.
  return {at(HostShared::Busy::ToolSearch), at(HostShared::Busy::SelfTest),
          at(HostShared::Busy::Firewall), at(HostShared::Busy::Benchmark),
          at(HostShared::Busy::Upload)};
}

// Until the first snapshot arrives, the model reports a stopped server.
AppModel::AppModel() { server.state = server::ServerState{server::ServerState::Kind::Stopped, {}}; }

void AppModel::apply(BackendSnapshot snapshot) {
  // New rows need a library whose revision or minute differs from the last finished build, and
  // also a reason to start now: no build yet, one under way, enough time passed, or a clock set
  // back. With rows built at 5,000 ms, a new revision at 5,400 ms waits, and one at 6,000 ms is
  // built. Without the clock test, a backward jump would hold the rows until time caught up.
  const std::int64_t minute = minute_of(snapshot.taken_ms);
  const auto& lib = snapshot.library;
  // A library that keeps changing (being probed) gets new rows at most once a second; a build
  // under way goes on at every snapshot.
  const bool rebuild =
      lib &&
      !(rows_built_ && rows_built_->revision == lib->revision() && rows_built_->minute == minute) &&
      (!rows_built_ || library.rebuilding() ||
       snapshot.taken_ms - rows_built_->at_ms >= kRowsEvery.count() ||
       snapshot.taken_ms < rows_built_->at_ms);

  if (lib) {
    // Compares with the revision of the previous snapshot that had a library. The first library
    // seen does not count as changing, and a snapshot without one leaves the flag as it was.
    library_changing_ = last_revision_ && *last_revision_ != lib->revision();
    last_revision_ = lib->revision();
  }
  now_ms = snapshot.taken_ms;
  server = std::move(snapshot.server);
  // Must come before the next line, which moves the connections out of the snapshot.
  throughput.record(now_ms, snapshot.connections);
  connections = std::move(snapshot.connections);

  jobs = std::move(snapshot.jobs);
  cache = snapshot.cache;
  tools = std::move(snapshot.diagnostics.tools);
  firewall = std::move(snapshot.diagnostics.firewall);
  // The host keeps its last report, so none means no run yet: what is shown stays.
  if (snapshot.diagnostics.self_test) self_test = std::move(snapshot.diagnostics.self_test);
  if (snapshot.diagnostics.benchmark) benchmark = std::move(snapshot.diagnostics.benchmark);
  // Replaced as a whole, so a notice the host no longer sends disappears.
  notices = std::move(snapshot.notices);
  // An empty search result keeps the servers found before.
  if (auto found = found_servers(snapshot.found_jellyfin); !found.empty()) {
    jellyfin_found = std::move(found);
  }
  folder_scans = std::move(snapshot.folder_scans);
  // Both views of a source are built anew from its status, and a source missing from the snapshot
  // clears them. Nothing from an earlier status lingers.
  plex = snapshot.sources.plex ? std::optional(PlexView::from_status(*snapshot.sources.plex))
                               : std::nullopt;
  jellyfin = snapshot.sources.jellyfin
                 ? std::optional(JellyfinView::from_status(*snapshot.sources.jellyfin))
                 : std::nullopt;
  plex_link = snapshot.sources.plex
                  ? std::optional(PlexLinkView::from_status(*snapshot.sources.plex))
                  : std::nullopt;
  jellyfin_link = snapshot.sources.jellyfin
                      ? std::optional(JellyfinLinkView::from_status(*snapshot.sources.jellyfin))
                      : std::nullopt;
  screens = std::move(snapshot.screens);
  remote = std::move(snapshot.remote);
  enhancer = std::move(snapshot.gpu);
  // from_busy builds a whole new value, so the sources part has to be set after it.
  activity = HostActivity::from_busy(snapshot.busy);
  activity.sources = snapshot.source_busy;
  host.handover = std::move(snapshot.handover);
  host.log = std::move(snapshot.log);
  host.force_packaged = snapshot.force_packaged;

  // A snapshot without settings leaves the settings and the remembered port untouched.
  if (snapshot.settings) {
    settings.backend_settings(*snapshot.settings);
    const std::uint16_t port = snapshot.settings->network.port;
    // The first port seen is just remembered. A later different one sets the flag, and apply does
    // not clear it again, even if the port returns to its old value.
    if (last_port && *last_port != port) port_changed = true;
    last_port = port;
  }

  // A large first table is built over several frames, each within its budget; meanwhile the
  // window shows the last whole table.
  if (rebuild && library.rebuild_step(lib, now_ms)) {
    // Recorded only when a step completes the table. Until then the old record stays, and
    // library.rebuilding() lets the next snapshot carry on without waiting.
    rows_built_ = RowsBuilt{lib->revision(), minute, now_ms};
  }
}

// Joins the server state and the counts with kStatusSeparator. The client and title counts are
// shown even at zero, while the port and the jobs appear when there is something to tell.
std::string AppModel::status_line() const {
  using Kind = server::ServerState::Kind;
  std::string out;
  switch (server.state.kind) {
    case Kind::Stopped:
      out = "Stopped";
      break;
    case Kind::Starting:
      out = "Starting...";
      break;
    case Kind::Running:
      out = "Running";
      break;
    case Kind::Stopping:
      out = "Stopping...";
      break;
    case Kind::Failed:
      out = "Failed: " + server.state.failure;
      break;
  }
  auto piece = [&](std::string_view text) {
    out += kStatusSeparator;
    out += text;
  };
  // The port comes from the server's address, not from the settings, so it is left out while there
  // is no address.
  if (server.address) piece("Port " + std::to_string(server.address->port()));
  piece(counted(connections.size(), "client"));
  piece(counted(library.summary.items, "title"));
  const std::uint64_t running = jobs.running.size();
  const std::uint64_t queued = jobs.queued_total;
  // With both counts at zero the whole piece is dropped, including the paused mark. Two running
  // and five queued while paused give "2 running, 5 queued (paused)".
  if (running > 0 || queued > 0) {
    std::string jobs_text =
        std::to_string(running) + " running, " + std::to_string(queued) + " queued";
    if (jobs.paused) jobs_text += " (paused)";
    piece(jobs_text);
  }
  return out;
}

std::vector<Notice> AppModel::all_notices() const {
  // Starts from a copy of the host's notices and adds those derived from the current state. The
  // derived ones are not stored, so they vanish once their cause is gone.
  std::vector<Notice> out = notices;
  if (server.state.kind == server::ServerState::Kind::Failed) {
    out.push_back({"The server could not start: " + server.state.failure, NoticeKind::Error});
  }
  if (server.library_save_error) {
    out.push_back({"The library state could not be saved (" + *server.library_save_error +
                       "). What the app learned since the last good save is lost if it closes "
                       "now.",
                   NoticeKind::Error});
  }
  for (const auto& folder : server.folders) {
    if (!folder.problem) continue;
    out.push_back({folder.path.string() + " cannot be read: " + *folder.problem +
                       ". Its titles stay in the library and refresh when the folder is "
                       "reachable again.",
                   NoticeKind::Warning});
  }
  // An unset tools means no search result has arrived, which is not reported as a missing program.
  if (tools) {
    // When ffprobe is missing, a missing ffmpeg is not listed as well: the advice is the same, and
    // the more serious notice covers it.
    if (!tools->ffprobe.path) {
      out.push_back(
          {"ffprobe was not found, so no file can be read and every title will show "
           "an error. Reinstall Vorelan Server: ffmpeg comes with it.",
           NoticeKind::Error});
    } else if (!tools->ffmpeg.path) {
      out.push_back(
          {"ffmpeg was not found: converting and thumbnails are unavailable. "
           "Reinstall Vorelan Server: ffmpeg comes with it.",
           NoticeKind::Warning});
    }
  }
  return out;
}

// Each panel gets one mark. Within a case the more serious tests come first, because the first hit
// returns.
std::optional<Tone> AppModel::attention(Panel panel) const {
  switch (panel) {
    case Panel::Library:
    case Panel::Screens:
    case Panel::Enhancement:
      return std::nullopt;
    case Panel::Sources: {
      const bool folder_problem = std::any_of(server.folders.begin(), server.folders.end(),
                                              [](const auto& f) { return f.problem.has_value(); });
      // Only a linked source can be a problem. One that was never linked leaves the panel
      // unmarked, even though it has no reachable server.
      const bool plex_problem = plex && plex->linked && (!plex->server || !plex->server_reachable);
      const bool jellyfin_problem =
          jellyfin && jellyfin->linked &&
          (!jellyfin->linked_server || !jellyfin->linked_server->reachable);
      if (folder_problem || plex_problem || jellyfin_problem) return Tone::Warning;
      // A code waiting to be entered asks for the user's action, but it ranks below a source that
      // cannot be reached.
      if ((plex && plex->link_code) || (jellyfin && jellyfin->quick_connect_code)) {
        return Tone::Info;
      }
      return std::nullopt;
    }
    case Panel::Network:
      if (!server.listener_problems.empty()) return Tone::Warning;
      // Without a firewall result there is nothing to judge, so the panel stays unmarked. Either
      // verdict, for the server or for mdns, is enough for a warning.
      if (firewall && (is_problem(firewall->server) || is_problem(firewall->mdns))) {
        return Tone::Warning;
      }
      return std::nullopt;
    case Panel::Settings:
      return settings.has_unsaved_edits() ? std::optional(Tone::Info) : std::nullopt;
    case Panel::Diagnostics: {
      // Missing tools and failed checks come before failed jobs, so the panel shows an error even
      // when there are job failures too.
      if (tools && (!tools->ffprobe.path || !tools->ffmpeg.path)) return Tone::Error;
      if (self_test && std::any_of(self_test->checks.begin(), self_test->checks.end(),
                                   [](const selftest::Check& c) {
                                     return c.outcome == selftest::CheckOutcome::Fail;
                                   })) {
        return Tone::Error;
      }
      if (!jobs.failures.empty()) return Tone::Warning;
      return std::nullopt;
    }
  }
  // The cases above all return, so this serves a value that none of them lists.
  return std::nullopt;
}

}  // namespace keel::gui::model
