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
  float width;
};

constexpr ImGuiTableColumnFlags kFit =
    ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize;
// Folder takes what the others leave; the widths of the others are their least.
constexpr std::array<Column, 4> kColumns{{
    {"Watch", kFit, 56.0f},
    {"Folder", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoResize, 240.0f},
    {"Status", kFit, 260.0f},
    {"", kFit, 80.0f},
}};

// Moves the cursor down so an item `height` high sits centred in the row.
void centre_in_row(float row_top, float row_height, float height) {
  ImGui::SetCursorScreenPos(
      {ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (row_height - height) / 2.0f)});
}

void folder_row(Ui& ui, const core::LibraryFolder& folder,
                const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
                std::vector<UiCommand>& commands, float top) {
  const float text_height = ImGui::GetTextLineHeight();
  const float frame_height = ImGui::GetFrameHeight();
  ImGui::TableSetColumnIndex(0);
  centre_in_row(top, kRowHeight, frame_height);
  watch_cell(ui, folder, commands);
  ImGui::TableSetColumnIndex(1);
  centre_in_row(top, kRowHeight, text_height);
  path_cell(ui, folder);
  ImGui::TableSetColumnIndex(2);
  centre_in_row(top, kRowHeight, text_height + 4.0f);
  status_cell(ui, folder, scans, now_ms);
  ImGui::TableSetColumnIndex(3);
  centre_in_row(top, kRowHeight, frame_height);
  remove_cell(ui, folder, commands);
}

}  // namespace

void table_header(Ui& ui) {
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  TextStyle strong;
  strong.strong = true;
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    ImGui::TableSetColumnIndex(i);
    centre_in_row(ImGui::GetCursorScreenPos().y, kHeaderHeight, ui.text_size("Ag", strong).y);
    ui.label(kColumns[static_cast<std::size_t>(i)].label, strong);
  }
}

void table_body(Ui& ui, const std::vector<core::LibraryFolder>& folders,
                const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
                std::vector<UiCommand>& commands, std::optional<std::size_t> scroll_to) {
  if (folders.empty()) return;
  const float height = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
  const ImU32 stripe = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
  ImGuiTable* table = ImGui::GetCurrentTable();
  std::optional<int> target;
  if (scroll_to) target = static_cast<int>(std::min(*scroll_to, folders.size() - 1));

  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(folders.size()), height);
  if (target) clipper.ForceDisplayRangeByIndices(*target, *target + 1);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::TableNextRow(0, height);
      ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, i % 2 == 0 ? stripe : 0);
      const float top = table->RowPosY1;
      if (ImGui::IsWindowHovered() &&
          ImGui::IsMouseHoveringRect({table->WorkRect.Min.x, top},
                                     {table->WorkRect.Max.x, top + height})) {
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1,
                               ImGui::GetColorU32(ImGuiCol_HeaderHovered));
      }
      ImGui::PushID(i);
      folder_row(ui, folders[static_cast<std::size_t>(i)], scans, now_ms, commands, top);
      ImGui::PopID();
      if (target && i == *target) ImGui::SetScrollHereY(0.5f);
    }
  }
}

void table(Ui& ui, const std::vector<core::LibraryFolder>& folders,
           const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
           std::vector<UiCommand>& commands, std::optional<std::size_t> scroll_to) {
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
  float least = 0.0f;
  for (const auto& c : kColumns) least += c.width + ImGui::GetStyle().CellPadding.x * 2.0f;
  // Narrower than its columns' least widths, the table keeps them and the area clips it.
  const ImVec2 outer{std::max(ui.avail_width(), least), 0.0f};
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {ImGui::GetStyle().CellPadding.x, 0.0f});
  if (ImGui::BeginTable("##folders", static_cast<int>(kColumns.size()), kFlags, outer)) {
    for (const auto& c : kColumns) {
      ImGui::TableSetupColumn(c.label, c.flags,
                              (c.flags & ImGuiTableColumnFlags_WidthStretch) != 0 ? 1.0f : c.width);
    }
    table_header(ui);
    table_body(ui, folders, scans, now_ms, commands, scroll_to);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace keel::gui::panels::folders
