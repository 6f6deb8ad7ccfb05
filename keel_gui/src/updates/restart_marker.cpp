/*
 * Carries one flag, whether to come back minimized, across a restart as the presence of an empty
 * file.
 */
#include "keel/gui/updates/restart_marker.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/log.hpp"

namespace keel::gui::updates {

void mark_restart_minimized(const core::FileSystemView& fs, const std::filesystem::path& data_dir,
                            bool minimized) {
  const auto marker = data_dir / kRestartMarkerName;
  tl::expected<void, core::IoError> done;
  if (minimized) {
    done = fs.write_atomic(marker, {});
  } else {
    done = fs.remove_file(marker);
    // No marker is already the wanted state, so this is not worth a warning.
    if (!done && done.error().kind() == core::IoErrorKind::NotFound) done = {};
  }
  if (!done) KEEL_WARN("could not write the restart marker error={}", done.error().text());
}

// Removing the file is also the test for it, so the flag is used up by one call; a failed removal
// reads as not minimized.
bool take_restart_minimized(const core::FileSystemView& fs, const std::filesystem::path& data_dir) {
  return fs.remove_file(data_dir / kRestartMarkerName).has_value();
}

}  // namespace keel::gui::updates
