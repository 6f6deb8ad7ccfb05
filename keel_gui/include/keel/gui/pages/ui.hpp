#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/pages/palette.hpp"

namespace keel::gui::fonts {
class ImGuiFonts;
}
namespace keel::gui::thumbs {
class ThumbTextures;
}

namespace keel::gui::panels {

/// One widget as a frame drew it: what a test looks for and clicks.
struct WidgetRecord {
  /// "label", "button", "checkbox", "field", "drag", "combo", "choice" (an entry of an open
  /// combo box), "row" or "thumb".
  std::string kind;
  /// The visible text (an id suffix after "##" left out).
  std::string label;
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
  bool selected = false;
  /// The text shown while the pointer rests on the widget; empty for none.
  std::string hover_text;
  /// Text widgets: the colour and pixel size of the text, and whether it is the strong face.
  Rgba colour;
  float text_size = 0.0f;
  bool strong = false;

  ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

/// One shape a frame painted.
struct PaintRecord {
  enum class Kind { Rect, Circle, Polygon, Line };
  Kind kind = Kind::Rect;
  ImVec2 min;
  ImVec2 max;
  Rgba colour;
  /// Corner radius of a rectangle, radius of a circle, width of a line.
  float size = 0.0f;
  /// Set for a rectangle's outline.
  bool stroke = false;
};

/// What one frame drew, in drawing order. Tests attach one to a `Ui`; the window does not.
struct WidgetLog {
  std::vector<WidgetRecord> widgets;
  std::vector<PaintRecord> paints;

  void clear() {
    widgets.clear();
    paints.clear();
  }
  /// The first widget whose label is `label`, or null.
  const WidgetRecord* find(std::string_view label) const;
  /// Every widget whose label is `label`.
  std::vector<const WidgetRecord*> all(std::string_view label) const;
};

/// How a label is drawn. Strong selects the strong colour and the SemiBold face, weak the
/// muted colour; a size of 0 is the role's own size.
struct TextStyle {
  enum class Role { Body, Small, Heading, Monospace };
  Role role = Role::Body;
  float size = 0.0f;
  bool strong = false;
  bool weak = false;
  bool wrap = false;
  std::optional<Rgb> colour;
};

/// The drawing area the pages draw into: the current toolkit window at the cursor, the theme
/// flag, the window's fonts, the frame time and, in tests, the log of what was drawn. Made
/// anew every frame; holds no state between frames. Window thread only.
class Ui {
 public:
  /// `fonts` may be null (the toolkit's default font at every size); `log` may be null.
  Ui(bool dark, const fonts::ImGuiFonts* fonts = nullptr, WidgetLog* log = nullptr);

  /// The toolkit's dark-mode flag.
  bool dark() const noexcept { return dark_; }
  const Palette& palette() const noexcept { return panels::palette(dark_); }
  /// The frame's time in milliseconds since the toolkit context started.
  double now_ms() const;

  /// A label; returns whether it was clicked.
  bool label(std::string_view text, const TextStyle& style = {});
  /// A button, greyed out and inert when not enabled; returns whether it was clicked.
  bool button(std::string_view caption, bool enabled = true, bool small = false);
  /// A check box bound to `value`; returns whether it changed.
  bool checkbox(std::string_view caption, bool& value);
  /// A one-line text field with a hint; `width` 0 takes the available width. Text longer than
  /// the field scrolls inside its frame while edited; a hint longer than it ends with an
  /// ellipsis; either, when cut, is the field's hover text.
  bool text_field(std::string_view id, std::string& text, std::string_view hint,
                  float width = 0.0f);
  /// An integer drag value clamped to `min`..`max` (inclusive), the unit shown after it; as
  /// wide as `drag_width` says. `value` is written only when the user changes the field, so a
  /// value out of bounds is shown clamped and left as it is. Returns whether it changed.
  bool drag_int(std::string_view id, int& value, int min, int max, std::string_view unit,
                float speed = 1.0f);
  /// The width of a drag value over `min`..`max`: the wider of the two bounds written with
  /// the unit, the frame's padding on both sides, and never below `kMinDragWidth`.
  float drag_width(int min, int max, std::string_view unit) const;
  static constexpr float kMinDragWidth = 40.0f;
  /// A block of the full available width and `height` that senses clicks; returns whether it
  /// was clicked. Recorded as a "row" named `name`.
  bool row(std::string_view id, std::string_view name, float height, bool selected);
  /// Empty space of the given size.
  void space(float height);

  /// The hover text of the last widget: recorded, and shown while the pointer rests on it.
  void hover_text(std::string_view text);
  /// Whether the pointer rests on the last widget.
  bool hovered() const;
  /// The rectangle of the last widget.
  ImVec2 item_min() const;
  ImVec2 item_max() const;

  /// Painting in the current window's draw list, in screen points.
  void fill_rect(ImVec2 min, ImVec2 max, Rgba colour, float radius);
  void stroke_rect(ImVec2 min, ImVec2 max, Rgb colour, float radius, float width);
  void fill_circle(ImVec2 centre, float radius, Rgb colour);
  void fill_polygon(const std::vector<ImVec2>& points, Rgb colour);
  void line(ImVec2 from, ImVec2 to, float width, Rgb colour);
  /// Text painted at a point, not laid out; recorded as a label.
  void paint_text(ImVec2 at, std::string_view text, const TextStyle& style);
  /// The size `text` takes in `style`, unwrapped.
  ImVec2 text_size(std::string_view text, const TextStyle& style) const;

  /// The width left right of the cursor, inside the innermost frame.
  float avail_width() const;
  /// The width from the cursor to the right end of the area: the innermost narrowed edge, or
  /// the window's content edge. Unlike `avail_width` it does not stop at a grid's column.
  float width_to_edge() const;
  /// Narrows the area to end at screen x `right` until the matching `pop_right_edge`.
  void push_right_edge(float right);
  void pop_right_edge();

  /// The toolkit font and colour for a style.
  ImFont* font_for(const TextStyle& style) const;
  Rgb colour_for(const TextStyle& style) const;

  WidgetLog* log() const noexcept { return log_; }

  /// The window's thumbnail textures and its request for another frame (while pictures load);
  /// without them thumbnails are painted as placeholders.
  void set_thumbs(thumbs::ThumbTextures* textures, std::function<void()> repaint);
  thumbs::ThumbTextures* thumbs() const noexcept { return thumbs_; }
  const std::function<void()>& repaint() const noexcept { return repaint_; }

  /// Records the toolkit's last item as a widget, for pieces that draw it with the toolkit
  /// directly.
  void record_item(std::string kind, std::string_view label, bool enabled, bool selected = false) {
    record(std::move(kind), label, enabled, selected);
  }

 private:
  void record(std::string kind, std::string_view label, bool enabled, bool selected = false);
  void record_paint(PaintRecord paint);

  bool dark_;
  const fonts::ImGuiFonts* fonts_;
  WidgetLog* log_;
  std::vector<float> right_edges_;
  thumbs::ThumbTextures* thumbs_ = nullptr;
  std::function<void()> repaint_;
};

/// `text` cut at a character boundary and ended with an ellipsis to fit `max_width` in `style`
/// (whole when it fits).
std::string ellipsize(const Ui& ui, std::string_view text, const TextStyle& style, float max_width);

/// The visible part of a toolkit label: the text before any "##".
std::string_view visible_label(std::string_view label) noexcept;

/// ImGui's packed colour.
ImU32 packed(Rgba colour) noexcept;
inline ImU32 packed(Rgb colour) noexcept { return packed(Rgba{colour}); }

}  // namespace keel::gui::panels
