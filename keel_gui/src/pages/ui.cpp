/*
 * Wraps the Dear ImGui calls used by the pages and, when a log is attached, records what was
 * drawn. A widget is submitted first and recorded straight after, because its rectangle and state
 * are read from the toolkit's last item; hover_text then adds to the newest record. Text goes
 * through font_for and colour_for, so measuring and drawing agree on the font. A stack of right
 * edges lets a caller narrow the width that later widgets see. The paint methods draw straight
 * into the window's draw list and leave the layout alone.
 */
#include "keel/gui/pages/ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "keel/gui/fonts/fonts.hpp"
#include "keel/gui/fonts/imgui_fonts.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The toolkit wants NUL-terminated labels; page texts are views.
std::string z(std::string_view text) { return std::string(text); }

// The unit becomes part of a printf format in drag_int, so each percent sign is doubled: "%" gives
// the format "%d%%", which shows 45 as "45%".
std::string printf_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Reads the flags the toolkit kept for the last item, so it also notices a disabled block opened
// further out by a caller.
bool last_item_enabled() { return (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0; }

}  // namespace

// Returns the text unchanged when it fits. Otherwise the result always ends in the ellipsis, and
// is the ellipsis alone when no prefix fits, even if that is wider than `max_width`.
std::string ellipsize(const Ui& ui, std::string_view text, const TextStyle& style,
                      float max_width) {
  if (ui.text_size(text, style).x <= max_width) return std::string(text);
  // The longest prefix, cut at a character boundary, that fits with the ellipsis.
  std::size_t lo = 0;
  // `lo` is a length known to fit, or 0. For ten ASCII letters of which six fit, mid runs 5
  // (fits), 8 (too wide), 6 (fits), 7 (too wide), and the loop ends with lo at 6.
  std::size_t hi = text.size();
  // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx. A cut after the first
  // byte of a two-byte character moves to before that character.
  auto boundary = [&](std::size_t n) {
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
  };
  while (lo < hi) {
    const std::size_t mid = boundary((lo + hi + 1) / 2);
    // Stepping back can bring mid down to lo. Going on would test the same length again, or wrap
    // `hi` below zero when mid is 0.
    if (mid <= lo) break;
    std::string candidate(text.substr(0, mid));
    candidate += kEllipsis;
    if (ui.text_size(candidate, style).x <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string out(text.substr(0, boundary(lo)));
  out += kEllipsis;
  return out;
}

// Follows the toolkit's rule that "##" starts the hidden part of a label: "Split##3" gives
// "Split", and "##id" gives an empty text.
std::string_view visible_label(std::string_view label) noexcept {
  const auto hashes = label.find("##");
  return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}

ImU32 packed(Rgba c) noexcept { return IM_COL32(c.rgb.r, c.rgb.g, c.rgb.b, c.a); }

// Returns the first record whose label matches exactly, or null. The pointer goes stale once
// another widget is logged, as the vector may grow; the same holds for those from all().
const WidgetRecord* WidgetLog::find(std::string_view label) const {
  for (const auto& w : widgets) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::vector<const WidgetRecord*> WidgetLog::all(std::string_view label) const {
  std::vector<const WidgetRecord*> out;
  for (const auto& w : widgets) {
    if (w.label == label) out.push_back(&w);
  }
  return out;
}

// Fonts and log are kept as plain pointers and must outlive this object. Either may be null:
// without fonts the toolkit's current font is used, without a log nothing is recorded.
Ui::Ui(bool dark, const fonts::ImGuiFonts* fonts, WidgetLog* log)
    : dark_(dark), fonts_(fonts), log_(log) {}

double Ui::now_ms() const { return ImGui::GetTime() * 1000.0; }

// A size of 0 means the default size of the role. Null tells the callers to stay with the current
// font.
ImFont* Ui::font_for(const TextStyle& style) const {
  if (fonts_ == nullptr) return nullptr;
  using Role = TextStyle::Role;
  float size = style.size;
  std::string_view family = fonts::kProportional;
  switch (style.role) {
    case Role::Body:
      if (size == 0.0f) size = fonts::kBodyPx;
      break;
    case Role::Small:
      if (size == 0.0f) size = fonts::kSmallPx;
      break;
    case Role::Heading:
      family = fonts::kHeading;
      if (size == 0.0f) size = fonts::kHeadingPx;
      break;
    case Role::Monospace:
      family = fonts::kMonospace;
      if (size == 0.0f) size = fonts::kMonospacePx;
      break;
  }
  // Strong text borrows the heading family but keeps the size of its own role, so a strong Small
  // text stays small. Monospace ignores the flag.
  if (style.strong && style.role != Role::Monospace) family = fonts::kHeading;
  return fonts_->font(family, size);
}

// An explicit colour wins over the weak flag.
Rgb Ui::colour_for(const TextStyle& style) const {
  if (style.colour) return *style.colour;
  const Palette& p = palette();
  return style.weak ? p.text_muted : p.text_strong;
}

// Must directly follow the widget it describes, since the rectangle and the disabled flag come
// from the last item. The widget counts as enabled only if both the caller and the toolkit say so.
void Ui::record(std::string kind, std::string_view label, bool enabled, bool selected) {
  if (log_ == nullptr) return;
  WidgetRecord w;
  w.kind = std::move(kind);
  w.label = std::string(visible_label(label));
  w.min = ImGui::GetItemRectMin();
  w.max = ImGui::GetItemRectMax();
  w.enabled = enabled && last_item_enabled();
  w.selected = selected;
  log_->widgets.push_back(std::move(w));
}

void Ui::record_paint(PaintRecord paint) {
  if (log_ != nullptr) log_->paints.push_back(paint);
}

// Returns whether the text was clicked. The font is pushed and popped under the same condition,
// which keeps the toolkit's font stack balanced when there is no font set.
bool Ui::label(std::string_view text, const TextStyle& style) {
  ImFont* font = font_for(style);
  if (font != nullptr) ImGui::PushFont(font);
  const Rgb colour = colour_for(style);
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour.r, colour.g, colour.b, 255));
  // The wrap position is relative to the window, hence the local cursor x and not the screen one.
  if (style.wrap) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + avail_width());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (style.wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Read before the font is popped, or the log would get the size of the surrounding font.
  const float size = ImGui::GetFontSize();
  if (font != nullptr) ImGui::PopFont();
  if (log_ != nullptr) {
    record("label", text, true);
    auto& w = log_->widgets.back();
    // record() cuts a label at "##", but unformatted text shows it as written, so the full text is
    // put back.
    w.label = std::string(text);
    w.colour = Rgba{colour};
    w.text_size = size;
    w.strong = style.strong || style.role == TextStyle::Role::Heading;
  }
  return ImGui::IsItemClicked();
}

bool Ui::button(std::string_view caption, bool enabled, bool small) {
  const std::string text = z(caption);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = small ? ImGui::SmallButton(text.c_str()) : ImGui::Button(text.c_str());
  ImGui::EndDisabled();
  record("button", caption, enabled);
  return clicked && enabled;
}

bool Ui::checkbox(std::string_view caption, bool& value) {
  const bool changed = ImGui::Checkbox(z(caption).c_str(), &value);
  record("checkbox", caption, true, value);
  return changed;
}

// A width of 0 or less takes all that is available. The text counts as cut when it is wider than
// the frame without its padding, and the hover text then shows it whole, except while the field is
// being edited.
bool Ui::text_field(std::string_view id, std::string& text, std::string_view hint, float width) {
  const float field_width = width > 0.0f ? width : avail_width();
  const float inner = field_width - ImGui::GetStyle().FramePadding.x * 2.0f;
  // The toolkit clips a hint at the frame without a sign, and shows the start of a text it is
  // not editing: a cut one says so.
  const std::string shown_hint = ellipsize(*this, hint, {}, std::max(inner, 0.0f));
  const std::string_view shown = text.empty() ? hint : std::string_view(text);
  const bool cut = text_size(shown, {}).x > inner;
  // A copy, because `shown` may be a view into `text`, which the input call below can change or
  // reallocate.
  const std::string whole(shown);
  ImGui::SetNextItemWidth(field_width);
  const std::string label = "##" + std::string(id);
  const bool changed = ImGui::InputTextWithHint(label.c_str(), shown_hint.c_str(), &text);
  record("field", hint, true);
  if (cut && !ImGui::IsItemActive()) hover_text(whole);
  return changed;
}

bool Ui::drag_int(std::string_view id, int& value, int min, int max, std::string_view unit,
                  float speed) {
  const std::string label = "##" + std::string(id);
  const std::string format = "%d" + printf_escaped(unit);
  // The drag works on a clamped copy. With bounds 0 to 100, a value of 150 is shown as 100 and
  // stays 150 until the user moves the field.
  int v = std::clamp(value, min, max);
  // As wide as the widest value it can show, so the field keeps its width while dragging: in
  // a grid that fits its columns to their content, the toolkit's share of the column would
  // shrink it to a sliver.
  ImGui::SetNextItemWidth(drag_width(min, max, unit));
  const bool changed = ImGui::DragInt(label.c_str(), &v, speed, min, max, format.c_str(),
                                      ImGuiSliderFlags_AlwaysClamp);
  // Typed input can pass the drag's own clamp; the field never holds more than its bounds.
  v = std::clamp(v, min, max);
  // Only the user's move writes: a value out of bounds that is merely shown stays as it is.
  if (changed) value = v;
  record("drag", std::to_string(v) + std::string(unit), true);
  return changed;
}

// Measures in the current font and adds the frame padding. For bounds -5 and 120 with digits 7
// wide, a minus of 4 and a unit of 10, the candidates are 4 + 7 + 10 = 21 and 3 * 7 + 10 = 31, so
// 31 counts.
float Ui::drag_width(int min, int max, std::string_view unit) const {
  // Every digit counted at the widest digit's width: a value between the bounds can be wider
  // than both of them in a font whose digits differ.
  float digit = 0.0f;
  for (char c = '0'; c <= '9'; ++c) {
    const char text[2] = {c, '\0'};
    digit = std::max(digit, ImGui::CalcTextSize(text).x);
  }
  const std::string suffix(unit);
  const float unit_width = ImGui::CalcTextSize(suffix.c_str()).x;
  float widest = 0.0f;
  for (const int n : {min, max}) {
    const std::string number = std::to_string(n);
    const bool negative = n < 0;
    const float sign = negative ? ImGui::CalcTextSize("-").x : 0.0f;
    // The minus sign is measured on its own above, so it is left out of the digit count.
    const auto digits = static_cast<float>(number.size() - (negative ? 1 : 0));
    widest = std::max(widest, sign + digits * digit + unit_width);
  }
  return std::max(std::ceil(widest) + ImGui::GetStyle().FramePadding.x * 2.0f, kMinDragWidth);
}

bool Ui::row(std::string_view id, std::string_view name, float height, bool selected) {
  // The toolkit asserts on an invisible button of zero width, so a row without room still gets 1.
  const float width = std::max(avail_width(), 1.0f);
  const bool clicked = ImGui::InvisibleButton(z(id).c_str(), ImVec2(width, height));
  record("row", name, true, selected);
  return clicked;
}

void Ui::space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// Applies to the item just drawn, so call it right after that widget. The log receives the text
// whether or not the pointer is over the item.
void Ui::hover_text(std::string_view text) {
  if (log_ != nullptr && !log_->widgets.empty())
    log_->widgets.back().hover_text = std::string(text);
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
  }
}

