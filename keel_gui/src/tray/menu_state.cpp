/*
 * Turns tray menu clicks into actions, and works out which tooltip or update-item change the menu
 * needs when the state changes.
 */
#include "keel/gui/tray/tray.hpp"

namespace keel::gui::tray {

std::optional<TrayAction> action_for(std::string_view id, bool checked) {
  if (id == kShowWindowItem) return TrayAction::ShowWindow;
  if (id == kPauseItem) return checked ? TrayAction::SetPausedOn : TrayAction::SetPausedOff;
  if (id == kQuitItem) return TrayAction::Quit;
  if (id == kUpdateItem) return TrayAction::RestartToUpdate;
  return std::nullopt;
}

// Returns a tooltip only when the value flips, so repeated calls cause no redraw.
std::optional<std::string_view> MenuState::set_paused(bool paused) {
  if (paused == paused_) return std::nullopt;
  paused_ = paused;
  return paused ? kPausedTooltip : kTooltip;
}

UpdateItemChange MenuState::set_update(const std::optional<std::string>& version) {
  if (version == update_) return {};
  // Read before update_ is overwritten: none to "1.2" gives Append, "1.2" to "1.3" gives Rename.
  const bool shown = update_.has_value();
  update_ = version;
  if (!version) return {UpdateItemChange::Kind::Remove, {}};
  return {shown ? UpdateItemChange::Kind::Rename : UpdateItemChange::Kind::Append,
          "Restart to install " + *version};
}

}  // namespace keel::gui::tray
