#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/widgets.hpp"
#include "keel/gui/thumbs/imgui_thumbs.hpp"
#include "keel/gui/thumbs/thumbs.hpp"

namespace keel::gui::panels {

namespace {

const ImVec2 kRowThumb{64.0f, 36.0f};
constexpr float kToggleSide = 18.0f;
constexpr float kFitGuess = 100.0f;

struct Column {
  const char* label;
  ImGuiTableColumnFlags flags;
  float width;  // exact for the first column, else the starting guess
  float min;
};

constexpr ImGuiTableColumnFlags kFit =
    ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize;
constexpr std::array<Column, 8> kColumns{{
    {"", kFit, 22.0f, 22.0f},
    {"Title", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoResize, 1.0f, 150.0f},
    {"Parts", kFit, 0.0f, 40.0f},
    {"Format", kFit, 0.0f, 160.0f},
    {"State", kFit, 0.0f, 150.0f},
    {"Added", kFit, 0.0f, 78.0f},
    {"Length", kFit, 0.0f, 58.0f},
    {"Size", kFit, 0.0f, 66.0f},
}};

float min_table_width() {
  float total = 0.0f;
  for (const auto& c : kColumns) total += c.min;
  return total + ImGui::GetStyle().CellPadding.x * 2.0f * kColumns.size();
}

TextStyle weak_style() {
  TextStyle s;
  s.weak = true;
  return s;
}

// Puts the cursor where an item `height` high sits centred in the row.
void centre_in_row(float row_top, float row_height, float height) {
  ImGui::SetCursorScreenPos(
      {ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (row_height - height) / 2.0f)});
}

// One line of text, the whole text (or `hover`) on hover. Only the Title column is cut to its
// width: the other columns fit their content, so measuring a cut text would keep them narrow.
void cell_text(Ui& ui, float row_top, float row_height, std::string_view text,
               const TextStyle& style, std::optional<std::string_view> hover, bool cut = false) {
  const std::string shown = cut ? ellipsize(ui, text, style, ui.avail_width()) : std::string(text);
  centre_in_row(row_top, row_height, ui.text_size(shown, style).y);
  ui.label(shown, style);
  if (hover) ui.hover_text(*hover);
}

// Starts a cell; `done` notes the width its content took.
class Cell {
 public:
  Cell(int column, library::TableClicks& out) : column_(column), out_(out) {
    ImGui::TableSetColumnIndex(column);
    left_ = ImGui::GetCursorScreenPos().x;
  }
  ~Cell() {
    const float width = ImGui::GetItemRectMax().x - left_;
    float& widest = out_.content_widths[static_cast<std::size_t>(column_)];
    widest = std::max(widest, width);
  }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

