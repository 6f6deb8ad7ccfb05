#pragma once

#include <memory>

#include "keel/core/settings/settings.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/library_row.hpp"
#include "keel/gui/model/override_edit.hpp"

/// The view model's edits as the window's commands.
namespace keel::gui::model {

/// What the user sees of `row` in rows of library revision `revision`, for the host's check
/// that a confirmed change still concerns the same files.
core::library::TitleSeen title_seen(const LibraryRow& row, std::uint64_t revision);
/// `SetOverrides` for the title editor's save or split, checked against `seen`.
UiCommand to_command(OverridesChange change, core::library::TitleSeen seen);
/// `DeleteTitle` for `row`, checked against what the user sees of it.
UiCommand delete_title(const LibraryRow& row, std::uint64_t revision);
/// `SaveSettings` with a record to apply (a Save request's, or what
/// `SettingsDraft::confirm` gave).
UiCommand save_settings(std::unique_ptr<core::Settings> settings);
UiCommand save_settings(core::Settings settings);

}  // namespace keel::gui::model
