#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::vector<UiCommand> jellyfin_page(Ui& ui, model::AppModel& model) {
  (void)model;
  section_title(ui, "Jellyfin");
  return {};
}

}  // namespace keel::gui::panels
