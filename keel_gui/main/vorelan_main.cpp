// The desktop program: single instance, logging, then the window until the user quits.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/instance/process_start.hpp"
#include "keel/core/log.hpp"
#include "keel/gui/app/dialogs.hpp"
#include "keel/gui/app/run.hpp"
#include "keel/gui/backend/host_runtime.hpp"
#include "keel/gui/instance/claim.hpp"
#include "keel/gui/logging/logging.hpp"
#include "keel/gui/updates/restart_marker.hpp"

namespace gui = keel::gui;

// Prepares the process, claims the data folder, opens the log and hands control to the window
// loop, whose result becomes the exit status. The claim comes before logging, so a second launch
// that finds another instance ends with 0 without opening a log. The lock then moves into the
// window loop, which owns it from there on. Without a data folder the program still runs, with no
// lock, no log file and no restart marker.
int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits these.
  keel::core::prepare_process();
  gui::app::block_quit_signals();

  const auto paths = keel::core::AppPaths::platform_default_from(keel::core::ProcessEnvironment{});
  std::optional<keel::core::InstanceLock> lock;
  std::optional<gui::logging::Handle> log;
  bool restart_hidden = false;
  if (!paths) {
    KEEL_WARN("no data directory: starting without the single-instance lock");
  } else {
    auto claim = gui::instance::claim_instance(paths->data_dir);
    if (claim.outcome == gui::instance::InstanceClaim::Outcome::OtherInstance) return 0;
    lock = std::move(claim.lock);
    auto started = gui::logging::init(*paths);
    if (started) {
      log.emplace(std::move(*started));
    } else {
      std::fprintf(stderr, "logging to a file is unavailable: %s\n", started.error().c_str());
    }
    keel::core::OsFileSystem fs;
    // Reading the marker also removes it, so it hides the window for one start only; it is read
    // only after the claim, so a second launch that gives way leaves it in place.
    restart_hidden = gui::updates::take_restart_minimized(fs, paths->data_dir);
  }
  const bool start_hidden = restart_hidden || gui::app::minimized_argument(argc, argv);

  auto result = gui::app::run(std::move(lock), start_hidden);
  if (!result) {
    KEEL_ERROR("the window could not be opened error={}", result.error().text);
    gui::app::show_error_dialog(gui::app::kWindowTitle,
                                std::string(gui::app::kWindowTitle) +
                                    " could not open its window:\n\n" + result.error().text +
                                    "\n\nThe window needs Metal; updating macOS may help.");
  }
  // Closed by hand because the `_exit` path below runs no destructors, which would leave the log
  // handle unreleased.
  log.reset();
  // A shutdown that could not keep the state is not a clean end either.
  const int status = result && !result->shutdown_failure ? 0 : 1;
  if (!result) std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
  if (result && result->shutdown_failure) {
    std::fprintf(stderr, "The server did not shut down cleanly: %s\n",
                 result->shutdown_failure->c_str());
  }
  if (gui::HostRuntime::threads_left()) {
    // Static destructors must not run under the server threads that did not stop.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
