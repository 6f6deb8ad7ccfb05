#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::vector<UiCommand> screens::show(Ui& ui, model::AppModel& model) {
  (void)model;
  page_title(ui, "Screens");
  return {};
}

}  // namespace keel::gui::panels
