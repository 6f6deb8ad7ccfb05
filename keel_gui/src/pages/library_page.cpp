#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr float kFilterWidth = 180.0f;
constexpr float kDetailsHeight = 236.0f;
constexpr float kDetailsMinHeight = 120.0f;
// The strip along the panel's top edge that resizes it.
constexpr float kGripHeight = 6.0f;
// The title table's least height once it scrolls.
constexpr float kTableLeastHeight = 200.0f;

bool has_details(const model::LibraryView& view) {
  if (!view.selected || !view.edit) return false;
  const auto& rows = view.rows();
  return std::any_of(rows.begin(), rows.end(),
                     [&](const model::LibraryRow& r) { return r.id == *view.selected; });
}

// What the toolkit keeps of the details panel: its height, the title whose content it last
// grew for, and whether the user has set the height by dragging.
struct DetailsState {
  ImGuiID height = ImGui::GetID("library-details##height");
  ImGuiID fitted = ImGui::GetID("library-details##fitted");
  ImGuiID dragged = ImGui::GetID("library-details##dragged");
};

// A closed panel opens again at the default height.
void forget_details_fit() {
  const DetailsState ids;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  storage->SetInt(ids.fitted, 0);
  if (!storage->GetBool(ids.dragged)) storage->SetFloat(ids.height, kDetailsHeight);
}

// The details panel docked at the bottom of what is left of the page: its height is kept by
// the toolkit under "library-details" and changed by dragging the strip along its top edge.
// Until the user drags, the panel grows to show the whole of a title's details (its split and
// join buttons are at their end) when it opens and when another title is selected, as far as
// the table keeps its least height; it never grows or shrinks while one title's details change
// (the delete question, a choice row), so the controls under the pointer stay put.
void details_panel(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands,
                   float bottom) {
  const DetailsState ids;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float room = std::max(bottom - ImGui::GetCursorScreenPos().y, kDetailsMinHeight);
  float height = std::clamp(storage->GetFloat(ids.height, kDetailsHeight), kDetailsMinHeight,
                            std::max(room, kDetailsMinHeight));
  const float left = ImGui::GetCursorScreenPos().x;
  const float width = ui.avail_width();
  // Taken before drawing: "Close" clears the selection inside. Never 0, which means none.
  const std::string_view id = view.selected->view();
  const int title = static_cast<int>(ImHashStr(id.data(), id.size()) | 1u);

  ImGui::SetCursorScreenPos({left, bottom - height - kGripHeight});
  ImGui::InvisibleButton("library-details##grip", {width, kGripHeight});
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0.0f) {
    height = std::clamp(height - ImGui::GetIO().MouseDelta.y, kDetailsMinHeight,
                        std::max(room, kDetailsMinHeight));
    storage->SetBool(ids.dragged, true);
  }
  storage->SetFloat(ids.height, height);

  const FrameStyle frame = card_frame(ui.dark());
  ImGui::PushStyleColor(ImGuiCol_ChildBg, packed(frame.fill));
  ImGui::PushStyleColor(ImGuiCol_Border, packed(frame.stroke));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, frame.radius);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, frame.stroke_width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {frame.margin_x, frame.margin_y});
  ImGui::SetCursorScreenPos({left, bottom - height});
  const bool open =
      ImGui::BeginChild("library-details", {width, height}, true,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  const float needed = open ? library_details_fit(ui, view, commands) : 0.0f;
  ImGui::EndChild();

  // From the next frame on; the table below the panel's top keeps its least height.
  if (needed > 0.0f && !storage->GetBool(ids.dragged) && storage->GetInt(ids.fitted) != title) {
    const float most = room - kTableLeastHeight - kGripHeight - ImGui::GetStyle().ItemSpacing.y;
    storage->SetFloat(ids.height, std::max(height, std::min(needed, most)));
    storage->SetInt(ids.fitted, title);
  }
}

// "Go to Folders", centred: the folders section is on the Sources page.
void open_folders_button(Ui& ui, std::vector<UiCommand>& commands) {
  const float width = button_width("Go to Folders");
  const float avail = ui.avail_width();
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2.0f);
  if (ui.button("Go to Folders")) commands.emplace_back(cmd::ShowPanel{Panel::Sources});
}

}  // namespace

void library_toolbar(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands) {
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
  ui.text_field("library-filter", view.filter, "Filter titles", kFilterWidth);
  ImGui::SameLine();
  if (ui.button("Rescan")) commands.emplace_back(cmd::Rescan{});
}

void short_clips_line(Ui& ui, model::LibraryView& view) {
  const std::uint32_t hidden = view.show_short_clips ? 0 : view.short_clips();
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
  library_toolbar(ui, view, commands);
  short_clips_line(ui, view);
  ui.space(4.0f);
  if (view.rows().empty()) {
    empty_state(ui, "No titles yet",
                "Add a folder in the Folders panel. New files show up here when they have "
                "finished copying.");
    ui.space(10.0f);
    open_folders_button(ui, commands);
    return commands;
  }

  // The panel takes its height first; the table gets what is left above it.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float bottom = start.y + ImGui::GetContentRegionAvail().y;
  float table_bottom = bottom;
  if (has_details(view)) {
    details_panel(ui, view, commands, bottom);
    table_bottom = ImGui::GetItemRectMin().y - kGripHeight - ImGui::GetStyle().ItemSpacing.y;
    ImGui::SetCursorScreenPos(start);
  } else {
    forget_details_fit();
  }

  const auto& lines = view.frame_lines();
  if (lines.empty()) {
    empty_state(ui, "No title matches", "Change the filter, or show the short clips.");
    return commands;
  }
  const float width = ui.avail_width();
  library::TableClicks clicks;
  if (ImGui::BeginChild("library-table-area", {width, std::max(table_bottom - start.y, 1.0f)},
                        false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    clicks = library::title_table(ui, lines, view.rows(), view.selected, view.expanded);
  }
  ImGui::EndChild();
  if (clicks.toggled) {
    if (view.expanded.erase(*clicks.toggled) == 0) view.expanded.insert(*clicks.toggled);
  }
  if (clicks.clicked) view.select(*clicks.clicked);
  return commands;
}

}  // namespace keel::gui::panels
