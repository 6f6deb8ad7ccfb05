/*
 * Draws the notices with the current page below them, and collects the commands of both in the
 * caller's vector, those of the notices first. show maps the panel value to the function that
 * draws it.
 */
#include <iterator>

#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/pages/pages.hpp"

namespace keel::gui::panels {

void page_area(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands) {
  notices(ui, model, commands);
  auto page = show(model.page, ui, model);
  commands.insert(commands.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
}

// Diagnostics leaves the switch for the final return, so a panel value without a case of its own
// ends up on the diagnostics page as well.
std::vector<UiCommand> show(Panel panel, Ui& ui, model::AppModel& model) {
  switch (panel) {
    case Panel::Library:
      return library_page(ui, model);
    case Panel::Sources:
      return sources_page(ui, model);
    case Panel::Screens:
      return screens::show(ui, model);
    case Panel::Enhancement:
      return enhancement_page(ui, model);
    case Panel::Network:
      return network_page(ui, model);
    case Panel::Settings:
      return settings_page(ui, model);
    case Panel::Diagnostics:
      break;
  }
  return diagnostics_page(ui, model);
}

}  // namespace keel::gui::panels
