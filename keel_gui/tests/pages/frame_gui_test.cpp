// The window program on a virtual display: the frame around the pages in the dark theme's
// colours, read back as a screenshot would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/pages/palette.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/x11_probe.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "pages/window_program.hpp"

namespace keel::gui::panels {
namespace {

using core::testing::eventually;
using core::testing::slurp;
using gui::testing::Pixel;
using gui::testing::X11Probe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Pixel pixel_of(Rgb c) { return {c.r, c.g, c.b}; }

// The points of a rectangle (step 1) whose pixel is `want`.
int count(X11Probe& probe, const gui::testing::WindowInfo& w, int x0, int y0, int x1, int y1,
          Pixel want) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += probe.pixel(w, x, y) == want;
  }
  return n;
}

TEST(WindowFrame, NavigationAndStatusBarInTheDarkThemesColours) {
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  core::testing::TempDir home;
  const auto paths = core::AppPaths::below_home(home.path());
  core::Settings settings;
  settings.network.port = core::testing::free_port();
  settings.network.advertise_bonjour = false;
  settings.app.theme = core::Theme::Dark;
  ASSERT_TRUE(core::SettingsStore::in_folder(paths.data_dir).save(core::OsFileSystem{}, settings));

  auto child = gui::testing::start_window_program(home, *display);
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display->name());
  ASSERT_TRUE(probe);
  const auto w = gui::testing::shown_window(*probe);
  ASSERT_TRUE(w) << slurp(home / "stderr.txt");

  const Palette& p = palette(true);
  const int width = w->width;
  const int height = w->height;
  // The navigation column's fill below the page rows, the page's fill right of it.
  ASSERT_TRUE(
      eventually([&] { return probe->pixel(*w, 92, height - 120) == pixel_of(p.panel); }, 10s));
  EXPECT_EQ(probe->pixel(*w, width - 40, height - 120), pixel_of(p.background));
  // The current page (Library) is highlighted in its row with the accent bar at its left
  // edge; the brand's sun is the same accent colour, so the bar is looked for below it.
  const int row_x = static_cast<int>(kNavigationWidth) - 40;
  int highlight_top = -1;
  for (int y = 40; y < 200 && highlight_top < 0; ++y) {
    if (probe->pixel(*w, row_x, y) == pixel_of(p.accent_soft)) highlight_top = y;
  }
  ASSERT_GE(highlight_top, 0) << "no highlighted navigation row";
  EXPECT_GT(count(*probe, *w, 10, highlight_top + 6, 13, highlight_top + 20, pixel_of(p.accent)),
            20);
  // The row below (Sources) is not highlighted.
  EXPECT_EQ(probe->pixel(*w, row_x, highlight_top + 40), pixel_of(p.panel));

  // The status bar: its fill at the right end, the server's dot once it runs, the weak text.
  EXPECT_EQ(probe->pixel(*w, width - 10, height - 4), pixel_of(p.panel));
  const int bar_left = static_cast<int>(kNavigationWidth);
  EXPECT_TRUE(eventually(
      [&] {
        return count(*probe, *w, bar_left + 10, height - 28, bar_left + 26, height - 4,
                     pixel_of(p.good)) > 10;
      },
      20s))
      << slurp(paths.logs_dir / "server.log");
  int text = 0;
  for (int y = height - 26; y < height - 6; ++y) {
    for (int x = bar_left + 30; x < bar_left + 120; x += 2) {
      const auto px = probe->pixel(*w, x, y);
      text += px && *px != pixel_of(p.panel);
    }
  }
  EXPECT_GT(text, 20) << "no status text";

  EXPECT_TRUE(gui::testing::quit_window_program(*child));
}

}  // namespace
}  // namespace keel::gui::panels
