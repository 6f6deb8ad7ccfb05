#pragma once

#include <memory>

#include "keel/core/settings/settings.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/override_edit.hpp"

/// The view model's edits as the window's commands.
namespace keel::gui::model {

/// `SetOverrides` for the title editor's save or split.
UiCommand to_command(OverridesChange change);
/// `SaveSettings` with a record to apply (a Save request's, or what
/// `SettingsDraft::confirm` gave).
UiCommand save_settings(std::unique_ptr<core::Settings> settings);
UiCommand save_settings(core::Settings settings);

}  // namespace keel::gui::model