 private:
  int column_;
  library::TableClicks& out_;
  float left_ = 0.0f;
};

float line_height(const model::DisplayRow& line) {
  return (line.kind == model::DisplayRow::Kind::Title ? library::kTitleRowHeight
                                                      : library::kPartRowHeight) +
         ImGui::GetStyle().ItemSpacing.y;
}

void title_line(Ui& ui, std::size_t index, const model::LibraryRow& row, float top, float height,
                bool selected, bool expanded, library::TableClicks& clicks) {
  // Column 1 carries the row's own click area under every cell; the toggle drawn over it
  // takes its own clicks.
  ImGui::TableSetColumnIndex(0);
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, top});
  // The row's click area starts at the row's top, not at the row's text baseline.
  ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset = 0.0f;
  ImGui::PushID(static_cast<int>(index));
  // The row's full height already holds the item spacing: no half spacing around it.
  const bool row_clicked = ImGui::Selectable("##row", selected,
                                             ImGuiSelectableFlags_SpanAllColumns |
                                                 ImGuiSelectableFlags_AllowItemOverlap |
                                                 ImGuiSelectableFlags_NoPadWithHalfSpacing,
                                             {0.0f, height});
  ui.record_item("row", row.title_text(), true, selected);
  if (row.parts.size() >= 2) {
    centre_in_row(top, height, kToggleSide);
    if (library::parts_toggle(ui, expanded)) clicks.toggled = row.id;
  }
  ImGui::PopID();

  ImGui::TableSetColumnIndex(1);
  centre_in_row(top, height, kRowThumb.y);
  paint_thumb(ui, kRowThumb, row.thumb, false);
  // A new line beside the picture, not the picture's line: its height would grow the row.
  ImGui::SetCursorScreenPos({ImGui::GetItemRectMax().x + 4.0f, top});
  const std::string title = row.title_text();
  cell_text(ui, top, height, title, {}, std::string_view(title), true);

  {
    Cell cell(2, clicks);
    cell_text(ui, top, height, std::to_string(row.parts.size()), {}, std::nullopt);
  }
  {
    Cell cell(3, clicks);
    cell_text(ui, top, height, row.stereo_text, {}, std::string_view(row.stereo_text));
  }
  {
    Cell cell(4, clicks);
    centre_in_row(top, height, ImGui::GetFontSize() + 4.0f);
    library::state_pill(ui, row.state_text, row.state_tone);
  }
  {
    Cell cell(5, clicks);
    cell_text(ui, top, height, row.age_text, {}, std::string_view(row.added_text));
  }
  {
    Cell cell(6, clicks);
    cell_text(ui, top, height, format::format_duration(row.duration_sec), {}, std::nullopt);
  }
  {
    Cell cell(7, clicks);
    cell_text(ui, top, height, format::format_bytes(row.total_bytes), {}, std::nullopt);
  }

  if (row_clicked) clicks.clicked = row.id;
}

void part_line(Ui& ui, const model::PartRow& part, float top, float height,
               library::TableClicks& clicks) {
  const TextStyle weak = weak_style();
  if (ImGui::IsMouseHoveringRect({ImGui::GetCurrentTable()->WorkRect.Min.x, top},
                                 {ImGui::GetCurrentTable()->WorkRect.Max.x, top + height}) &&
      ImGui::IsWindowHovered()) {
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1, ImGui::GetColorU32(ImGuiCol_HeaderHovered));
  }
  ImGui::TableSetColumnIndex(1);
  // Lines the text up with the title above: thumbnail, spacing, 4 points.
  ImGui::SetCursorScreenPos(
      {ImGui::GetCursorScreenPos().x + kRowThumb.x + ImGui::GetStyle().ItemSpacing.x + 4.0f, top});
  cell_text(ui, top, height, part.label + "   " + part.name, weak, std::string_view(part.name),
            true);
  {
    Cell cell(3, clicks);
    cell_text(ui, top, height, part.serving_text, weak, std::string_view(part.serving_text));
  }
  {
    Cell cell(4, clicks);
    centre_in_row(top, height, ImGui::GetFontSize() + 4.0f);
    library::state_pill(ui, part.state_text, part.state_tone);
  }
  {
    Cell cell(6, clicks);
    cell_text(ui, top, height, format::format_duration(part.duration_sec), weak, std::nullopt);
  }
  {
    Cell cell(7, clicks);
    cell_text(ui, top, height, format::format_bytes(part.bytes), weak, std::nullopt);
  }
}

// Scrolls the table so the selected title's line is whole in view, when it was just selected
// or the view became lower (the details panel opened or grew under the table). A user who
// scrolls away from it afterwards is left alone. The view is [view_min, view_max) as offsets
// from the first line's top. The scroll lands next frame.
void keep_selected_in_view(const std::vector<model::DisplayRow>& lines,
                           const std::vector<model::LibraryRow>& rows,
                           const std::optional<core::dto::ItemId>& selected, float view_min,
                           float view_max) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID seen_id = ImGui::GetID("library-table##selected-seen");
  const ImGuiID height_id = ImGui::GetID("library-table##view-height");
  const int key = selected ? static_cast<int>(ImHashStr(selected->text().c_str())) : 0;
  const float height = view_max - view_min;
  const bool changed = storage->GetInt(seen_id, 0) != key;
  const bool lower = height < storage->GetFloat(height_id, height) - 0.5f;
  storage->SetInt(seen_id, key);
  storage->SetFloat(height_id, height);
  if (!selected || !(changed || lower)) return;
  // Only on a change of selection or view: the heights are summed up to the selected line.
  float top = 0.0f;
  std::size_t at = 0;
  for (; at < lines.size(); ++at) {
    if (lines[at].kind == model::DisplayRow::Kind::Title && rows[lines[at].row].id == *selected) {
      break;
    }
    top += line_height(lines[at]);
  }
  if (at == lines.size()) return;
  const float bottom = top + line_height(lines[at]);
  float delta = 0.0f;
  if (top < view_min) {
    delta = top - view_min;
  } else if (bottom > view_max) {
    // A line taller than the view shows its top.
    delta = std::min(bottom - view_max, top - view_min);
  }
  if (delta != 0.0f) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::SetScrollY(window, std::max(window->Scroll.y + delta, 0.0f));
  }
}

}  // namespace

