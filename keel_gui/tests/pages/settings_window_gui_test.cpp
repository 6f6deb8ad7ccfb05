// Settings saved through the window round-trip through settings.json: the window application
// over the real host edits and saves them, the file holds them, a restarted application shows
// them, and the window program a user starts serves on the saved port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/env_override.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/app/companion_app.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "pages/settings_fixture.hpp"
#include "pages/window_program.hpp"

namespace keel::gui::panels {
namespace {

using core::testing::eventually;
using core::testing::slurp;
using testing::find;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// VORELAN_HOME for the life of the object.
class HomeOverride {
 public:
  explicit HomeOverride(const fs::path& home) : env_("VORELAN_HOME", home.string()) {}

 private:
  core::testing::EnvOverride env_;
};

// A window that is always shown and never closes.
class StillWindow final : public app::NativeWindow {
 public:
  void set_visible(bool) override {}
  void restore() override {}
  void focus() override {}
  void close() override {}
  bool close_requested() override { return false; }
  void cancel_close() override {}
  std::optional<bool> minimized() override { return false; }
  std::optional<app::Size> inner_size() override { return app::Size{1180, 720}; }
  std::optional<app::Size> monitor_size() override { return app::Size{1920, 1080}; }
  void set_inner_size(app::Size) override {}
  void set_clipboard(const std::string&) override {}
  void set_theme(app::ThemePreference) override {}
  bool dark() const override { return true; }
};

// The window application over the real host below `home`, its page area drawn by the harness
// and its commands carried out by the application after each frame, as the window does.
class Window {
 public:
  explicit Window(const core::testing::TempDir& home) {
    auto options = HostOptions::platform_default();
    EXPECT_TRUE(options) << options.error().text();
    options->machine_name = "Test PC";
    options->executable = "/opt/Vorelan Server/vorelan";
    options->autostart = std::make_shared<autostart::XdgAutostart>(
        home / "config/autostart", std::make_shared<core::OsFileSystem>());
    options->advertiser = nullptr;
    auto started = AppHost::start(std::move(*options), {});
    EXPECT_TRUE(started) << started.error().text();
    host_ = started->get();
    app_ = app::CompanionApp::with_backend(std::move(*started), nullptr);
    app_->model().page = Panel::Settings;
  }
  ~Window() { app_->end_backend(); }

  gui::testing::PageHarness::Draw draw() {
    return [this](Ui& ui) { page_area(ui, app_->model(), pending_); };
  }
  // A frame, then the application runs its commands and takes the host's next snapshot.
  const WidgetLog& frame() {
    h_.frames(2, draw());
    after_frame();
    return h_.log();
  }
  void after_frame() {
    app_->handle_commands(window_, std::move(pending_));
    pending_.clear();
    app_->refresh();
  }
  bool click(std::string_view kind, std::string_view label) {
    frame();
    const auto* w = find(h_.log(), kind, label);
    if (w == nullptr) return false;
    h_.click_at(w->centre(), draw());
    after_frame();
    frame();
    return true;
  }
  bool drag_port(float dx) {
    frame();
    const auto* field = testing::after(h_.log(), "Port (UDP)", "drag");
    if (field == nullptr) return false;
    testing::drag_by(h_, field->centre(), dx, draw());
    after_frame();
    frame();
    return true;
  }
  bool running() const { return host_->shared()->state().kind == BackendState::Kind::Running; }
  // Frames until `pred` holds.
  template <class P>
  bool until(P pred, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          frame();
          return pred();
        },
        limit);
  }
  model::SettingsDraft& draft() { return app_->model().settings; }
  app::CompanionApp& app() { return *app_; }
  void dispatch(UiCommand c) {
    std::vector<UiCommand> list;
    list.push_back(std::move(c));
    app_->handle_commands(window_, std::move(list));
  }

 private:
  gui::testing::PageHarness h_{testing::tall()};
  StillWindow window_;
  AppHost* host_ = nullptr;
  std::unique_ptr<app::CompanionApp> app_;
  std::vector<UiCommand> pending_;
};

core::Settings on_disk(const core::AppPaths& paths) {
  auto loaded =
      core::SettingsStore::in_folder(paths.data_dir).load_with_report(core::OsFileSystem{});
  EXPECT_TRUE(loaded) << loaded.error().text();
  return loaded ? loaded->settings : core::Settings{};
}

const char* const kThumbnails = "Create thumbnails";
const char* const kRemote = "Let paired devices connect from outside the home";

