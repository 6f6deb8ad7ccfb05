/*
 * Keeps a bounded list of notices and one settings error, each under its own mutex.
 */
#include "keel/gui/host/notices.hpp"

namespace keel::gui {

// Only a repeat of the newest notice is dropped, so A, B, A stays three entries. At kCapacity the
// oldest one makes room.
void Notices::push(Notice notice) {
  std::lock_guard lock(list_mu_);
  if (!list_.empty() && list_.back() == notice) return;
  if (list_.size() >= kCapacity) list_.erase(list_.begin());
  list_.push_back(std::move(notice));
}

void Notices::set_settings_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mu_);
  settings_error_ = std::move(text);
}

std::vector<Notice> Notices::list() const {
  std::lock_guard lock(list_mu_);
  return list_;
}

std::optional<std::string> Notices::settings_error() const {
  std::lock_guard lock(error_mu_);
  return settings_error_;
}

void Notices::dismiss() {
  {
    std::lock_guard lock(list_mu_);
    list_.clear();
  }
  set_settings_error(std::nullopt);
}

}  // namespace keel::gui
