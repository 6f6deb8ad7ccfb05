// The window program on a virtual display, typed into as a user types: key taps shorter than a
// frame (12 ms, and a burst of several in one go) all reach the Library page's filter field, read
// back as a screenshot would.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "keel/gui/testing/x11_probe.hpp"
#include "pages/window_program.hpp"

namespace keel::gui::panels {
namespace {

using core::testing::eventually;
using core::testing::slurp;
using gui::testing::WindowInfo;
using gui::testing::X11Probe;
using namespace std::chrono_literals;

// Titles in the library answer that are probed (neither settling nor processing).
int probed_titles(std::uint16_t port) {
  const auto answer =
      core::testing::run_tool({"curl", "-sf", "--max-time", "5",
                               "http://127.0.0.1:" + std::to_string(port) + "/v1/library"});
  if (answer.exit_code != 0) return -1;
  const auto doc = nlohmann::json::parse(answer.out, nullptr, false);
  if (!doc.is_object() || !doc.contains("items")) return -1;
  int n = 0;
  for (const auto& item : doc["items"]) {
    const auto state = item.value("state", std::string());
    n += state != "settling" && state != "processing";
  }
  return n;
}

struct Rect {
  ImVec2 min;
  ImVec2 max;
};

// Where the filter field is in the window: the Library toolbar drawn by the page harness in the
// page area's place (right of the navigation, with the page's margins).
Rect filter_field(const WindowInfo& w) {
  gui::testing::PageHarness::Options o;
  o.size = {static_cast<float>(w.width), static_cast<float>(w.height)};
  gui::testing::PageHarness h(o);
  model::AppModel model;
  std::vector<UiCommand> commands;
  const auto& log = h.frames(2, [&](Ui& ui) {
    ImGui::SetNextWindowPos({kNavigationWidth, 0.0f});
    ImGui::SetNextWindowSize({o.size.x - kNavigationWidth, o.size.y});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kPageMargin);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    library_toolbar(ui, model.library, commands);
    ImGui::End();
  });
  for (const auto& r : log.widgets) {
    if (r.kind == "field" && r.label == "Filter titles") return {r.min, r.max};
  }
  ADD_FAILURE() << "the toolbar drew no filter field";
  return {};
}

class Typist {
 public:
  Typist(X11Probe& probe, std::chrono::milliseconds hold) : probe_(probe), hold_(hold) {}
  // Presses and releases a key (with `modifier` held around it when given), holding it `hold`;
  // a hold of zero sends press and release in one go.
  void tap(const std::string& key, const char* modifier = nullptr) {
    if (modifier) ok_ &= probe_.key(modifier, true);
    ok_ &= probe_.key(key, true);
    if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
    ok_ &= probe_.key(key, false);
    if (modifier) ok_ &= probe_.key(modifier, false);
  }
  bool ok() const { return ok_; }

 private:
  X11Probe& probe_;
  std::chrono::milliseconds hold_;
  bool ok_ = true;
};

TEST(LibraryKeys, TapsShorterThanAFrameAllReachTheFilterField) {
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  core::testing::TempDir home;
  const auto media = home / "media";
  std::filesystem::create_directories(media);
  for (const char* name : {"Alpha Film.mp4", "Beta Film.mp4", "Gamma Film.mp4"}) {
    core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2",
                                 "-pix_fmt", "yuv420p", (media / name).string()});
  }
  const auto paths = core::AppPaths::below_home(home.path());
  auto settings = gui::testing::quick_window_settings(media);
  settings.jobs.thumbnails = false;
  ASSERT_TRUE(gui::testing::save_window_settings(home, settings));

  auto child = gui::testing::start_window_program(home, *display);
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display->name());
  ASSERT_TRUE(probe);
  const auto w = gui::testing::shown_window(*probe);
  ASSERT_TRUE(w) << slurp(home / "stderr.txt");
  ASSERT_TRUE(eventually([&] { return probed_titles(settings.network.port) == 3; }, 60s))
      << slurp(paths.logs_dir / "server.log");

  // The field itself: what it holds, its caret and its selection (the rows below it may still
  // change as the library's later jobs finish).
  const Rect field = filter_field(*w);
  auto look = [&] {
    return probe->capture(*w, static_cast<int>(field.min.x), static_cast<int>(field.min.y),
                          static_cast<int>(field.max.x - field.min.x),
                          static_cast<int>(field.max.y - field.min.y));
  };
  // The same look twice, half a second apart: nothing is on its way to the screen.
  auto settled = [&] {
    std::vector<std::uint32_t> a;
    EXPECT_TRUE(eventually(
        [&] {
          a = look();
          std::this_thread::sleep_for(500ms);
          return !a.empty() && look() == a;
        },
        30s));
    return a;
  };

  probe->focus(*w);
  ASSERT_TRUE(probe->move_to(*w, static_cast<int>((field.min.x + field.max.x) / 2),
                             static_cast<int>((field.min.y + field.max.y) / 2)));
  ASSERT_TRUE(probe->button(1, true));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(probe->button(1, false));
  // The empty field with the caret in it.
  const auto empty = settled();
  ASSERT_FALSE(empty.empty());

  // 12 ms taps: three letters, then three BackSpaces 50, 120 and 300 ms apart. A lost BackSpace
  // leaves a letter in the field.
  {
    Typist t(*probe, 12ms);
    for (const char* key : {"z", "q", "x"}) {
      t.tap(key);
      std::this_thread::sleep_for(60ms);
    }
    EXPECT_TRUE(eventually([&] { return look() != empty; }, 10s)) << "typing showed nothing";
    for (auto gap : {50ms, 120ms, 300ms}) {
      std::this_thread::sleep_for(gap);
      t.tap("BackSpace");
    }
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(eventually([&] { return look() == empty; }, 10s))
        << "a BackSpace tap of 12 ms was lost";
  }

  // 12 ms taps again: Ctrl+A and one BackSpace empty a field of several letters.
  {
    Typist t(*probe, 12ms);
    for (const char* key : {"z", "q", "x", "j"}) {
      t.tap(key);
      std::this_thread::sleep_for(60ms);
    }
    EXPECT_TRUE(eventually([&] { return look() != empty; }, 10s));
    std::this_thread::sleep_for(100ms);
    t.tap("a", "Control_L");
    std::this_thread::sleep_for(100ms);
    t.tap("BackSpace");
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(eventually([&] { return look() == empty; }, 10s))
        << "the Ctrl+A tap of 12 ms was lost";
  }

  // Faster than any frame: the letters, Ctrl+A and BackSpace sent in one go. (Each key once: the
  // windowing layer takes a second press of a key within the same millisecond for a duplicate.)
  {
    Typist t(*probe, 0ms);
    for (const char* key : {"z", "q", "x"}) t.tap(key);
    t.tap("a", "Control_L");
    t.tap("BackSpace");
    ASSERT_TRUE(t.ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(eventually([&] { return look() == empty; }, 10s))
        << "taps sent in one go were lost";
  }

  EXPECT_TRUE(gui::testing::quit_window_program(*child));
}

}  // namespace
}  // namespace keel::gui::panels
