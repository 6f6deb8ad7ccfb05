/*
 * Draws the details of the selected library title: an editing bar, the delete question when it is
 * open, and a scrolling strip with the format grid on the left and a summary on the right.
 * library_details_fit finds the row, takes the edit state from the view and hands both down to the
 * sections. Split, join, save and delete requests are only appended to `commands`, built from the
 * edit or the row together with the revision on screen. The row is held by pointer while drawing,
 * so the selection is changed last.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "keel/gui/format/format.hpp"
#include "keel/gui/model/commands.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

const ImVec2 kOverviewThumb{192.0f, 108.0f};

// Searches by the id's text. The pointer leads into the view's rows and holds only while they stay
// unchanged; null means that the id has no row.
const model::LibraryRow* find_row(const model::LibraryView& view, const core::dto::ItemId& id) {
  for (const auto& row : view.rows()) {
    if (row.id.text() == id.text()) return &row;
  }
  return nullptr;
}

TextStyle strong_text() {
  TextStyle s;
  s.strong = true;
  return s;
}

// The numbers 2 and 5 become "2, 5". An empty list gives an empty string, which title_overview
// avoids by checking the list first.
std::string joined_numbers(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (const auto n : numbers) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

}  // namespace

void library_details(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands) {
  library_details_fit(ui, view, commands);
}

// Returns the height the panel needs to show its content without scrolling. With no selection, no
// matching row or no edit state it draws nothing and returns 0.
float library_details_fit(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands) {
  if (!view.selected || view.rows().empty()) return 0.0f;
  const model::LibraryRow* row = find_row(view, *view.selected);
  if (row == nullptr || !view.edit) return 0.0f;
  model::OverrideEdit& edit = *view.edit;
  const core::library::TitleSeen seen = model::title_seen(*row, view.revision);
  // Only noted while drawing and acted on at the end, because `row` and `edit` refer into the view
  // and are read until then.
  bool close_request = false;

  // The editing bar: the actions first, from the right; the heading gets what remains.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The result is the x at which the leftmost button begins. With start.x 100, a result of 420 and
  // a spacing of 8, the heading gets 420 - 100 - 8 = 312; in a narrow panel it gets 0, not a
  // negative width.
  const float left_of_actions =
      title_bar_actions(ui, close_request, view.delete_confirm_open, edit, seen, commands);
  // Has to be read before the heading is drawn, since the toolkit only knows the rectangle of the
  // last item.
  const float actions_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(start);
  title_bar_heading(ui, *row,
                    std::max(left_of_actions - start.x - ImGui::GetStyle().ItemSpacing.x, 0.0f));
  const float bar_bottom = std::max(actions_bottom, ImGui::GetItemRectMax().y);
  // Both halves were placed by hand, so one dummy as tall as the taller half moves the layout
  // below the bar.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({ui.avail_width(), bar_bottom - start.y});

  // The delete button above may have set this flag just now, so the question shows in the same
  // frame.
  if (view.delete_confirm_open) {
    DeleteRequest request;
    request.files_text = row->parts.size() == 1
                             ? std::string("its file")
                             : "its " + std::to_string(row->parts.size()) + " files";
    for (const auto& part : row->parts) {
      if (!request.file_list.empty()) request.file_list += '\n';
      request.file_list += part.path.empty() ? part.name : part.path;
    }
    request.row = row;
    request.revision = view.revision;
    delete_confirmation(ui, request, view.delete_confirm_open, commands);
  }
  ui.space(4.0f);

  // From the top of the area (the panel's inside, its padding included) to the scroll area;
  // the padding is the area's own, not the style's of the moment.
  const float above = ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y;
  const float padding = ImGui::GetCurrentWindow()->WindowPadding.y;
  // Stays 0 when BeginChild reports nothing visible; the result then covers just the part above
  // and the padding.
  float content = 0.0f;
  if (ImGui::BeginChild("library-details-scroll", ImGui::GetContentRegionAvail(), false)) {
    details_strip(ui, *row, edit, seen, commands);
    const ImGuiWindow* scroll = ImGui::GetCurrentWindow();
    // Scrolling moves the content's origin up to Pos.y - Scroll.y. With Pos.y 300, Scroll.y 50 and
    // the lowest point at 650, the content is 650 - 250 = 400 high, whatever the scroll position.
    content = scroll->DC.CursorMaxPos.y - (scroll->Pos.y - scroll->Scroll.y);
  }
  // Needed whatever BeginChild returned, or the window stack is left unbalanced.
  ImGui::EndChild();

  if (close_request) view.select(std::nullopt);
  return above + content + padding;
}

// Splits the width 55 to 45 after taking off one spacing. With 1008 available, a spacing of 8 and
// left at 20, the first column ends at 570 and the second starts at 578.
void details_strip(Ui& ui, const model::LibraryRow& row, model::OverrideEdit& edit,
                   const core::library::TitleSeen& seen, std::vector<UiCommand>& commands) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float left = ImGui::GetCursorScreenPos().x;
  const float width = std::max(ui.avail_width() - spacing, 0.0f);
  const float first = width * 0.55f;

  ImGui::BeginGroup();
  ui.push_right_edge(left + first);
  format_section(ui, row, edit);
  ui.pop_right_edge();
  ImGui::EndGroup();

  ImGui::SameLine();
  // The x is set by hand because SameLine would follow the real width of the left group, which
  // need not match its share.
  ImGui::SetCursorScreenPos({left + first + spacing, ImGui::GetCursorScreenPos().y});
  ImGui::BeginGroup();
  title_overview(ui, row, edit, seen, commands);
  ImGui::EndGroup();
}

void format_section(Ui& ui, const model::LibraryRow& row, model::OverrideEdit& edit) {
  format_row(ui, row);
  // Each title keeps its own grid state.
  if (Grid grid("format-grid" + row.id.text(), 4, {10.0f, 6.0f}); grid) {
    // The detected projection goes along so that the field of view row can also appear while the
    // projection is left on automatic.
    override_rows(ui, edit, row, row.stereo.projection, "format-choices");
  }
}

void format_row(Ui& ui, const model::LibraryRow& row) {
  ui.label("Format", strong_text());
  ImGui::SameLine();
  if (row.stereo.needs_choice) {
    ui.label(row.stereo_text);
    ImGui::SameLine();
    pill(ui, "The headset will ask which layout this is", model::Tone::Warning, FLT_MAX);
  } else {
    ui.label(row.stereo_text + "  (" + model::stereo_source_text(row.stereo) + ")");
  }
}

void title_overview(Ui& ui, const model::LibraryRow& row, const model::OverrideEdit& edit,
                    const core::library::TitleSeen& seen, std::vector<UiCommand>& commands) {
  paint_thumb(ui, kOverviewThumb, row.thumb, true);
  ui.space(6.0f);
  ui.label("This title", strong_text());
  const std::size_t parts = row.parts.size();
  const std::string files = parts == 1 ? std::string("1 file") : std::to_string(parts) + " files";
  ui.label(files + ", " + format::format_bytes(row.total_bytes) + ", " +
           format::format_duration(row.duration_sec));
  if (!row.missing_parts.empty()) {
    tinted_label(ui, ui.palette().warning,
                 "Part " + joined_numbers(row.missing_parts) +
                     " is missing: the title plays once it is complete.");
  }
  const bool split = row.overrides.split.value_or(false);
  // An unset split choice counts as not split. A split title is offered the join even with a
  // single file; an unsplit title of one file gets neither button.
  if (parts > 1 || split) {
    ui.space(6.0f);
    // Both carry the saved choices: what is still unsaved in the editor is not sent.
    if (split) {
      help_text(ui,
                "These files were split into separate titles. Joining them makes one title "
                "again.");
      if (ui.button("Join the parts again")) {
        // Queued at the click, without waiting for "Apply" as the choices in the grid do.
        commands.push_back(model::to_command(edit.split_action(false), seen));
      }
    } else {
      help_text(ui,
                "The files are played as one title. If they do not belong together, show each "
                "as its own title.");
      if (ui.button("Split into separate titles")) {
        commands.push_back(model::to_command(edit.split_action(true), seen));
      }
    }
  }
}

}  // namespace keel::gui::panels
