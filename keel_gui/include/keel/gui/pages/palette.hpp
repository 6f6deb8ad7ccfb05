#pragma once

#include <array>
#include <cstdint>

#include "keel/gui/host/notices.hpp"
#include "keel/gui/model/tone.hpp"

struct ImGuiStyle;

/// The window's colours: one palette in a light and a dark set, the card frame, the status
/// tones. Pure values; `apply_palette` writes them into the toolkit's style.
namespace keel::gui::panels {

/// An opaque sRGB colour, 8 bits a channel.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// A colour with straight (not premultiplied) alpha.
struct Rgba {
  Rgb rgb;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

/// The twelve colours of one theme, in their fixed order.
struct Palette {
  Rgb background;   ///< 0: the central area
  Rgb panel;        ///< 1: the navigation column and the status bar
  Rgb card_fill;    ///< 2: card fill, hovered navigation row
  Rgb card_stroke;  ///< 3: card border, grid lines
  Rgb text_strong;  ///< 4: selected navigation text, notice text
  Rgb text_muted;   ///< 5: other navigation texts; the neutral tone
  Rgb accent;       ///< 6: primary button fill, selection bar
  Rgb accent_soft;  ///< 7: selected navigation row
  Rgb good;         ///< 8: green
  Rgb info;         ///< 9: blue
  Rgb warning;      ///< 10: amber
  Rgb bad;          ///< 11: red
  /// Whether this is the dark set.
  bool dark = false;

  /// The colours by index, 0 to 11.
  std::array<Rgb, 12> entries() const noexcept;
};

/// The set for the toolkit's dark-mode flag.
const Palette& palette(bool dark) noexcept;

/// The colour of a state label, page mark or dot: Ok good, Info info, Warning warning, Error
/// bad, Muted the neutral text_muted.
Rgb tone_colour(const Palette& p, model::Tone tone) noexcept;
/// The tone of a badge by its number: 0 good, 1 info, 2 warning, 3 bad, 4 and above neutral.
model::Tone tone_by_number(unsigned n) noexcept;
/// A notice's colour: info for Info, warning for Warning, bad for Error.
Rgb notice_colour(const Palette& p, NoticeKind kind) noexcept;
/// A status colour with its alpha replaced by 51 (dark) or 36 (light).
Rgba tinted(Rgb colour, bool dark) noexcept;

/// A framed box: stroke, fill, inner margins and corner radius, in points.
struct FrameStyle {
  Rgba fill;
  Rgb stroke;
  float stroke_width = 1.0f;
  float margin_x = 0.0f;
  float margin_y = 0.0f;
  float radius = 0.0f;
  friend bool operator==(const FrameStyle&, const FrameStyle&) = default;
};

/// The card frame of the current theme: card_fill, a 1-point card_stroke, margin 12, radius 8.
FrameStyle card_frame(bool dark) noexcept;
/// A notice box: 1-point stroke in the notice's colour, its tinted fill, margins 10 by 6,
/// radius 6.
FrameStyle notice_frame(NoticeKind kind, bool dark) noexcept;

/// The text colour of the primary button: (26, 18, 0) dark, white light.
Rgb primary_text(bool dark) noexcept;

/// The brand mark's colours, the same in both themes.
inline constexpr Rgb kBrandSquare{29, 34, 68};
inline constexpr Rgb kBrandSun{242, 169, 59};
inline constexpr Rgb kBrandHorizon{255, 234, 184};

/// The window's theme set-up: the palette in the toolkit's visuals (text, frames, buttons,
/// window fill = card_fill with a 1-point card_stroke border, panels = background), its
/// corner radii and spacing.
void apply_palette(ImGuiStyle& style, bool dark);

}  // namespace keel::gui::panels
