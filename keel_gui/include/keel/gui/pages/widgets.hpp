#pragma once

#include <imgui.h>

#include <chrono>
#include <string>
#include <string_view>

#include "keel/gui/model/tone.hpp"
#include "keel/gui/pages/palette.hpp"
#include "keel/gui/pages/ui.hpp"

/// The small widgets every page draws with: text roles, the card and notice frames, buttons,
/// grid rows and empty states. Each draws at the cursor of the area it is given.
namespace keel::gui::panels {

/// Content drawn while this lives is framed: the box spans the area's width and grows with
/// the content, painted behind it with `style`. Frames nest.
class Framed {
 public:
  Framed(Ui& ui, const FrameStyle& style);
  ~Framed();
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;

 private:
  Ui& ui_;
  FrameStyle style_;
  ImVec2 start_;
  float width_;
  ImDrawListSplitter splitter_;
};

/// A grid of `columns` columns named `id`, with the given spacing between cells; rows are
/// added by the row widgets below. Draws nothing when the toolkit clips it away.
class Grid {
 public:
  Grid(std::string_view id, int columns, ImVec2 spacing = {14.0f, 6.0f});
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  explicit operator bool() const noexcept { return open_; }

 private:
  bool open_ = false;
};

/// The text in the strong style at size 15, then 2 points of space (a card's sub-heading).
void card_title(Ui& ui, std::string_view text);
inline void sub_heading(Ui& ui, std::string_view text) { card_title(ui, text); }
/// The text in the strong style at size 17.
void section_title(Ui& ui, std::string_view text);
inline void section_heading(Ui& ui, std::string_view text) { section_title(ui, text); }
/// Small, weak, wrapped text.
void help_text(Ui& ui, std::string_view text);
void help_text_owned(Ui& ui, std::string text);
/// A weak label that wraps at the available width.
void note_text(Ui& ui, std::string_view text);
/// A page's title in the heading style; returns whether it was clicked.
bool page_title(Ui& ui, std::string_view text);
/// A plain label; returns whether it was clicked.
bool text_label(Ui& ui, std::string_view text);
/// A wrapped label in `colour`.
void tinted_label(Ui& ui, Rgb colour, std::string_view text);
/// A one-line label cut with an ellipsis to the width left in its cell, the whole text its
/// hover text when cut. For cells of a fixed width: in a column that fits its content, the cut
/// text would keep the column narrow. Returns whether it was cut.
bool fitted_label(Ui& ui, std::string_view text, const TextStyle& style = {});

/// Starts a row of a two-column label/control grid: the label in the first cell, lowered to
/// the baseline of the control that follows it in the second.
void control_row_label(Ui& ui, std::string_view label);
/// One grid row: the label weak, the value plain.
void grid_pair(Ui& ui, std::string_view label, std::string_view value);
inline void info_row(Ui& ui, std::string_view caption, std::string_view value) {
  grid_pair(ui, caption, value);
}
/// One grid row: the label, then an integer drag value bound to `field`, clamped to
/// `min`..`max` (inclusive), the unit right after the number; `speed` steps per point dragged.
/// Writes `field` only when the user changes it; returns whether they did.
bool number_row(Ui& ui, std::string_view label, int& field, int min, int max, std::string_view unit,
                float speed = 1.0f);

/// 24 points of space, then a centred column: the title strong at 17, 4 points, the text weak.
void empty_state(Ui& ui, std::string_view title, std::string_view text);
/// The inside of `empty_note`: the title strong at 17, 4 points, the text weak and wrapped.
void empty_note_body(Ui& ui, std::string_view title, std::string_view text);
/// 24 points of space, then `empty_note_body` in a centred column.
void empty_note(Ui& ui, std::string_view title, std::string_view text);

/// A button greyed out and inert when not enabled; returns whether it was clicked.
bool enabled_button(Ui& ui, bool enabled, std::string_view caption);
inline bool gated_button(Ui& ui, bool enabled, std::string_view caption) {
  return enabled_button(ui, enabled, caption);
}
/// The accent-filled button with strong text ((26, 18, 0) dark, white light); disabled it
/// keeps its fill, faded, and ignores clicks.
bool primary_button_body(Ui& ui, bool enabled, std::string_view caption);
bool primary_button(Ui& ui, bool enabled, std::string_view caption);

/// A label on a rounded fill of its tone: the text's size plus 16 wide and 4 high, radius 9,
/// the tone's tinted fill, the text in the tone's colour.
void badge(Ui& ui, std::string_view text, model::Tone tone);
/// A filled circle of radius 4 in the tone's colour, in a 10 by 10 point cell.
void status_dot(Ui& ui, model::Tone tone);

/// How long a destructive confirmation stays inert after it appears.
inline constexpr std::chrono::milliseconds kConfirmDelay{300};
/// The confirming button of a two-step question. It is enabled only once the pointer's button
/// is up at least `kConfirmDelay` after the confirmation first appeared (by the frame's time),
/// so the second half of a double-click never confirms. Returns whether it was clicked.
bool confirm_button(Ui& ui, std::string_view caption);

enum class Confirmation { None, Confirmed, Cancelled };
/// The confirming button and a "Cancel" button beside it.
Confirmation confirm_buttons(Ui& ui, std::string_view confirm_caption);

/// From the cursor, leaves room for `width` points at the right end of the area (for content
/// laid out from right to left).
void align_right(Ui& ui, float width);
/// The width a button (small or not) with `caption` takes in the current font.
float button_width(std::string_view caption);

}  // namespace keel::gui::panels
