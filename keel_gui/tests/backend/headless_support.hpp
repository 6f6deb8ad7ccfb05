#pragma once
// Starting the headless program over a temporary home, for the tests that run it.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui::testing {

/// The headless program over `home`, which stands in for HOME and VORELAN_HOME.
inline jobs::process::Command headless(const core::testing::TempDir& home) {
  jobs::process::Command cmd;
  cmd.program = KEEL_HEADLESS;
  cmd.env = std::vector<std::string>{
      "VORELAN_HOME=" + home.path().string(), "HOME=" + home.path().string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=" + std::string(::getenv("PATH"))};
  return cmd;
}

/// Settings for a library of `media` on `port` that is ready at once: no settle time, short
/// clips kept, no thumbnails or VR detection, nothing advertised.
inline core::Settings quick_library(std::uint16_t port, const std::filesystem::path& media) {
  core::Settings settings;
  settings.network.port = port;
  settings.network.advertise_bonjour = false;
  settings.folders.push_back({media, true});
  settings.library.settle_seconds = 0;
  settings.library.hide_short_clips_under_sec = 0;
  settings.jobs.thumbnails = false;
  settings.jobs.detect_vr_content = false;
  return settings;
}

/// Writes `settings` where the program in `home` reads them.
inline bool save(const core::testing::TempDir& home, const core::Settings& settings) {
  const auto data = core::AppPaths::below_home(home.path()).data_dir;
  return core::SettingsStore::in_folder(data).save(core::OsFileSystem{}, settings).has_value();
}

/// Starts the program over `home`, its standard error into `log_name` in `home`.
inline tl::expected<jobs::process::LiveChild, jobs::process::ProcessError> start_headless(
    const core::testing::TempDir& home, const std::string& log_name) {
  jobs::process::LiveOptions options;
  options.stderr_file = home / log_name;
  options.stdout_to_file = true;
  return jobs::process::LiveChild::start(headless(home), options);
}

/// Sends SIGTERM and waits at most `limit` for the program to end; true when it ended.
inline bool terminate(jobs::process::LiveChild& child, std::chrono::milliseconds limit) {
  if (::kill(child.pid(), SIGTERM) != 0) return false;
  return core::testing::eventually(
      [&] {
        auto done = child.try_wait();
        return done && *done;
      },
      limit);
}

}  // namespace keel::gui::testing
