#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  /// The first window named `title` among the root's children, or inside a window manager's
  /// frame among theirs.
  std::optional<WindowInfo> find(const std::string& title);
  /// The pixel at (x, y) inside the window; none when it cannot be read.
  std::optional<Pixel> pixel(const WindowInfo& window, int x, int y);
  /// The raw pixel values of a rectangle of the window, rows top first, read at once; empty
  /// when it cannot be read. For comparing two looks of the same place.
  std::vector<std::uint32_t> capture(const WindowInfo& window, int x, int y, int width, int height);

  /// Input as a user gives it, through the X server's test extension. Each call is sent at
  /// once (flushed); false when the extension, the key name or the window is not there.
  /// `key` takes an X key name ("BackSpace", "Control_L", "a").
  bool key(const std::string& name, bool down);
  bool button(int number, bool down);
  /// Moves the pointer to (x, y) inside the window.
  bool move_to(const WindowInfo& window, int x, int y);
  /// Gives the window the keyboard focus.
  void focus(const WindowInfo& window);

 private:
  explicit X11Probe(void* display) : display_(display) {}
  void* display_;
};

}  // namespace keel::gui::testing
