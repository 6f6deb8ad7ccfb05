#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::vector<UiCommand> plex_page(Ui& ui, model::AppModel& model) {
  (void)model;
  section_title(ui, "Plex");
  return {};
}

}  // namespace keel::gui::panels
