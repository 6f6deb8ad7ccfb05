#include <gtest/gtest.h>

#include <cstdlib>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/tray/open_tray.hpp"

namespace keel::gui::tray {
namespace {

// Both cases fail before anything is shown, so they share one process in either order.
TEST(TrayHeadless, NoBusOrNoDisplayIsNoTray) {
  core::testing::TempDir icons;
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", icons.path().c_str(), 1);  // no "bus" socket in it
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto no_bus = open_tray({[] {}, icons / "tray"});
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error(), TrayError::NoSessionBus);
  EXPECT_EQ(tray_error_text(no_bus.error()), "no session bus for the tray icon");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (icons / "none").string()).c_str(), 1);
  auto no_display = open_tray({[] {}, icons / "tray"});
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error(), TrayError::NoDisplay);
  EXPECT_EQ(tray_error_text(no_display.error()), "no display for the tray icon");
}

}  // namespace
}  // namespace keel::gui::tray
