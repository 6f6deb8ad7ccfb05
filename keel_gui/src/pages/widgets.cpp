/*
 * Draws the shared building blocks of the pages with Dear ImGui: boxes, grids, headings, notes,
 * badges and buttons. Each call places its item at the current cursor, so the order of calls is
 * the layout. Framed and Grid are scope guards: the constructor opens a region, the content is
 * drawn while the object lives, and the destructor closes it, so they must be destroyed in reverse
 * order of creation. Most text goes through Ui::label with a TextStyle built here. The confirm
 * button is the one with a memory: its timing is kept in ImGui's storage from frame to frame.
 */
#include "keel/gui/pages/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace keel::gui::panels {

namespace {

TextStyle strong_at(float size) {
  TextStyle s;
  s.strong = true;
  s.size = size;
  return s;
}

TextStyle weak(bool wrap) {
  TextStyle s;
  s.weak = true;
  s.wrap = wrap;
  return s;
}

// Moves the cursor so that an item `width` wide sits centred in what is left of the row.
void centre(Ui& ui, float width) {
  // With 300 left and a width of 100 the cursor moves right by 100. An item as wide as the row or
  // wider stays where it is, since the offset would be zero or negative.
  const float avail = ui.avail_width();
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2.0f);
}

// A centred column: each item centred on its own; a text too wide wraps at the full width.
void centred_text(Ui& ui, std::string_view text, TextStyle style) {
  // Measured with the style used for drawing, because a strong or larger font changes the width
  // and would put the text off centre.
  const float width = ui.text_size(text, style).x;
  if (width <= ui.avail_width()) {
    centre(ui, width);
  } else {
    style.wrap = true;
  }
  ui.label(text, style);
}

}  // namespace

// The height of the box is unknown until its content has been laid out, yet the box must lie
// beneath it. The draw list is therefore split in two: content goes to channel 1 now, and the
// destructor fills in channel 0. The group makes the content one item whose rectangle can be read
// afterwards.
Framed::Framed(Ui& ui, const FrameStyle& style)
    : ui_(ui), style_(style), start_(ImGui::GetCursorScreenPos()), width_(ui.avail_width()) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  splitter_.Split(list, 2);
  splitter_.SetCurrentChannel(list, 1);
  ImGui::SetCursorScreenPos({start_.x + style.margin_x, start_.y + style.margin_y});
  ImGui::BeginGroup();
  // Keeps the content clear of the right margin; the destructor must pop this edge before it draws
  // or lays out anything else.
  ui.push_right_edge(start_.x + width_ - style.margin_x);
}

// Ending the group comes before reading the item rectangle, which then covers the whole content.
// Merge comes after the box is drawn, and puts channel 0 under channel 1.
Framed::~Framed() {
  ui_.pop_right_edge();
  ImGui::EndGroup();
  const ImVec2 content_max = ImGui::GetItemRectMax();
  // The box spans the full width found at construction, whatever the content used. The inner max
  // keeps both vertical margins on an empty frame: from y 100 with a margin of 8 the bottom is at
  // least 116.
  const ImVec2 max{start_.x + width_,
                   std::max(content_max.y, start_.y + style_.margin_y) + style_.margin_y};
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The box goes behind the content that was drawn first.
  splitter_.SetCurrentChannel(list, 0);
  ui_.fill_rect(start_, max, style_.fill, style_.radius);
  if (style_.stroke_width > 0.0f) {
    ui_.stroke_rect(start_, max, style_.stroke, style_.radius, style_.stroke_width);
  }
  splitter_.Merge(list);
  // The cursor returns to the corner and one dummy item claims the whole box, so that what follows
  // starts below the bottom margin and not right under the content.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy({max.x - start_.x, max.y - start_.y});
}

