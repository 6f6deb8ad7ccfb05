#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::vector<UiCommand> enhancement_page(Ui& ui, model::AppModel& model) {
  (void)model;
  page_title(ui, "Enhancement");
  return {};
}

}  // namespace keel::gui::panels
