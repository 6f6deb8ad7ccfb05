#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui::testing {

/// A virtual X server (Xvfb) on a free display number, for tests that need a display. Killed
/// when destroyed.
class VirtualDisplay {
 public:
  /// Starts Xvfb and waits for its socket; none when it cannot start.
  static std::optional<VirtualDisplay> start();
  /// ":N", for DISPLAY.
  const std::string& name() const noexcept { return name_; }

  VirtualDisplay(VirtualDisplay&&) = default;
  VirtualDisplay& operator=(VirtualDisplay&&) = default;
  /// Ends the server and removes its lock file and socket, so the number is free again.
  ~VirtualDisplay();

 private:
  VirtualDisplay(jobs::process::LiveChild child, int number)
      : child_(std::move(child)), number_(number), name_(":" + std::to_string(number)) {}
  jobs::process::LiveChild child_;
  int number_ = -1;
  std::string name_;
};

/// A private D-Bus session bus: dbus-daemon with a config of its own in a temp folder,
/// listening on a socket there. Killed when destroyed.
class SessionBus {
 public:
  static std::optional<SessionBus> start();
  /// For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const noexcept { return address_; }

 private:
  SessionBus(core::testing::TempDir dir, jobs::process::LiveChild child, std::string address)
      : dir_(std::move(dir)), child_(std::move(child)), address_(std::move(address)) {}
  core::testing::TempDir dir_;
  jobs::process::LiveChild child_;
  std::string address_;
};

}  // namespace keel::gui::testing
