// The pairing code as the window draws it, read back from the screen and decoded by zbarimg.
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <vector>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/gl_window.hpp"

namespace keel::gui::panels {
namespace {

using core::testing::TempDir;

// Draws the away-from-home card over `model` in a window and returns the screen as a PNG file.
std::filesystem::path screenshot(const model::AppModel& model, bool dark, const TempDir& dir,
                                 const char* name) {
  gui::testing::GlWindow window(560, 620);
  std::vector<std::uint8_t> pixels;
  std::vector<UiCommand> commands;
  for (int i = 0; i < 2; ++i) {
    pixels = window.frame([&] {
      Ui ui(dark);
      screens::away_from_home(ui, *model.remote, model, commands);
    });
  }
  const auto path = dir / name;
  EXPECT_NE(stbi_write_png(path.c_str(), window.width(), window.height(), 4, pixels.data(),
                           window.width() * 4),
            0);
  return path;
}

TEST(PairingCodeOnScreen, DecodesToTheInviteLinkTheHubMade) {
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  ::setenv("DISPLAY", display->name().c_str(), 1);
  TempDir dir;
  auto clock = std::make_shared<core::testing::ManualClock>();
  auto hub = server::remote::RemoteHub::make(dir.path(), clock);
  ASSERT_TRUE(hub->identity());
  const auto invite = hub->create_invite();
  ASSERT_TRUE(invite);
  ASSERT_TRUE(invite->link.starts_with(server::remote::kPairLinkPrefix)) << invite->link;

  model::AppModel model;
  model.now_ms = clock->now_ms();
  model.remote = hub->view();
  ASSERT_TRUE(model.remote->invite);
  ASSERT_EQ(model.remote->invite->link, invite->link);

  for (const bool dark : {true, false}) {
    const auto png = screenshot(model, dark, dir, dark ? "dark.png" : "light.png");
    const auto decoded = core::testing::run_tool(
        {"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    // zbarimg ends each symbol with a line feed.
    EXPECT_EQ(decoded.out, invite->link + "\n") << (dark ? "dark" : "light");
  }
}

}  // namespace
}  // namespace keel::gui::panels