std::string_view parts_expander_label(bool shown) noexcept {
  return shown ? "Hide parts" : "Show parts";
}

void paint_thumb(Ui& ui, ImVec2 size, const std::optional<model::ThumbRef>& thumb, bool corners) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ui.record_item("thumb", thumb ? std::string_view(thumb->key) : std::string_view(), true);
  if (!ImGui::IsItemVisible()) return;
  thumbs::ImGuiCanvas canvas(ImGui::GetWindowDrawList(), ui.dark(), ui.repaint());
  const thumbs::Rect rect{min.x, min.y, min.x + size.x, min.y + size.y};
  if (ui.thumbs() != nullptr) {
    ui.thumbs()->paint(canvas, rect, thumb, corners);
  } else {
    thumbs::paint_placeholder(canvas, rect, corners);
  }
}

void pill(Ui& ui, std::string_view text, model::Tone tone, float max_width) {
  const Rgb colour = tone_colour(ui.palette(), tone);
  TextStyle s;
  s.role = TextStyle::Role::Small;
  s.colour = colour;
  const std::string shown = ellipsize(ui, text, s, max_width);
  const ImVec2 size = ui.text_size(shown, s);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max{min.x + size.x + 16.0f, min.y + size.y + 4.0f};
  ImGui::Dummy({max.x - min.x, max.y - min.y});
  if (!ImGui::IsItemVisible()) return;
  ui.fill_rect(min, max, tinted(colour, ui.dark()), 9.0f);
  ui.paint_text({min.x + 8.0f, min.y + 2.0f}, shown, s);
}

namespace library {

bool parts_toggle(Ui& ui, bool expanded) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("parts-toggle", {kToggleSide, kToggleSide});
  ui.record_item("button", parts_expander_label(expanded), true, expanded);
  const ImVec2 c{min.x + kToggleSide / 2.0f, min.y + kToggleSide / 2.0f};
  const Rgb colour = ImGui::IsItemHovered() ? ui.palette().accent : ui.palette().text_muted;
  if (expanded) {
    ui.fill_polygon({{c.x - 4.5f, c.y - 2.5f}, {c.x + 4.5f, c.y - 2.5f}, {c.x, c.y + 3.5f}},
                    colour);
  } else {
    ui.fill_polygon({{c.x - 2.5f, c.y - 4.5f}, {c.x + 3.5f, c.y}, {c.x - 2.5f, c.y + 4.5f}},
                    colour);
  }
  return clicked;
}

void state_pill(Ui& ui, std::string_view text, model::Tone tone) {
  pill(ui, text, tone, std::max(ui.avail_width() - 16.0f, 24.0f));
  // Counted in characters, not bytes.
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > 3) ui.hover_text(text);
}

void library_table_header(Ui& ui) {
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  TextStyle strong;
  strong.strong = true;
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    ImGui::TableSetColumnIndex(i);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    centre_in_row(at.y, kHeaderHeight, ui.text_size("Ag", strong).y);
    ui.label(kColumns[i].label, strong);
  }
}

