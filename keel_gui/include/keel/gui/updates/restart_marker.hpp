#pragma once

#include <filesystem>
#include <string_view>

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::gui::updates {

/// The file in the data folder whose presence at start means: the last update relaunch
/// happened while the window was hidden.
inline constexpr std::string_view kRestartMarkerName = "restart-minimized";

/// Before an update relaunch: writes the empty marker (atomically) when `minimized`, else
/// removes one left over from an earlier install (a missing one is fine). Failures are only
/// logged ("could not write the restart marker"); the install goes on.
void mark_restart_minimized(const core::FileSystemView& fs, const std::filesystem::path& data_dir,
                            bool minimized);

/// At start: removes the marker and answers whether it was there. Every failure, a missing
/// marker included, answers false without a log line.
bool take_restart_minimized(const core::FileSystemView& fs, const std::filesystem::path& data_dir);

}  // namespace keel::gui::updates