void Ui::set_thumbs(thumbs::ThumbTextures* textures, std::function<void()> repaint) {
  thumbs_ = textures;
  repaint_ = std::move(repaint);
}

bool Ui::hovered() const { return ImGui::IsItemHovered(); }
ImVec2 Ui::item_min() const { return ImGui::GetItemRectMin(); }
ImVec2 Ui::item_max() const { return ImGui::GetItemRectMax(); }

void Ui::fill_rect(ImVec2 min, ImVec2 max, Rgba colour, float radius) {
  ImGui::GetWindowDrawList()->AddRectFilled(min, max, packed(colour), radius);
  record_paint({PaintRecord::Kind::Rect, min, max, colour, radius, false});
}

void Ui::stroke_rect(ImVec2 min, ImVec2 max, Rgb colour, float radius, float width) {
  ImGui::GetWindowDrawList()->AddRect(min, max, packed(colour), radius, 0, width);
  record_paint({PaintRecord::Kind::Rect, min, max, Rgba{colour}, radius, true});
}

// Logged as its bounding box: centre (50, 50) with radius 10 gives (40, 40) to (60, 60).
void Ui::fill_circle(ImVec2 centre, float radius, Rgb colour) {
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, radius, packed(colour));
  record_paint({PaintRecord::Kind::Circle,
                {centre.x - radius, centre.y - radius},
                {centre.x + radius, centre.y + radius},
                Rgba{colour},
                radius,
                false});
}

