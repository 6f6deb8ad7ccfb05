#include "keel/gui/testing/x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace keel::gui::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Ignores errors of windows that vanish between the listing and the look.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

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
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<X11Probe>(new X11Probe(d));
}

X11Probe::~X11Probe() { XCloseDisplay(dpy(display_)); }

std::optional<WindowInfo> X11Probe::find(const std::string& title) {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<WindowInfo> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (title == name) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, children[i], &attrs) != 0) {
          found = WindowInfo{children[i], attrs.width, attrs.height, attrs.map_state == IsViewable};
        }
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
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

}  // namespace keel::gui::testing
