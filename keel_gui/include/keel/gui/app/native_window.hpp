#pragma once

#include <optional>
#include <string>

namespace keel::gui::app {

/// A size in points.
struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

/// The GUI's colour mode preference.
enum class ThemePreference { FollowSystem, Light, Dark };

/// What the frame logic asks of the native window and the toolkit. Main thread only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void set_visible(bool visible) = 0;
  /// Stops being minimised.
  virtual void restore() = 0;
  virtual void focus() = 0;
  /// Ends the window loop after this frame.
  virtual void close() = 0;
  /// Whether the user asked to close the window since the last frame.
  virtual bool close_requested() = 0;
  /// Keeps the window open after `close_requested` said true.
  virtual void cancel_close() = 0;
  /// None when the windowing layer does not know.
  virtual std::optional<bool> minimized() = 0;
  virtual std::optional<Size> inner_size() = 0;
  virtual std::optional<Size> monitor_size() = 0;
  virtual void set_inner_size(Size size) = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  virtual void set_theme(ThemePreference preference) = 0;
  /// The GUI's current mode (the preference resolved).
  virtual bool dark() const = 0;
};

}  // namespace keel::gui::app