void library_table_body(Ui& ui, const std::vector<model::DisplayRow>& lines,
                        const std::vector<model::LibraryRow>& rows,
                        const std::optional<core::dto::ItemId>& selected,
                        const std::unordered_set<core::dto::ItemId>& expanded,
                        TableClicks& clicks) {
  if (lines.empty()) return;
  // Every height is known from the line's kind, so the lines out of view are skipped as one
  // spacer above and one below the ones that are built. The heights are summed as the lines go
  // by: a table of 10,000 titles makes no list of its own each frame.
  ImGuiTable* table = ImGui::GetCurrentTable();
  // Where the first body line will start once the frozen header row ends: the header's height
  // below the scrolled work area (as the toolkit places it when it unfreezes).
  const float body_top = table->WorkRect.Min.y + (table->RowPosY2 - table->OuterRect.Min.y);
  const ImRect clip = ImGui::GetCurrentWindow()->InnerClipRect;
  const float view_min = clip.Min.y - body_top;
  const float view_max = clip.Max.y - body_top;
  keep_selected_in_view(lines, rows, selected, view_min, view_max);

  std::size_t i = 0;
  float y = 0.0f;
  while (i < lines.size() && y + line_height(lines[i]) <= view_min) y += line_height(lines[i++]);
  const ImU32 stripe = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
  if (i > 0) {
    ImGui::TableNextRow(0, y);
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, 0);
  }
  for (; i < lines.size() && y < view_max; ++i) {
    const model::DisplayRow& line = lines[i];
    const float height = line_height(line);
    y += height;
    ImGui::TableNextRow(0, height);
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, i % 2 == 0 ? stripe : 0);
    const float top = table->RowPosY1;
    const model::LibraryRow& row = rows[line.row];
    if (line.kind == model::DisplayRow::Kind::Title) {
      title_line(ui, i, row, top, height, selected && row.id == *selected,
                 expanded.contains(row.id), clicks);
    } else {
      part_line(ui, row.parts[line.part], top, height, clicks);
    }
  }
  if (i < lines.size()) {
    float below = 0.0f;
    for (; i < lines.size(); ++i) below += line_height(lines[i]);
    ImGui::TableNextRow(0, below);
    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, 0);
  }
}

TableClicks title_table(Ui& ui, const std::vector<model::DisplayRow>& lines,
                        const std::vector<model::LibraryRow>& rows,
                        const std::optional<core::dto::ItemId>& selected,
                        const std::unordered_set<core::dto::ItemId>& expanded) {
  TableClicks clicks;
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY |
                                     ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Narrower than its columns' minimums, the table keeps them and the area clips it.
  const ImVec2 outer{std::max(avail.x, min_table_width()),
                     std::max(avail.y, library::kMinTableHeight)};
  // The fitted columns keep the widest content they have shown (and their minimum), so they
  // widen as wider content scrolls into view and never narrow again.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  std::array<ImGuiID, kColumns.size()> width_ids{};
  TextStyle strong;
  strong.strong = true;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    width_ids[i] = ImGui::GetID(("library-table##width" + std::to_string(i)).c_str());
    clicks.content_widths[i] = ui.text_size(kColumns[i].label, strong).x;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {ImGui::GetStyle().CellPadding.x, 0.0f});
  if (ImGui::BeginTable("library-table", static_cast<int>(kColumns.size()), kFlags, outer)) {
    ImGui::TableSetupScrollFreeze(0, 1);
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      const Column& c = kColumns[i];
      const bool fitted = i != 0 && (c.flags & ImGuiTableColumnFlags_WidthStretch) == 0;
      // Before anything was measured: the starting guess.
      const float measured = storage->GetFloat(width_ids[i], kFitGuess);
      const float width = fitted ? std::max(c.min, measured) : c.width;
      ImGui::TableSetupColumn(c.label, c.flags, width);
    }
    library_table_header(ui);
    library_table_body(ui, lines, rows, selected, expanded, clicks);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    storage->SetFloat(width_ids[i],
                      std::max(storage->GetFloat(width_ids[i], 0.0f), clicks.content_widths[i]));
  }
  return clicks;
}

}  // namespace library

}  // namespace keel::gui::panels
