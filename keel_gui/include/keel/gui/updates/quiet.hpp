#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keel::gui::updates::quiet {

/// A screen's last reported playback state. A screen that has only asked to play counts as
/// playing.
enum class PlayState { Playing, Paused, Stopped };

/// One known screen as the quiet rule reads it.
struct ScreenPlay {
  std::string name;
  PlayState state = PlayState::Stopped;
  /// Wall time of the screen's last report, ms since the Unix epoch.
  std::int64_t reported_ms = 0;

  friend bool operator==(const ScreenPlay&, const ScreenPlay&) = default;
};

/// What decides whether someone may be watching right now.
struct QuietState {
  /// The known screens, in the order the server lists them.
  std::vector<ScreenPlay> screens;
  /// The snapshot's wall time, ms since the Unix epoch.
  std::int64_t now_ms = 0;
  /// Media streams open on the server.
  std::uint64_t open_streams = 0;
  bool benchmark_running = false;
};

/// A screen that played or paused within this many ms of `now_ms` still counts as watching.
inline constexpr std::int64_t kRecentScreenMs = 1'200'000;

/// Why installing an update now would disturb someone, or none when all is quiet. `sending`
/// says the server has been sending video at a noticeable rate since the last look. Pure.
std::optional<std::string> busy_reason(const QuietState& state, bool sending);

}  // namespace keel::gui::updates::quiet
