#pragma once

// The window program a user starts, run by the page tests on a virtual display.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/x11_probe.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui::testing {

/// The program with `home` as its home folder, on `display`, without a session bus (so
/// without its icon); its standard error goes to "stderr.txt" in `home`.
inline tl::expected<jobs::process::LiveChild, jobs::process::ProcessError> start_window_program(
    const core::testing::TempDir& home, const VirtualDisplay& display) {
  jobs::process::Command cmd;
  cmd.program = KEEL_WINDOW_PROGRAM;
  cmd.env = {"VORELAN_HOME=" + home.path().string(),
             "HOME=" + home.path().string(),
             "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_RUNTIME_DIR=" + home.path().string(),
             "PATH=" + std::string(::getenv("PATH")),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
             "NO_AT_BRIDGE=1",
             "GDK_BACKEND=x11",
             "GSETTINGS_BACKEND=memory",
             "LIBGL_ALWAYS_SOFTWARE=1",
             "DISPLAY=" + display.name()};
  jobs::process::LiveOptions options;
  options.stderr_file = home / "stderr.txt";
  options.stdout_to_file = true;
  return jobs::process::LiveChild::start(cmd, options);
}

/// Settings for a window over the films in `media`: a port of its own, no mDNS, titles listed
/// as soon as they are read, no VR detection and no sound conversion.
inline core::Settings quick_window_settings(const std::filesystem::path& media) {
  core::Settings settings;
  settings.network.port = core::testing::free_port();
  settings.network.advertise_bonjour = false;
  settings.library.settle_seconds = 0;
  settings.library.hide_short_clips_under_sec = 0;
  settings.jobs.detect_vr_content = false;
  settings.serving.transcode_audio = false;
  settings.folders.push_back({media, true});
  return settings;
}

/// Writes `settings` where the program below `home` reads them.
inline bool save_window_settings(const core::testing::TempDir& home,
                                 const core::Settings& settings) {
  const auto paths = core::AppPaths::below_home(home.path());
  return core::SettingsStore::in_folder(paths.data_dir)
      .save(core::OsFileSystem{}, settings)
      .has_value();
}

/// The program's window once it is shown; none when it is not within the wait.
inline std::optional<WindowInfo> shown_window(X11Probe& probe) {
  std::optional<WindowInfo> w;
  const bool shown = core::testing::eventually([&] {
    w = probe.find("Vorelan Server");
    return w && w->viewable;
  });
  return shown ? w : std::nullopt;
}

/// Asks the program to quit as a signal does; whether it ended within 20 seconds.
inline bool quit_window_program(jobs::process::LiveChild& child) {
  if (::kill(child.pid(), SIGTERM) != 0) return false;
  return core::testing::eventually(
      [&] {
        auto polled = child.try_wait();
        return polled && *polled;
      },
      std::chrono::seconds(20));
}

}  // namespace keel::gui::testing
