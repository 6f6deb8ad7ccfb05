/*
 * Looks at an X display from outside the program under test, and acts on it as a user would.
 * find() gives a window by its title, and that WindowInfo is what the pixel, pointer and focus
 * methods work on. Keys and buttons go through XTest to whatever has the focus or lies under the
 * pointer, so focus() or move_to() comes first.
 */
#include "keel/gui/testing/x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace keel::gui::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Ignores errors of windows that vanish between the listing and the look.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Scales one colour field to 0..255. With mask 0xF800 the shift is 11 and the maximum 31, so a
// field of 16 becomes 16 * 255 / 31 = 131. A zero mask has no lowest bit to find and would keep
// the loop from ending.
std::uint8_t channel(unsigned long value, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max);
}

}  // namespace

std::unique_ptr<X11Probe> X11Probe::open(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return nullptr;
  // The handler applies to the whole process. Xlib's default one would end the program on the
  // first error.
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<X11Probe>(new X11Probe(d));
}

X11Probe::~X11Probe() { XCloseDisplay(dpy(display_)); }

// Searches breadth first through three levels below the root and wants the exact title. A window
// that is not viewable is found too, with that flag false.
std::optional<WindowInfo> X11Probe::find(const std::string& title) {
  Display* d = dpy(display_);
  // A window manager puts each program's window inside a frame of its own: the root's children
  // first, then theirs.
  std::vector<Window> level{DefaultRootWindow(d)};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (const Window w : level) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      // The window went away since it was listed; its siblings are still searched.
      if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) continue;
      for (unsigned int i = 0; i < count; ++i) {
        char* name = nullptr;
        const bool named = XFetchName(d, children[i], &name) != 0 && name != nullptr;
        const bool match = named && title == name;
        if (named) XFree(name);
        XWindowAttributes attrs{};
        if (match && XGetWindowAttributes(d, children[i], &attrs) != 0) {
          // The id is copied out before the list it came from is freed.
          const WindowInfo found{children[i], attrs.width, attrs.height,
                                 attrs.map_state == IsViewable};
          XFree(children);
          return found;
        }
        next.push_back(children[i]);
      }
      if (children != nullptr) XFree(children);
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::optional<Pixel> X11Probe::pixel(const WindowInfo& window, int x, int y) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, window.id, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  Pixel p{channel(value, image->red_mask), channel(value, image->green_mask),
          channel(value, image->blue_mask)};
  XDestroyImage(image);
  return p;
}

// Gives the server's raw pixel values row by row, without the scaling pixel() does: at width 4,
// column 1 of row 2 is element 9. Empty when the size is not positive or the image cannot be read.
std::vector<std::uint32_t> X11Probe::capture(const WindowInfo& window, int x, int y, int width,
                                             int height) {
  std::vector<std::uint32_t> out;
  if (width <= 0 || height <= 0) return out;
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, window.id, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      out.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row)));
    }
  }
  XDestroyImage(image);
  return out;
}

// Takes an X keysym name such as "Return" and presses or releases the key that carries it.
// Modifiers are not added: a shifted character needs its own call for the shift key.
bool X11Probe::key(const std::string& name, bool down) {
  Display* d = dpy(display_);
  const KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return false;
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  const bool sent = XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime) != 0;
  // Xlib buffers requests; without the flush the event could wait for a later call.
  XFlush(d);
  return sent;
}

bool X11Probe::button(int number, bool down) {
  Display* d = dpy(display_);
  const bool sent =
      XTestFakeButtonEvent(d, static_cast<unsigned>(number), down ? True : False, CurrentTime) != 0;
  XFlush(d);
  return sent;
}

// XTest moves the pointer in screen coordinates: with the window at (100, 50), the point (10, 20)
// becomes (110, 70).
bool X11Probe::move_to(const WindowInfo& window, int x, int y) {
  Display* d = dpy(display_);
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  if (XTranslateCoordinates(d, window.id, DefaultRootWindow(d), x, y, &root_x, &root_y, &child) ==
      0) {
    return false;
  }
  const bool sent = XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime) != 0;
  XFlush(d);
  return sent;
}

void X11Probe::focus(const WindowInfo& window) {
  Display* d = dpy(display_);
  XSetInputFocus(d, window.id, RevertToPointerRoot, CurrentTime);
  XFlush(d);
}

}  // namespace keel::gui::testing