// The points must form a convex outline, as the toolkit's fill requires; fewer than three draw
// nothing. The record holds the bounding box, with the number of points in the place of the
// radius.
void Ui::fill_polygon(const std::vector<ImVec2>& points, Rgb colour) {
  if (points.size() < 3) return;
  ImGui::GetWindowDrawList()->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()),
                                                  packed(colour));
  ImVec2 lo = points.front();
  ImVec2 hi = points.front();
  for (const auto& p : points) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y)};
  }
  record_paint(
      {PaintRecord::Kind::Polygon, lo, hi, Rgba{colour}, static_cast<float>(points.size()), false});
}

void Ui::line(ImVec2 from, ImVec2 to, float width, Rgb colour) {
  ImGui::GetWindowDrawList()->AddLine(from, to, packed(colour), width);
  // Keeps the end points as given, so the first may lie right of or below the second; the width
  // takes the place of the radius.
  record_paint({PaintRecord::Kind::Line, from, to, Rgba{colour}, width, false});
}

// Measures without wrapping and counts every character, including a "##" part that a button would
// hide.
ImVec2 Ui::text_size(std::string_view text, const TextStyle& style) const {
  ImFont* font = font_for(style);
  if (font == nullptr) font = ImGui::GetFont();
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void Ui::paint_text(ImVec2 at, std::string_view text, const TextStyle& style) {
  ImFont* font = font_for(style);
  if (font == nullptr) font = ImGui::GetFont();
  const Rgb colour = colour_for(style);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, packed(colour), text.data(),
                                      text.data() + text.size());
  // Painted text is no toolkit item, so record() would read the rectangle of some earlier widget;
  // the entry is built here from the measured size.
  if (log_ != nullptr) {
    const ImVec2 size = text_size(text, style);
    WidgetRecord w;
    w.kind = "label";
    w.label = std::string(text);
    w.min = at;
    w.max = {at.x + size.x, at.y + size.y};
    w.colour = Rgba{colour};
    w.text_size = font->FontSize;
    w.strong = style.strong || style.role == TextStyle::Role::Heading;
    log_->widgets.push_back(std::move(w));
  }
}

// The room from the cursor to the innermost right edge or to the end of the content region,
// whichever is nearer. With 800 left in the region, the cursor at 120 and an edge at 570, the
// result is 450.
float Ui::avail_width() const {
  float avail = ImGui::GetContentRegionAvail().x;
  if (!right_edges_.empty()) {
    avail = std::min(avail, right_edges_.back() - ImGui::GetCursorScreenPos().x);
  }
  return std::max(avail, 0.0f);
}

// Unlike avail_width, this ignores the current content region, which inside a table is just the
// column. A field can so ask for more than its column offers at the moment.
float Ui::width_to_edge() const {
  const float x = ImGui::GetCursorScreenPos().x;
  const float right = right_edges_.empty()
                          ? ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x
                          : right_edges_.back();
  return std::max(right - x, 0.0f);
}

// The edge is an absolute screen x. An inner edge replaces the outer one until it is popped, so
// each push needs its pop; popping an empty stack does nothing.
void Ui::push_right_edge(float right) { right_edges_.push_back(right); }
void Ui::pop_right_edge() {
  if (!right_edges_.empty()) right_edges_.pop_back();
}

}  // namespace keel::gui::panels
