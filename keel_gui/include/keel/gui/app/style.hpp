#pragma once

#include <cstdint>

struct ImGuiStyle;

namespace keel::gui::app {

/// An sRGB colour, 8 bits a channel.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// The window's twelve colours for one theme.
struct Palette {
  Rgb background;
  Rgb panel;
  Rgb surface;
  Rgb border;
  Rgb text;
  Rgb muted_text;
  Rgb accent;
  Rgb accent_tint;
  Rgb success;
  Rgb link;
  Rgb warning;
  Rgb error;
  Rgb faint_stripes;
  Rgb widget_resting;
  Rgb widget_hovered;
};

const Palette& palette(bool dark) noexcept;

/// The fill of the navigation panel and the status bar.
Rgb side_fill(bool dark) noexcept;
/// The fill of the central page.
Rgb page_fill(bool dark) noexcept;

/// Point sizes of the window's text.
struct TextSizes {
  static constexpr float kHeading = 22.0f;
  static constexpr float kBody = 14.0f;
  static constexpr float kButton = 14.0f;
  static constexpr float kMonospace = 13.0f;
  static constexpr float kSmall = 12.0f;
};

/// Writes the window's colours, corner radii and spacing for one theme into `style`.
void apply_style(ImGuiStyle& style, bool dark);

}  // namespace keel::gui::app
