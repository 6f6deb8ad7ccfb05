#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keel::gui::testing {

/// A top-level window as the X server sees it.
struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  /// Mapped and visible on the screen.
  bool viewable = false;
};

struct Pixel {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

/// A connection of its own to a display, to find a program's window and read its pixels the
/// way a screenshot would.
class X11Probe {
 public:
  /// None when the display cannot be opened.
  static std::unique_ptr<X11Probe> open(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  /// The first child of the root window whose name is `title`.
  std::optional<WindowInfo> find(const std::string& title);
  /// The pixel at (x, y) inside the window; none when it cannot be read.
  std::optional<Pixel> pixel(const WindowInfo& window, int x, int y);

 private:
  explicit X11Probe(void* display) : display_(display) {}
  void* display_;
};

}  // namespace keel::gui::testing
