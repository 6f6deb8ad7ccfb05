/*
 * Stands in for a working backend: each snapshot pairs an empty library and default settings with
 * a failed server, and dismissing notices hides the error notice but leaves that server state as
 * it was.
 */
#include "keel/gui/backend/backend.hpp"

namespace keel::gui {

BackendSnapshot OfflineBackend::snapshot() {
  BackendSnapshot out;
  out.library = core::library::LibrarySnapshot::empty_at(0, 0);
  out.settings = std::make_shared<const core::Settings>();
  out.log = std::make_shared<const std::vector<std::string>>();
  out.server.state = server::ServerState::failed(message_);
  if (!dismissed_) out.notices.push_back({message_, NoticeKind::Error});
  return out;
}

void OfflineBackend::dispatch(UiCommand command) {
  if (command.get_if<cmd::DismissNotices>()) dismissed_ = true;
}

bool force_packaged(const core::EnvironmentSource& env) {
  return env.var("VORELAN_FORCE_PACKAGED") == std::optional<std::string>("1");
}

}  // namespace keel::gui
