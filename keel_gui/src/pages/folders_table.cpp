/*
 * Draws the library folders as a striped, scrolling table whose fitted columns learn their widths
 * from what their cells drew. `table` reads the stored widths, sizes the table and sets up its
 * columns, then calls `table_header` and `table_body`. The body draws the rows in view through
 * `folder_row`, which measures every column but Folder. Those widths go back to `table`, which
 * stores the larger of old and new, so a wider cell changes the layout from the next frame on.
 * What the watch and remove cells ask for is appended to `commands`.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include "keel/gui/pages/sources.hpp"

namespace keel::gui::panels::folders {

namespace {

struct Column {
  const char* label;
  ImGuiTableColumnFlags flags;
  // The least width.
  float min;
};

constexpr ImGuiTableColumnFlags kFit =
    ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize;
// An index into `kColumns`. `folder_row` also names the columns by position, 0 to 3, so a change
// of their order must be made in all three places.
constexpr int kFolderColumn = 1;
// Folder takes what the others leave; the others fit their content, at least their least.
constexpr std::array<Column, 4> kColumns{{
    {"Watch", kFit, 56.0f},
    {"Folder", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoResize, 240.0f},
    {"Status", kFit, 260.0f},
    {"", kFit, 80.0f},
}};
// A fitted column's width before its content was measured.
constexpr float kFitGuess = 100.0f;
constexpr float kMinScrolledHeight = 200.0f;

// The widest content each column drew this frame.
using ContentWidths = std::array<float, kColumns.size()>;

// Notes the width of what a cell drew, from `left`.
void note_width(ContentWidths& widths, int column, float left) {
  float& widest = widths[static_cast<std::size_t>(column)];
  // Reads the item submitted last, so this has to run straight after the cell is drawn, with
  // `left` taken before it.
  widest = std::max(widest, ImGui::GetItemRectMax().x - left);
}

// Moves the cursor down so an item `height` high sits centred in the row.
void centre_in_row(float row_top, float row_height, float height) {
  // A 20-point item in a 30-point row starts 5 points down; one higher than the row starts at the
  // row's top, not above it.
  ImGui::SetCursorScreenPos(
      {ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (row_height - height) / 2.0f)});
}

void folder_row(Ui& ui, const core::LibraryFolder& folder,
                const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
                std::vector<UiCommand>& commands, float top, ContentWidths& widths) {
  const float text_height = ImGui::GetTextLineHeight();
  const float frame_height = ImGui::GetFrameHeight();
  ImGui::TableSetColumnIndex(0);
  float left = ImGui::GetCursorScreenPos().x;
  centre_in_row(top, kRowHeight, frame_height);
  watch_cell(ui, folder, commands);
  note_width(widths, 0, left);
  // Folder is not measured: it stretches, so its entry in `widths` stays 0.
  ImGui::TableSetColumnIndex(1);
  centre_in_row(top, kRowHeight, text_height);
  path_cell(ui, folder);
  ImGui::TableSetColumnIndex(2);
  left = ImGui::GetCursorScreenPos().x;
  centre_in_row(top, kRowHeight, text_height + 4.0f);
  status_cell(ui, folder, scans, now_ms);
  note_width(widths, 2, left);
  ImGui::TableSetColumnIndex(3);
  left = ImGui::GetCursorScreenPos().x;
  centre_in_row(top, kRowHeight, frame_height);
  remove_cell(ui, folder, commands);
  note_width(widths, 3, left);
}

}  // namespace

void table_header(Ui& ui) {
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  TextStyle strong;
  strong.strong = true;
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    ImGui::TableSetColumnIndex(i);
    // One sample text gives every label the same height, the empty last one included, so they
    // share a line.
    centre_in_row(ImGui::GetCursorScreenPos().y, kHeaderHeight, ui.text_size("Ag", strong).y);
    ui.label(kColumns[static_cast<std::size_t>(i)].label, strong);
  }
}

void table_body(Ui& ui, const std::vector<core::LibraryFolder>& folders,
                const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
                std::vector<UiCommand>& commands, std::optional<std::size_t> scroll_to,
                std::array<float, 4>* content_widths) {
  // Returns before `content_widths` is written, so the caller's array must already hold usable
  // values.
  if (folders.empty()) return;
  ContentWidths widths{};
  // The clipper, `TableNextRow` and `rows_height` in `table` must agree on this height; otherwise
  // the skipped rows take up a different space than the drawn ones and scrolling drifts.
  const float height = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
  const ImU32 stripe = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
  ImGuiTable* table = ImGui::GetCurrentTable();
  std::optional<int> target;
  // An index past the end means the last row: 9 with five folders gives 4. The subtraction can't
  // wrap, as an empty list has already returned.
  if (scroll_to) target = static_cast<int>(std::min(*scroll_to, folders.size() - 1));

  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(folders.size()), height);
  // A row out of view would be skipped and never reach the scroll call below. The range has to be
  // added before the first `Step`.
  if (target) clipper.ForceDisplayRangeByIndices(*target, *target + 1);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::TableNextRow(0, height);
      // Striped by folder index, not by drawing order, so a row keeps its shade while scrolling.
      // The explicit 0 leaves odd rows unpainted instead of letting the toolkit alternate its own
      // colours.
      ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, i % 2 == 0 ? stripe : 0);
      const float top = table->RowPosY1;
      // The window test keeps a row from lighting up when something else lies over the table.
      if (ImGui::IsWindowHovered() &&
          ImGui::IsMouseHoveringRect({table->WorkRect.Min.x, top},
                                     {table->WorkRect.Max.x, top + height})) {
        // The second background layer is drawn over the first, so the stripe is not lost.
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1,
                               ImGui::GetColorU32(ImGuiCol_HeaderHovered));
      }
      // Keeps the ids of equal widgets in different rows apart.
      ImGui::PushID(i);
      folder_row(ui, folders[static_cast<std::size_t>(i)], scans, now_ms, commands, top, widths);
      ImGui::PopID();
      // Centres on the line just drawn, so it comes after the row; the scroll itself shows in the
      // next frame.
      if (target && i == *target) ImGui::SetScrollHereY(0.5f);
    }
  }
  if (content_widths != nullptr) *content_widths = widths;
}

void table(Ui& ui, const std::vector<core::LibraryFolder>& folders,
           const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
           std::vector<UiCommand>& commands, std::optional<std::size_t> scroll_to) {
  constexpr ImGuiTableFlags kFlags =
      ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The fitted columns take the widest content they have shown (at least their least), so
  // they widen as wider content scrolls into view and never narrow again.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Ids and storage are taken before `BeginTable`: a scrolling table makes its own child window
  // current, where the same names would give other ids.
  std::array<ImGuiID, kColumns.size()> width_ids{};
  std::array<float, kColumns.size()> widths{};
  float least = 0.0f;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const Column& c = kColumns[i];
    width_ids[i] = ImGui::GetID(("##folders-width" + std::to_string(i)).c_str());
    // The guess counts only until the first store below. Watch starts at 100; if its content then
    // measures 40, it gets its least, 56.
    widths[i] = std::max(c.min, storage->GetFloat(width_ids[i], kFitGuess));
    least +=
        (static_cast<int>(i) == kFolderColumn ? c.min : widths[i]) + style.CellPadding.x * 2.0f;
  }
  // Its rows when they fit in what is left of the page's view, else that (at least 200
  // points), scrolled.
  const float rows_height = kHeaderHeight + style.ItemSpacing.y +
                            static_cast<float>(folders.size()) * (kRowHeight + style.ItemSpacing.y);
  const float room = std::max(ImGui::GetContentRegionAvail().y, kMinScrolledHeight);
  // With 900 points of rows and 150 left on the page, the table is 200 high and scrolls; with 120
  // points of rows it is 120 high. It may be wider than the page, as the columns keep their least
  // widths.
  const ImVec2 outer{std::max(ui.avail_width(), least), std::min(rows_height, room)};
  std::array<float, 4> drawn{};
  // Without vertical padding a row is exactly as high as asked, which the clipper and
  // `rows_height` count on.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {style.CellPadding.x, 0.0f});
  if (ImGui::BeginTable("##folders", static_cast<int>(kColumns.size()), kFlags, outer)) {
    ImGui::TableSetupScrollFreeze(0, 1);
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      const Column& c = kColumns[i];
      const bool stretch = (c.flags & ImGuiTableColumnFlags_WidthStretch) != 0;
      // The last argument is a weight for a stretched column and a width in points for a fixed
      // one.
      ImGui::TableSetupColumn(c.label, c.flags, stretch ? 1.0f : widths[i]);
    }
    table_header(ui);
    table_body(ui, folders, scans, now_ms, commands, scroll_to, &drawn);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    // The default here is 0, not the guess, so that the guess is never stored as if it had been
    // measured.
    storage->SetFloat(width_ids[i], std::max(storage->GetFloat(width_ids[i], 0.0f), drawn[i]));
  }
}

}  // namespace keel::gui::panels::folders
