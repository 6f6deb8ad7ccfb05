#include "keel/gui/model/commands.hpp"

#include <utility>

namespace keel::gui::model {

UiCommand to_command(OverridesChange change) {
  return cmd::SetOverrides{std::move(change.id),
                           std::make_unique<core::dto::Overrides>(std::move(change.overrides))};
}

UiCommand save_settings(std::unique_ptr<core::Settings> settings) {
  return cmd::SaveSettings{std::move(settings)};
}

UiCommand save_settings(core::Settings settings) {
  return save_settings(std::make_unique<core::Settings>(std::move(settings)));
}

}  // namespace keel::gui::model
