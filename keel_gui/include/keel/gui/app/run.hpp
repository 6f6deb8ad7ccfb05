#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/instance/instance_lock.hpp"

namespace keel::gui::app {

inline constexpr const char* kWindowTitle = "Vorelan Server";

/// The native window's options.
struct NativeOptions {
  std::string title = kWindowTitle;
  int width = 1180;
  int height = 720;
  int min_width = 860;
  int min_height = 520;
};

NativeOptions native_options();

/// Why the window could not be opened.
struct WindowError {
  std::string text;
  /// `WindowError("…")`, for standard error.
  std::string debug() const;
};

/// The 64 × 64 RGBA window icon, 16,384 bytes.
const unsigned char* window_icon() noexcept;
inline constexpr int kIconSide = 64;

/// Whether an argument after the program's path is exactly "--minimized" (case-sensitive,
/// whole argument).
bool minimized_argument(int argc, const char* const* argv);

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it starts later, so
/// that the window loop's signal thread alone receives them. Call first in `main`.
void block_quit_signals();

/// How the window application ended.
struct RunEnd {
  /// Why the server's shutdown did not end cleanly (the state files may lack the latest
  /// changes); none when it did.
  std::optional<std::string> shutdown_failure;
};

/// Opens the window and runs the window application on the calling (main) thread until it
/// ends. `lock` is kept until then. A quit signal quits like the menu's Quit; a lost display
/// runs the one-time shutdown and ends the process with status 1.
tl::expected<RunEnd, WindowError> run(std::optional<core::InstanceLock> lock, bool start_hidden);

}  // namespace keel::gui::app