Grid::Grid(std::string_view id, int columns, ImVec2 spacing) {
  // Padding applies on both sides of a cell, so half the spacing on each gives the full gap
  // between neighbours: 12 becomes 6 + 6.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {spacing.x / 2.0f, spacing.y / 2.0f});
  open_ = ImGui::BeginTable(std::string(id).c_str(), columns, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
}

Grid::~Grid() {
  // ImGui allows EndTable only after a BeginTable that returned true.
  if (open_) ImGui::EndTable();
}

void card_title(Ui& ui, std::string_view text) {
  ui.label(text, strong_at(15.0f));
  ui.space(2.0f);
}

void section_title(Ui& ui, std::string_view text) { ui.label(text, strong_at(17.0f)); }

void help_text(Ui& ui, std::string_view text) {
  TextStyle s = weak(true);
  s.role = TextStyle::Role::Small;
  ui.label(text, s);
}

// The parameter owns the text for the length of the call, so a caller can pass a temporary string.
void help_text_owned(Ui& ui, std::string text) { help_text(ui, text); }

void note_text(Ui& ui, std::string_view text) { ui.label(text, weak(true)); }

bool page_title(Ui& ui, std::string_view text) {
  TextStyle s;
  s.role = TextStyle::Role::Heading;
  return ui.label(text, s);
}

bool text_label(Ui& ui, std::string_view text) { return ui.label(text); }

void tinted_label(Ui& ui, Rgb colour, std::string_view text) {
  TextStyle s;
  s.colour = colour;
  s.wrap = true;
  ui.label(text, s);
}

// Draws the text shortened to the row's remaining width and returns true if something was cut. In
// that case the full text appears on hover.
bool fitted_label(Ui& ui, std::string_view text, const TextStyle& style) {
  const std::string shown = ellipsize(ui, text, style, ui.avail_width());
  ui.label(shown, style);
  const bool cut = shown.size() != text.size() || shown != text;
  if (cut) ui.hover_text(text);
  return cut;
}

void grid_pair(Ui& ui, std::string_view label, std::string_view value) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ui.label(label, weak(false));
  ImGui::TableNextColumn();
  ui.label(value);
}

// Leaves the cursor in the second column, ready for the control the caller draws next. A table
// with at least two columns must be open.
void control_row_label(Ui& ui, std::string_view label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Lowers the label by the frame padding so that its baseline matches the framed control beside
  // it.
  ImGui::AlignTextToFramePadding();
  ui.label(label);
  ImGui::TableNextColumn();
}

bool number_row(Ui& ui, std::string_view label, int& field, int min, int max, std::string_view unit,
                float speed) {
  control_row_label(ui, label);
  return ui.drag_int(label, field, min, max, unit, speed);
}

void empty_note_body(Ui& ui, std::string_view title, std::string_view text) {
  centred_text(ui, title, strong_at(17.0f));
  ui.space(4.0f);
  centred_text(ui, text, weak(false));
}

void empty_state(Ui& ui, std::string_view title, std::string_view text) {
  ui.space(24.0f);
  empty_note_body(ui, title, text);
}

void empty_note(Ui& ui, std::string_view title, std::string_view text) {
  empty_state(ui, title, text);
}

bool enabled_button(Ui& ui, bool enabled, std::string_view caption) {
  return ui.button(caption, enabled);
}

bool primary_button_body(Ui& ui, bool enabled, std::string_view caption) {
  const Palette& p = ui.palette();
  // One fill for all three states: the button keeps its colour when hovered or pressed. The four
  // colours pushed here, text included, must match the count given to PopStyleColor.
  const ImU32 fill = packed(p.accent);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  const Rgb text = primary_text(ui.dark());
  ImGui::PushStyleColor(ImGuiCol_Text, packed(text));
  TextStyle strong;
  strong.strong = true;
  ImFont* font = ui.font_for(strong);
  if (font != nullptr) ImGui::PushFont(font);
  const bool clicked = ui.button(caption, enabled);
  if (font != nullptr) ImGui::PopFont();
  ImGui::PopStyleColor(4);
  if (ui.log() != nullptr) {
    // Corrects the newest log entry with the colours pushed above. It has to come straight after
    // the button call, before another widget is logged, and back() needs a log that is not empty.
    auto& w = ui.log()->widgets.back();
    w.colour = Rgba{text};
    w.strong = true;
  }
  return clicked;
}

