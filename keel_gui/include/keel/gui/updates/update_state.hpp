#pragma once

#include <string>

namespace keel::gui::updates {

/// The phases an update engine reports, in the order the window lists them.
enum class UpdatePhase {
  Unavailable,  ///< this copy cannot update itself; `text` is the reason shown to the user
  Idle,         ///< nothing pending; `up_to_date` once a check ended without an update
  Checking,     ///< a check is running
  Available,    ///< found, waiting for the user (automatic downloading is off); `text`: version
  Downloading,  ///< found and downloading; `text`: version
  Ready,        ///< downloaded and installable now; `text`: version
  Installing,   ///< installation and relaunch have started; `text`: version
  Failed,       ///< the last cycle failed; `text`: the updater's description
};

/// The updater's state as the window shows it. `text` is the reason, the version (empty when
/// the update has none) or the failure message, as the phase says; empty otherwise.
struct UpdateState {
  UpdatePhase phase = UpdatePhase::Idle;
  std::string text;
  bool up_to_date = false;

  static UpdateState unavailable(std::string reason) {
    return {UpdatePhase::Unavailable, std::move(reason), false};
  }
  static UpdateState idle(bool up_to_date) { return {UpdatePhase::Idle, {}, up_to_date}; }
  static UpdateState checking() { return {UpdatePhase::Checking, {}, false}; }
  static UpdateState available(std::string v) { return {UpdatePhase::Available, std::move(v)}; }
  static UpdateState downloading(std::string v) { return {UpdatePhase::Downloading, std::move(v)}; }
  static UpdateState ready(std::string v) { return {UpdatePhase::Ready, std::move(v)}; }
  static UpdateState installing(std::string v) { return {UpdatePhase::Installing, std::move(v)}; }
  static UpdateState failed(std::string m) { return {UpdatePhase::Failed, std::move(m)}; }

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

}  // namespace keel::gui::updates
