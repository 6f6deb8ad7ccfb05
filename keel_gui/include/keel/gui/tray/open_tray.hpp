#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/gui/tray/tray.hpp"

namespace keel::gui::tray {

/// Why there is no menu-bar icon. Each value has a fixed phrase (`tray_error_text`).
enum class TrayError {
  NoDisplay,     ///< the toolkit found no display
  NoSessionBus,  ///< no session bus to publish the icon on
  TimedOut,      ///< the display or the bus did not answer at all; the attempt is left behind
  AlreadyOpen,   ///< this process shows an icon already
  Failed,        ///< the icon, its picture or its thread could not be made
};

std::string_view tray_error_text(TrayError error) noexcept;

struct TrayOptions {
  /// Asks the window loop for a frame; called on the tray's thread after each click.
  std::function<void()> wake;
  /// Where the icon's picture is written (made when missing).
  std::filesystem::path icon_dir;
  /// How long a status-icon host has to take the icon before its presence turns `Absent`.
  std::chrono::milliseconds watcher_wait{1000};
  /// How long the display and the bus may take to answer at all (`TimedOut`).
  std::chrono::milliseconds answer_wait{4000};
};

/// The menu-bar icon over the desktop's status-icon protocol (AppIndicator), run by a GTK loop
/// on a thread of its own ("tray"); the returned object hands every change to that thread.
/// Returns once the icon is made, without waiting for a status-icon host: the icon joins a
/// host whenever one takes it (`Tray::presence`). Fails as a whole when the display, the bus or
/// the icon cannot be had: the window then runs without an icon. One icon per process at a
/// time.
tl::expected<std::unique_ptr<Tray>, TrayError> open_tray(TrayOptions options);

}  // namespace keel::gui::tray
