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
  /// Enabled folders of the settings before a change that this run's settings no longer
  /// enable: a user removed or disabled them. Tracked files outside every root go at start
  /// only when they lie below one of these; the files of a folder that is merely not listed
  /// (unreachable, or missing from settings read from a damaged file) keep their titles and
  /// positions.
  std::vector<std::filesystem::path> removed_roots;

  /// From the settings record; the fixed periods keep their defaults.
  static WatchConfig from_settings(const Settings& settings);
  /// From the record after a change, with the folders that the change took out.
  static WatchConfig after_change(const Settings& before, const Settings& after);
  friend bool operator==(const WatchConfig&, const WatchConfig&) = default;
};

}  // namespace keel::core::watch
