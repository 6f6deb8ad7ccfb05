// The window program on a virtual display with a real folder of films: the Library page lists
// them and each row shows its title's thumbnail, read back as a screenshot would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/navigation.hpp"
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

struct Box {
  int x0 = 1 << 30;
  int y0 = 1 << 30;
  int x1 = -1;
  int y1 = -1;
  int count = 0;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

// The pixels of the page area (right of the navigation) that `is` accepts, and their bounds.
template <class Pred>
Box find_pixels(X11Probe& probe, const gui::testing::WindowInfo& w, Pred is) {
  Box box;
  const int left = static_cast<int>(kNavigationWidth);
  for (int y = 40; y < 400; ++y) {
    for (int x = left; x < left + 260; ++x) {
      const auto px = probe.pixel(w, x, y);
      if (!px || !is(*px)) continue;
      ++box.count;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x);
      box.y1 = std::max(box.y1, y);
    }
  }
  return box;
}

TEST(LibraryWindow, EachRowShowsItsFilmsThumbnail) {
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  core::testing::TempDir home;
  const auto media = home / "media";
  fs::create_directories(media);
  // Two films of one flat colour each, so their thumbnails are easy to tell on the screen.
  core::testing::make_fixture({"-f", "lavfi", "-i",
                               "color=c=0x00ff00:size=320x180:rate=10:duration=2", "-pix_fmt",
                               "yuv420p", (media / "Green Valley.mp4").string()});
  core::testing::make_fixture({"-f", "lavfi", "-i",
                               "color=c=0xff00ff:size=320x180:rate=10:duration=2", "-pix_fmt",
                               "yuv420p", (media / "Magenta Night.mp4").string()});

  const auto paths = core::AppPaths::below_home(home.path());
  auto settings = gui::testing::quick_window_settings(media);
  settings.app.theme = core::Theme::Dark;
  ASSERT_TRUE(gui::testing::save_window_settings(home, settings));

  auto child = gui::testing::start_window_program(home, *display);
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display->name());
  ASSERT_TRUE(probe);
  const auto w = gui::testing::shown_window(*probe);
  ASSERT_TRUE(w) << slurp(home / "stderr.txt");

  // Both thumbnails appear once the films are read and their pictures made. Frames drawn while
  // the table still changes (seen on a loaded machine: one picture cut short by a few pixels, the
  // rows that much farther apart) are waited past: the wait ends at the first frame where each
  // fills the 64 by 36 point picture of its row's Title cell, at the same left edge, the rows
  // one title row apart. A table that never looks so fails with the last frame's figures.
  auto green = [](Pixel p) { return p.g > 200 && p.r < 70 && p.b < 70; };
  auto magenta = [](Pixel p) { return p.r > 200 && p.b > 200 && p.g < 70; };
  auto fills_its_picture = [](const Box& b) {
    return std::abs(b.width() - 64) <= 2 && std::abs(b.height() - 36) <= 2 &&
           b.count > 64 * 36 * 9 / 10;
  };
  Box g;
  Box m;
  EXPECT_TRUE(eventually(
      [&] {
        g = find_pixels(*probe, *w, green);
        m = find_pixels(*probe, *w, magenta);
        return fills_its_picture(g) && fills_its_picture(m) && g.x0 == m.x0 &&
               std::abs(std::abs(g.y0 - m.y0) - (library::kTitleRowHeight + 6.0f)) <= 1.5f;
      },
      60s))
      << "green " << g.count << " pixels, " << g.width() << "x" << g.height() << " at " << g.x0
      << "," << g.y0 << "; magenta " << m.count << " pixels, " << m.width() << "x" << m.height()
      << " at " << m.x0 << "," << m.y0 << "\n"
      << slurp(paths.logs_dir / "server.log");

  EXPECT_TRUE(gui::testing::quit_window_program(*child));
}

}  // namespace
}  // namespace keel::gui::panels
