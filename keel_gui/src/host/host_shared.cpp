/*
 * Holds what the host and the window exchange, in separate slots that each have their own mutex.
 * Getters return copies, so no caller works on shared data under a lock. The backend state leaves
 * Starting once, through set_running or set_failed, and whichever comes first wins.
 */
#include "keel/gui/host/host_shared.hpp"

namespace keel::gui {

HostShared::HostShared(core::AppPaths paths, std::shared_ptr<const core::Settings> initial_settings,
                       std::function<void()> repaint)
    : paths_(std::move(paths)),
      initial_settings_(std::move(initial_settings)),
      repaint_(std::move(repaint)) {
  last_status_.state = server::ServerState{server::ServerState::Kind::Starting, {}};
}

BackendState HostShared::state() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

// The returned pointer keeps the core alive after the lock is released; it is null in the other
// states.
std::shared_ptr<HostCore> HostShared::running() const {
  std::shared_lock lock(state_mu_);
  return state_.kind == BackendState::Kind::Running ? state_.core : nullptr;
}

void HostShared::set_running(std::shared_ptr<HostCore> core) {
  {
    std::unique_lock lock(state_mu_);
    // A late result is dropped without a repaint, so Failed cannot turn into Running.
    if (state_.kind != BackendState::Kind::Starting) return;
    state_ = BackendState{BackendState::Kind::Running, std::move(core), {}};
  }
  // Called after the lock is released, so a repaint callback that reads state() does not deadlock.
  wake();
}

void HostShared::set_failed(std::string text) {
  {
    std::unique_lock lock(state_mu_);
    if (state_.kind != BackendState::Kind::Starting) return;
    state_ = BackendState{BackendState::Kind::Failed, nullptr, std::move(text)};
  }
  wake();
}

// Keeps the first reason; later ones are ignored.
void HostShared::set_shutdown_failure(std::string why) {
  std::lock_guard lock(shutdown_mu_);
  if (!shutdown_failure_) shutdown_failure_ = std::move(why);
}

std::optional<std::string> HostShared::shutdown_failure() const {
  std::lock_guard lock(shutdown_mu_);
  return shutdown_failure_;
}

void HostShared::set_last_status(server::ServerStatus status) {
  std::lock_guard lock(status_mu_);
  last_status_ = std::move(status);
}

server::ServerStatus HostShared::last_status() const {
  std::lock_guard lock(status_mu_);
  return last_status_;
}

void HostShared::set_sources(SourcesRecord record) {
  std::lock_guard lock(sources_mu_);
  sources_ = std::move(record);
}

SourcesRecord HostShared::sources() const {
  std::lock_guard lock(sources_mu_);
  return sources_;
}

void HostShared::set_found_jellyfin(std::vector<FoundServer> rows) {
  std::lock_guard lock(found_mu_);
  found_ = std::move(rows);
}

std::vector<FoundServer> HostShared::found_jellyfin() const {
  std::lock_guard lock(found_mu_);
  return found_;
}

void HostShared::hand_over(Handover record) {
  std::lock_guard lock(handover_mu_);
  handover_.push_back(std::move(record));
}

// Empties the list in one step under the lock, so each record reaches one taker, in the order
// handed over.
std::vector<Handover> HostShared::take_handover() {
  std::lock_guard lock(handover_mu_);
  return std::exchange(handover_, {});
}

// Does nothing without a callback or while the window is not visible.
void HostShared::wake() const {
  if (repaint_ && window_visible()) repaint_();
}

}  // namespace keel::gui
