#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "keel/core/settings/settings.hpp"

namespace keel::core::watch {

/// The watch settings of one run of the pipeline; copied whole into it.
struct WatchConfig {
  /// The enabled library folders, in settings order, exactly as the settings give them.
  std::vector<std::filesystem::path> roots;
  std::chrono::milliseconds poll_every{30'000};
  std::chrono::milliseconds full_rescan_every{60 * 60'000};
  /// Quiet time of the hint debounce: a path is looked at this long after its last hint...
  std::chrono::milliseconds quiet{750};
  /// ...and at the latest this long after its first.
  std::chrono::milliseconds ceiling{5'000};
  std::chrono::milliseconds settle_every{1'000};
  /// How often roots that failed to resolve are tried again.
  std::chrono::milliseconds retry_every{3'000};
  WatchMode watch_mode = WatchMode::Auto;

  /// From the settings record; the fixed periods keep their defaults.
  static WatchConfig from_settings(const Settings& settings);
  friend bool operator==(const WatchConfig&, const WatchConfig&) = default;
};

}  // namespace keel::core::watch
