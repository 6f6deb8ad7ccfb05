#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::vector<UiCommand> diagnostics_page(Ui& ui, model::AppModel& model) {
  (void)model;
  page_title(ui, "Diagnostics");
  return {};
}

}  // namespace keel::gui::panels
