#include "keel/core/watch/config.hpp"

namespace keel::core::watch {

WatchConfig WatchConfig::from_settings(const Settings& settings) {
  WatchConfig c;
  for (const LibraryFolder& f : settings.folders) {
    if (f.enabled) c.roots.push_back(f.path);
  }
  c.poll_every = std::chrono::seconds(settings.library.poll_interval_seconds);
  c.full_rescan_every = std::chrono::minutes(settings.library.full_rescan_minutes);
  c.watch_mode = settings.library.watch_mode;
  return c;
}

}  // namespace keel::core::watch