TEST(SettingsWindow, SavedValuesRoundTripThroughSettingsJsonAndARestart) {
  core::testing::TempDir home;
  HomeOverride override_home(home.path());
  const auto paths = core::AppPaths::below_home(home.path());
  const auto films = home / "films";
  const auto vr = home / "vr";
  // Not empty, so neither is reported unreadable above the page.
  home.write_file("films/notes.txt", "films");
  home.write_file("vr/notes.txt", "vr");
  core::Settings start;
  start.network.port = core::testing::free_port();
  start.network.advertise_bonjour = false;
  start.library.settle_seconds = 0;
  start.jobs.thumbnails = false;
  start.jobs.detect_vr_content = false;
  start.serving.transcode_audio = false;
  start.folders = {{films, true}, {vr, true}};
  ASSERT_TRUE(core::SettingsStore::in_folder(paths.data_dir).save(core::OsFileSystem{}, start));

  std::uint16_t new_port = 0;
  {
    Window w(home);
    ASSERT_TRUE(w.until([&] { return w.running() && w.draft().saved == start; }))
        << slurp(paths.logs_dir / "server.log");
    ASSERT_TRUE(w.drag_port(40.0f));
    // The port the drag lands on may be held by another test running beside this one.
    for (int i = 0; i < 5 && !core::testing::port_is_free(w.draft().edited.network.port); ++i) {
      ASSERT_TRUE(w.drag_port(40.0f));
    }
    new_port = w.draft().edited.network.port;
    ASSERT_NE(new_port, start.network.port);
    ASSERT_TRUE(w.click("checkbox", kThumbnails));
    ASSERT_TRUE(w.click("checkbox", kRemote));
    ASSERT_TRUE(w.draft().has_unsaved_edits());

    // A folder change from elsewhere while the page is dirty: the draft takes the new list
    // and keeps the edits.
    w.dispatch(cmd::SetFolderEnabled{vr, false});
    ASSERT_TRUE(w.until([&] { return !w.draft().saved.folders[1].enabled; }));
    EXPECT_FALSE(w.draft().edited.folders[1].enabled);
    EXPECT_EQ(w.draft().edited.network.port, new_port);

    ASSERT_TRUE(w.click("button", "Save"));
    ASSERT_TRUE(w.until([&] { return !w.draft().has_unsaved_edits(); }))
        << slurp(paths.logs_dir / "server.log");
    const core::Settings file = on_disk(paths);
    EXPECT_EQ(file.network.port, new_port);
    EXPECT_TRUE(file.jobs.thumbnails);
    EXPECT_TRUE(file.network.remote_access);
    EXPECT_EQ(file.folders, (std::vector<core::LibraryFolder>{{films, true}, {vr, false}}));
    EXPECT_EQ(file, w.draft().saved);
    // Once the backend has moved to the new port, the note says so; the move may come a few
    // frames after the save.
    const std::string note = "The port is now " + std::to_string(new_port) + ".";
    EXPECT_TRUE(w.until([&] {
      for (const auto& r : w.frame().widgets) {
        if (r.label.rfind(note, 0) == 0) return true;
      }
      return false;
    })) << slurp(paths.logs_dir / "server.log");

    // An edit reverted is gone from the draft and never reaches the file.
    ASSERT_TRUE(w.click("checkbox", kThumbnails));
    ASSERT_TRUE(w.click("button", "Revert"));
    EXPECT_FALSE(w.draft().has_unsaved_edits());
    EXPECT_TRUE(w.draft().edited.jobs.thumbnails);
    EXPECT_TRUE(on_disk(paths).jobs.thumbnails);
  }

  {
    Window w(home);
    ASSERT_TRUE(w.until([&] { return w.running() && w.draft().saved.network.port == new_port; }));
    const auto& log = w.frame();
    EXPECT_NE(find(log, "drag", std::to_string(new_port)), nullptr);
    ASSERT_NE(find(log, "checkbox", kThumbnails), nullptr);
    EXPECT_TRUE(find(log, "checkbox", kThumbnails)->selected);
    EXPECT_TRUE(find(log, "checkbox", kRemote)->selected);
    EXPECT_FALSE(find(log, "checkbox", "Advertise this Mac with Bonjour")->selected);
    EXPECT_EQ(w.draft().saved.folders,
              (std::vector<core::LibraryFolder>{{films, true}, {vr, false}}));
    EXPECT_FALSE(find(log, "button", "Save")->enabled);
  }

  // The program a user starts reads the same file and serves on the saved port.
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  auto child = gui::testing::start_window_program(home, *display);
  ASSERT_TRUE(child) << child.error().text();
  const std::string hello = "http://127.0.0.1:" + std::to_string(new_port) + "/v1/hello";
  EXPECT_TRUE(eventually(
      [&] {
        return core::testing::run_tool({"curl", "-sf", "--max-time", "5", hello}).exit_code == 0;
      },
      60s))
      << slurp(home / "stderr.txt");
  EXPECT_TRUE(gui::testing::quit_window_program(*child));
}

}  // namespace
}  // namespace keel::gui::panels