bool primary_button(Ui& ui, bool enabled, std::string_view caption) {
  return primary_button_body(ui, enabled, caption);
}

// The text gets 8 pixels at each side and 2 above and below. Text of 40 by 14 makes a badge of 56
// by 18, where the radius of 9 rounds the ends fully.
void badge(Ui& ui, std::string_view text, model::Tone tone) {
  const Rgb colour = tone_colour(ui.palette(), tone);
  TextStyle s;
  s.colour = colour;
  const ImVec2 size = ui.text_size(text, s);
  // Read before Dummy, which reserves the space and moves the cursor on; the shapes are then
  // painted at this remembered corner.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max{min.x + size.x + 16.0f, min.y + size.y + 4.0f};
  ImGui::Dummy({max.x - min.x, max.y - min.y});
  ui.fill_rect(min, max, tinted(colour, ui.dark()), 9.0f);
  ui.paint_text({min.x + 8.0f, min.y + 2.0f}, text, s);
}

void status_dot(Ui& ui, model::Tone tone) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({10.0f, 10.0f});
  ui.fill_circle({min.x + 5.0f, min.y + 5.0f}, 4.0f, tone_colour(ui.palette(), tone));
}

// A button that stays disabled until it has been on screen for kConfirmDelay and the mouse button
// is up, so a click meant for whatever was there before cannot confirm. The state is keyed by
// caption within the current ImGui ID scope: two buttons with the same caption there share it.
bool confirm_button(Ui& ui, std::string_view caption) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const std::string key(caption);
  const ImGuiID seen_id = ImGui::GetID((key + "##confirm-seen").c_str());
  const ImGuiID since_id = ImGui::GetID((key + "##confirm-since").c_str());
  const ImGuiID armed_id = ImGui::GetID((key + "##confirm-armed").c_str());
  const int frame = ImGui::GetFrameCount();
  // The default of -2 can't pass for the previous frame even at frame 0, where that would be -1,
  // so a first appearance starts the wait.
  const int seen = storage->GetInt(seen_id, -2);
  const float now = static_cast<float>(ImGui::GetTime());
  // Absent last frame: it appears now, and waits again.
  if (seen != frame - 1 && seen != frame) {
    storage->SetFloat(since_id, now);
    storage->SetBool(armed_id, false);
  }
  storage->SetInt(seen_id, frame);
  bool armed = storage->GetBool(armed_id, false);
  const float delay = std::chrono::duration<float>(kConfirmDelay).count();
  // On the frame of appearance the difference is zero. Once armed, the button stays so until it
  // misses a frame, even while the mouse is pressed; otherwise the click itself would disarm it.
  if (!armed && now - storage->GetFloat(since_id, now) >= delay && !ImGui::IsMouseDown(0)) {
    armed = true;
    storage->SetBool(armed_id, true);
  }
  return ui.button(caption, armed);
}

// Both buttons are drawn on every call. Cancel works at once, without the delay, and would win if
// both reported a click.
Confirmation confirm_buttons(Ui& ui, std::string_view confirm_caption) {
  Confirmation out = Confirmation::None;
  if (confirm_button(ui, confirm_caption)) out = Confirmation::Confirmed;
  ImGui::SameLine();
  if (ui.button("Cancel")) out = Confirmation::Cancelled;
  return out;
}

float button_width(std::string_view caption) {
  // A small button drops only the vertical padding, so both are this wide.
  const std::string_view visible = visible_label(caption);
  return ImGui::CalcTextSize(visible.data(), visible.data() + visible.size()).x +
         ImGui::GetStyle().FramePadding.x * 2.0f;
}

void align_right(Ui& ui, float width) {
  const float avail = ui.avail_width();
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

}  // namespace keel::gui::panels
