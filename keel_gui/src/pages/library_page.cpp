#include <imgui.h>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr float kFilterWidth = 180.0f;

std::uint32_t hidden_short_clips(const model::LibraryView& view) {
  if (view.show_short_clips) return 0;
  std::uint32_t n = 0;
  for (const auto& row : view.rows()) n += row.short_clip ? 1u : 0u;
  return n;
}

}  // namespace

void library_header(Ui& ui, std::vector<UiCommand>& commands, std::string& filter) {
  page_title(ui, "Library");
  // Right to left: "Rescan" at the right end, the filter field left of it.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float rescan = button_width("Rescan");
  ImGui::SameLine();
  const float title_bottom = ui.item_max().y;
  align_right(ui, kFilterWidth + spacing + rescan);
  // Vertically centred on the heading.
  const float row_height = ImGui::GetFrameHeight();
  const float top = ImGui::GetCursorScreenPos().y;
  const float centred = top + ((title_bottom - top) - row_height) / 2.0f;
  if (centred > top) ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, centred});
  ui.text_field("library-filter", filter, "Filter titles", kFilterWidth);
  ImGui::SameLine();
  if (ui.button("Rescan")) commands.emplace_back(cmd::Rescan{});
}

void short_clip_row(Ui& ui, model::LibraryView& view) {
  const std::uint32_t hidden = hidden_short_clips(view);
  const std::string caption = hidden == 0
                                  ? std::string("Show short clips")
                                  : "Show short clips (" + std::to_string(hidden) + " hidden)";
  ui.checkbox(caption + "##short-clips", view.show_short_clips);
  ui.hover_text("Short clips such as promos are hidden, like on the headset");
  ImGui::SameLine();
  ui.label(std::to_string(view.summary.items) + " titles, " + std::to_string(view.summary.parts) +
           " parts");
}

std::vector<UiCommand> library_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  auto& view = model.library;
  library_header(ui, commands, view.filter);
  short_clip_row(ui, view);
  if (view.rows().empty()) {
    empty_state(ui, "No titles yet",
                "Add a folder in the Folders panel. New files show up here when they have "
                "finished copying.");
    ui.space(8.0f);
    const float width = button_width("Go to Folders");
    const float avail = ui.avail_width();
    if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2.0f);
    if (ui.button("Go to Folders")) commands.emplace_back(cmd::ShowPanel{Panel::Sources});
    return commands;
  }
  if (view.display_rows().empty()) {
    empty_state(ui, "No title matches", "Change the filter, or show the short clips.");
  }
  return commands;
}

}  // namespace keel::gui::panels
