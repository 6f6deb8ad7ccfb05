/*
 * Holds the state of the settings form: edited is the working copy, saved the settings last passed
 * to backend_settings. request_save validates, compares the two and either returns a copy to save
 * or parks the question in pending_confirmation, which confirm or cancel_confirmation ends.
 */
#include "keel/gui/model/settings_draft.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace keel::gui::model {

namespace effects = core::settings::effects;

bool SettingsDraft::validate() {
  auto valid = edited.validate();
  if (!valid) {
    error = valid.error().text();
    return false;
  }
  error.reset();
  return true;
}

SaveRequest SettingsDraft::request_save(std::uint32_t titles) {
  if (!validate()) return {SaveRequest::Kind::Invalid, nullptr};
  const effects::Effects change = effects::diff(saved, edited);
  // With no titles there is nothing to rename, so the question is skipped.
  if (titles != 0 && change.title_rules_changed) {
    pending_confirmation = PendingConfirmation{titles, change};
    return {SaveRequest::Kind::NeedsConfirmation, nullptr};
  }
  // Noted now, while the old port is still in saved; port_note_text stays silent until saved has
  // the new one.
  port_note = PortNote{change.port_changed, edited.network.port};
  return {SaveRequest::Kind::Save, std::make_unique<core::Settings>(edited)};
}

std::optional<core::Settings> SettingsDraft::confirm() {
  if (!pending_confirmation) return std::nullopt;
  // Read before the reset below destroys the stored effects.
  port_note = PortNote{pending_confirmation->effects.port_changed, edited.network.port};
  pending_confirmation.reset();
  return edited;
}

void SettingsDraft::cancel_confirmation() { pending_confirmation.reset(); }

namespace {

bool same_tool(const std::optional<std::filesystem::path>& a,
               const std::optional<std::filesystem::path>& b) {
  // With a path missing on either side, they match only when both are missing.
  if (!a || !b) return a.has_value() == b.has_value();
  return effects::same_path(*a, *b);
}

}  // namespace

bool SettingsDraft::has_unsaved_edits() const {
  if (!same_tool(edited.tools.ffmpeg_path, saved.tools.ffmpeg_path) ||
      !same_tool(edited.tools.ffprobe_path, saved.tools.ffprobe_path)) {
    return true;
  }
  // The tools are equal as paths; the rest compares member by member.
  core::Settings rest = edited;
  // Copied over so that two spellings of the same tool path do not count as an edit.
  rest.tools = saved.tools;
  return rest != saved;
}

void SettingsDraft::backend_settings(const core::Settings& settings) {
  if (settings == saved) return;
  // Must be asked before saved is replaced, or the backend's own change would look like an edit by
  // the user.
  const bool unsaved = has_unsaved_edits();
  saved = settings;
  if (unsaved) {
    // Only the folders are taken over; a port typed but not yet saved, for example, stays in the
    // form.
    edited.folders = settings.folders;
  } else {
    edited = settings;
  }
}

std::optional<std::string> SettingsDraft::confirmation_text() const {
  if (!pending_confirmation) return std::nullopt;
  const std::uint32_t n = pending_confirmation->titles;
  return fmt::format(
      "This changes how file names turn into titles, so up to {} title{} get another name. "
      "Choices you made for a title (layout, eye swap, custom title) follow it where the files "
      "are the same; resume positions of renamed titles are forgotten, and a headset that is "
      "showing one of them sees it disappear and reappear.",
      n, n == 1 ? "" : "s");
}

std::optional<std::string> SettingsDraft::port_note_text() const {
  if (!port_note.port_changed || saved.network.port != port_note.port) return std::nullopt;
  return fmt::format(
      "The port is now {0}. Headsets that stored this PC's old address must be added again "
      "(Bonjour finds the PC by itself), and the Windows Firewall rules made for the old port do "
      "not cover {0}: see Diagnostics.",
      port_note.port);
}

}  // namespace keel::gui::model
