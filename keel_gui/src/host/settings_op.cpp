/*
 * Works out what a requested settings change means and carries such requests from a sender to a
 * coroutine that receives them. SettingsOp::resolve applies one request to given settings and
 * answers with new settings, NoChange or Refused; it stores nothing itself. The channel is a
 * locked queue with a counter beside it: send queues the request and then publishes the new count,
 * which wakes a waiting receiver.
 */
#include "keel/gui/host/settings_op.hpp"

#include <algorithm>

namespace keel::gui {

namespace {

struct Resolve {
  const core::Settings& current;

  SettingsOp::Outcome operator()(const SettingsOp::Replace& op) const {
    // A Replace without settings starts from the current ones and so yields them unchanged.
    core::Settings next = op.settings ? *op.settings : current;
    // The folder list changes only through the folder operations.
    next.folders = current.folders;
    return next;
  }
  SettingsOp::Outcome operator()(const SettingsOp::AddFolder& op) const {
    // Folders are compared by folder_key, not by path text, here and in the two operations below.
    const auto key = core::folder_key(op.path);
    const bool listed = std::any_of(current.folders.begin(), current.folders.end(),
                                    [&](const auto& f) { return core::folder_key(f.path) == key; });
    if (listed) {
      return SettingsOp::Refused{core::folder_path_text(op.path) + " is already in the list."};
    }
    core::Settings next = current;
    next.folders.push_back(core::LibraryFolder{op.path, true});
    return next;
  }
  SettingsOp::Outcome operator()(const SettingsOp::RemoveFolder& op) const {
    const auto key = core::folder_key(op.path);
    core::Settings next = current;
    const auto removed =
        std::erase_if(next.folders, [&](const auto& f) { return core::folder_key(f.path) == key; });
    if (removed == 0) return SettingsOp::NoChange{};
    return next;
  }
  SettingsOp::Outcome operator()(const SettingsOp::SetFolderEnabled& op) const {
    const auto key = core::folder_key(op.path);
    core::Settings next = current;
    auto it = std::find_if(next.folders.begin(), next.folders.end(),
                           [&](const auto& f) { return core::folder_key(f.path) == key; });
    // An unlisted folder and a flag that already has the wanted value both count as no change.
    if (it == next.folders.end() || it->enabled == op.enabled) return SettingsOp::NoChange{};
    it->enabled = op.enabled;
    return next;
  }
  SettingsOp::Outcome operator()(const SettingsOp::EnableRemoteAccess&) const {
    if (current.network.remote_access) return SettingsOp::NoChange{};
    core::Settings next = current;
    next.network.remote_access = true;
    return next;
  }
};

}  // namespace

SettingsOp::Outcome SettingsOp::resolve(const SettingsOp& op, const core::Settings& current) {
  return std::visit(Resolve{current}, op.value);
}

bool SettingsSender::send(SettingsOp op) {
  if (!state_) return false;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->ops.push_back(std::move(op));
    n = ++state_->sent;
  }
  state_->wake.send(n);
  return true;
}

// Requests already queued stay there for the receiver. Dropping state_ makes a second close
// harmless and a later send return false.
void SettingsSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->wake.close();
  state_.reset();
}

// The parameter has been moved from by the time wake_ is set up, so wake_ subscribes through the
// member; state_ must be declared before it.
SettingsReceiver::SettingsReceiver(std::shared_ptr<detail::SettingsQueueState> state)
    : state_(std::move(state)), wake_(state_->wake.subscribe()) {}

boost::asio::awaitable<std::optional<SettingsOp>> SettingsReceiver::recv() {
  for (;;) {
    {
      // The lock ends with this block, so it is not held while the coroutine is suspended.
      std::lock_guard lock(state_->mu);
      if (!state_->ops.empty()) {
        SettingsOp op = std::move(state_->ops.front());
        state_->ops.pop_front();
        co_return op;
      }
      // Looked at only once the queue is empty, so requests sent before the close are still
      // delivered.
      if (state_->closed) co_return std::nullopt;
    }
    // A send after the check above has already moved the value past this receiver's mark.
    co_await wake_.changed();
  }
}

std::pair<SettingsSender, SettingsReceiver> make_settings_channel() {
  auto state = std::make_shared<detail::SettingsQueueState>();
  return {SettingsSender(state), SettingsReceiver(state)};
}

}  // namespace keel::gui
