#include "keel/gui/backend/backend.hpp"

#include "keel/gui/logging/log_tail.hpp"

namespace keel::gui {

BackendSnapshot OfflineBackend::snapshot() {
  BackendSnapshot out;
  out.library = core::library::LibrarySnapshot::empty_at(0, 0);
  out.settings = std::make_shared<const core::Settings>();
  out.log = log_tail();
  out.server.state = server::ServerState::failed(message_);
  if (!dismissed_) out.notices.push_back({message_, NoticeKind::Error});
  return out;
}

void OfflineBackend::dispatch(UiCommand command) {
  if (command.get_if<cmd::DismissNotices>()) dismissed_ = true;
}

std::shared_ptr<const std::vector<std::string>> log_tail() {
  const logging::LogTail* tail = logging::LogTail::global_if_created();
  return std::make_shared<const std::vector<std::string>>(tail ? tail->last(200)
                                                               : std::vector<std::string>{});
}

bool force_packaged(const core::EnvironmentSource& env) {
  return env.var("VORELAN_FORCE_PACKAGED") == std::optional<std::string>("1");
}

}  // namespace keel::gui
