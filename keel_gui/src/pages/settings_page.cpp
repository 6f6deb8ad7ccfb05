/*
 * Puts the settings page together: the title and save row stay fixed on top, and the cards scroll
 * beneath them. Both work on the same draft, and their commands go into one list that is returned
 * to the caller. The save row is drawn first, so an edit made in a card enables its buttons on the
 * next frame.
 */
#include <imgui.h>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

void settings_cards(Ui& ui, model::AppModel& model, core::Settings& edited,
                    std::vector<UiCommand>& commands) {
  // The status follows what is saved; the switch below it edits the draft.
  const bool saved_auto_update = model.settings.saved.app.auto_update;
  // The frame lives as long as the call, so it closes around the body before the next gap is
  // added.
  auto card = [&](auto&& body) {
    Framed frame(ui, card_frame(ui.dark()));
    body();
  };
  card([&] { this_app_section(ui, edited.app, model.tray_present); });
  ui.space(8.0f);
  card([&] {
    updates_section(ui, model.update, saved_auto_update, edited.app.auto_update, commands);
  });
  ui.space(8.0f);
  card([&] { network_section(ui, edited.network); });
  ui.space(8.0f);
  card([&] { library_section(ui, edited.library, commands); });
  ui.space(8.0f);
  card([&] { background_work_section(ui, edited.jobs, edited.serving); });
}

std::vector<UiCommand> settings_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  settings_save_notes(ui, "Settings", model.settings, model.library.summary.items, commands);
  ui.space(6.0f);
  if (ImGui::BeginChild("settings-scroll")) {
    settings_cards(ui, model, model.settings.edited, commands);
  }
  ImGui::EndChild();
  return commands;
}

}  // namespace keel::gui::panels
