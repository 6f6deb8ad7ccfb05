#include <imgui.h>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

void add_folder_button(Ui& ui, std::vector<UiCommand>& commands) {
  if (ui.button("Add folder\xE2\x80\xA6")) commands.emplace_back(cmd::PickFolder{});
}

std::vector<UiCommand> folders::show(Ui& ui, model::AppModel& model) {
  (void)model;
  std::vector<UiCommand> commands;
  section_title(ui, "Folders");
  ImGui::SameLine();
  align_right(ui, button_width("Add folder\xE2\x80\xA6"));
  add_folder_button(ui, commands);
  return commands;
}

}  // namespace keel::gui::panels
