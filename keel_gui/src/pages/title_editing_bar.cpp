/*
 * Draws the two halves of the editing bar: the action buttons, laid out from the right edge, and
 * the title with its state pill in the room left over. The buttons change the shared edit state or
 * raise flags for the caller; only "Apply" queues a command. The returned x tells the caller where
 * the heading must stop.
 */
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>

#include "keel/gui/model/commands.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr float kGap = 8.0f;

// Tests whether a choice is set, not its value: swap_eyes set to false still counts as a choice.
bool has_format_choice(const core::dto::Overrides& o) {
  return o.layout || o.projection || o.swap_eyes || o.fov_deg;
}

}  // namespace

float title_bar_actions(Ui& ui, bool& close_request, bool& delete_confirm,
                        model::OverrideEdit& edit, const core::library::TitleSeen& seen,
                        std::vector<UiCommand>& commands) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float right = start.x + ui.avail_width();
  // Laid out from the right edge: each widget ends where the previous one began.
  auto place = [&](std::string_view caption) {
    right -= button_width(caption);
    ImGui::SetCursorScreenPos({right, start.y});
  };

  place("Close");
  if (ui.button("Close")) close_request = true;
  // With the right edge at 1000 and a "Close" 60 wide, that button spans 940 to 1000, and a
  // spacing of 8 makes the next one end at 932.
  right -= spacing;

  place("Delete from disk...");
  if (ui.button("Delete from disk...", !delete_confirm)) delete_confirm = true;
  ui.hover_text("Delete the video files of this title from this Mac");
  right -= spacing + kGap;

  place("Automatic format");
  if (ui.button("Automatic format", has_format_choice(edit.edited))) {
    // Waits for "Apply" like any other choice; the custom title stays.
    edit.edited.layout.reset();
    edit.edited.projection.reset();
    edit.edited.swap_eyes.reset();
    edit.edited.fov_deg.reset();
  }
  ui.hover_text("Forget the layout, projection and eye choices");
  right -= spacing;

  // Read after "Automatic format", so a reset made in this frame already enables both buttons
  // below.
  const bool dirty = edit.is_dirty();
  place("Undo changes");
  if (ui.button("Undo changes", dirty)) edit.revert();
  right -= spacing;

  place("Apply");
  if (enabled_button(ui, dirty, "Apply")) {
    commands.push_back(model::to_command(edit.save_action(), seen));
  }
  return right;
}

void title_heading(Ui& ui, std::string_view title, std::string_view state, model::Tone tone,
                   float width) {
  TextStyle small;
  small.role = TextStyle::Role::Small;
  const float pill_width = ui.text_size(state, small).x + 16.0f;
  // A width of 400, a state text 60 wide and a spacing of 8 leave 400 - 76 - 8 = 316 for the
  // title.
  const float room = std::max(width - pill_width - ImGui::GetStyle().ItemSpacing.x, 0.0f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The group makes the title one item, whose height is read below to centre the pill.
  ImGui::BeginGroup();
  ui.push_right_edge(start.x + room);
  detail_title_label(ui, title, room);
  ui.pop_right_edge();
  ImGui::EndGroup();
  const float title_height = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  // The pill centred on the title line.
  const float pill_height = ui.text_size(state, small).y + 4.0f;
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x,
                             start.y + std::max(0.0f, (title_height - pill_height) / 2.0f)});
  pill(ui, state, tone, FLT_MAX);
}

void title_bar_heading(Ui& ui, const model::LibraryRow& row, float width) {
  title_heading(ui, row.title, row.state_text, row.state_tone, width);
}

}  // namespace keel::gui::panels
