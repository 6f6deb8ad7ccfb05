#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/pages/ui.hpp"

namespace keel::gui::testing {

/// Runs frames of a page without a GPU: a toolkit context of its own with the window's fonts
/// built into the atlas (no renderer), the window's palette applied, and a `WidgetLog` of
/// each frame. Time moves only by `advance` and a fixed step per frame, so time rules run
/// without sleeping. Makes its context current while it draws; one thread.
class PageHarness {
 public:
  using Draw = std::function<void(panels::Ui&)>;

  struct Options {
    ImVec2 size{1180.0f, 720.0f};
    bool dark = true;
  };

  PageHarness();
  explicit PageHarness(Options options);
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  /// One frame: `draw` into a window that fills the display; returns that frame's log.
  const panels::WidgetLog& frame(const Draw& draw);
  /// Runs `n` frames; returns the last one's log.
  const panels::WidgetLog& frames(int n, const Draw& draw);

  /// Puts the pointer at a point (screen points) for the next frames.
  void point_at(ImVec2 at);
  /// Moves the pointer over the last frame's widget labelled `label`, then runs a frame with
  /// the button pressed and one with it released. False when no such widget was drawn.
  bool click(std::string_view label, const Draw& draw);
  /// Presses and releases at a point, a frame each.
  void click_at(ImVec2 at, const Draw& draw);
  /// A frame with the button pressed at a point, and one with it released where it is.
  void press(ImVec2 at, const Draw& draw);
  void release(const Draw& draw);
  /// A frame with the pointer at a point and the wheel turned by `lines` (negative: down).
  void scroll_at(ImVec2 at, float lines, const Draw& draw);

  /// Adds `by` to the time of the next frame (besides the fixed step of each frame).
  void advance(std::chrono::milliseconds by);
  /// Switches the theme from the next frame on (palette and the dark flag).
  void set_dark(bool dark);
  bool dark() const noexcept { return dark_; }

  const panels::WidgetLog& log() const noexcept { return log_; }
  const fonts::ImGuiFonts& fonts() const noexcept { return *fonts_; }
  ImGuiContext* context() const noexcept { return context_; }

  /// The characters of the last frame's texts that the fonts have no glyph for, each as the
  /// text and the code point ("U+25CF in \"●\"").
  std::vector<std::string> missing_glyphs() const;

  /// Milliseconds each frame adds by itself.
  static constexpr float kFrameStepMs = 16.0f;

 private:
  ImGuiContext* context_;
  std::unique_ptr<fonts::ImGuiFonts> fonts_;
  panels::WidgetLog log_;
  Options options_;
  bool dark_;
  bool styled_dark_;
  float extra_ms_ = 0.0f;
  ImVec2 pointer_{-1.0f, -1.0f};
  bool pressed_ = false;
  float wheel_ = 0.0f;
};

}  // namespace keel::gui::testing
