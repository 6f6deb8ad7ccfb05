/*
 * Draws a title in a GL window under a virtual display and checks the pixels, which shows that the
 * fallback font reaches the screen and not just the atlas. The same drawing runs twice, once with
 * the real candidates and once with a path that doesn't exist, and the two pictures and logs are
 * compared.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/core/testing/captured_log.hpp"
#include "keel/gui/fonts/fonts.hpp"
#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/gl_window.hpp"

namespace keel::gui::fonts {
namespace {

using core::testing::CapturedLog;
using gui::testing::GlWindow;
using gui::testing::VirtualDisplay;

constexpr const char* kTitle = "日本語のタイトル Tokyo";

struct Shot {
  std::vector<std::uint8_t> pixels;
  std::vector<std::string> log;
};

// A few frames of the window's font steps with a Japanese title on screen; the last frame's
// pixels.
Shot draw_title(std::vector<FontCandidate> candidates) {
  GlWindow window(320, 80);
  ImGuiFonts target(window.context(), &GlWindow::upload_fonts);
  WindowFonts fonts(std::move(candidates));
  CapturedLog log;
  Shot shot;
  // Fonts asked for inside a frame are built by a later `before_frame` call, so a single frame
  // could still show the toolkit's own; the loop keeps only the last picture.
  for (int i = 0; i < 3; ++i) {
    shot.pixels = window.frame(
        [&] {
          fonts.frame(target, true);
          ImGui::TextUnformatted(kTitle);
        },
        [&] { target.before_frame(); });
  }
  shot.log = log.lines();
  return shot;
}

TEST(WindowFontsOnScreen, JapaneseTitleDrawsWithTheFallbackFont) {
  const auto installed = first_existing(east_asian_candidates());
  if (!installed) GTEST_SKIP() << "no East Asian font installed (scripts/setup.sh installs one)";
  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  ::setenv("DISPLAY", display->name().c_str(), 1);

  const Shot with_font = draw_title(east_asian_candidates());
  const Shot without = draw_title({{"/nonexistent/fonts/none.ttc", 0}});

  EXPECT_EQ(with_font.log,
            std::vector<std::string>{"info loaded a font for East Asian titles path=" +
                                     installed->path.string()});
  EXPECT_EQ(without.log,
            std::vector<std::string>{"warning no system font for East Asian titles was found"});
  ASSERT_EQ(with_font.pixels.size(), without.pixels.size());
  std::size_t differing = 0;
  std::size_t lit = 0;
  // Steps by four bytes, so one channel of each pixel is compared; each true comparison adds 1.
  for (std::size_t i = 0; i < with_font.pixels.size(); i += 4) {
    differing += with_font.pixels[i] != without.pixels[i];
    lit += with_font.pixels[i] > 128;
  }
  // Glyphs where the run without the font drew its stand-in marks.
  EXPECT_GT(differing, 200u);
  // Without this a blank picture from the first run could pass, since it also differs from the
  // other.
  EXPECT_GT(lit, 200u);
}

}  // namespace
}  // namespace keel::gui::fonts
