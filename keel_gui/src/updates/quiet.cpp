/*
 * Picks the one sentence that says why now is a bad moment to install, or none when nothing is
 * going on.
 */
#include "keel/gui/updates/quiet.hpp"

#include <fmt/format.h>

namespace keel::gui::updates::quiet {

namespace {

// A report time far in the past or future must not overflow the age.
bool recent(std::int64_t now_ms, std::int64_t reported_ms) {
  std::int64_t age = 0;
  // Overflow leaves age wrapped, so the order decides: a far future report is recent, a far past
  // one is not.
  if (__builtin_sub_overflow(now_ms, reported_ms, &age)) return reported_ms > now_ms;
  return age <= kRecentScreenMs;
}

}  // namespace

// The first match wins: with a recently paused screen and two open streams, only the paused film
// is named.
std::optional<std::string> busy_reason(const QuietState& state, bool sending) {
  for (const auto& screen : state.screens) {
    if (screen.state == PlayState::Stopped || !recent(state.now_ms, screen.reported_ms)) continue;
    return screen.name + (screen.state == PlayState::Paused ? " has a film paused" : " is playing");
  }
  if (state.open_streams == 1) return std::string("a stream is open");
  if (state.open_streams > 1) return fmt::format("{} streams are open", state.open_streams);
  if (sending) return std::string("video is being sent");
  if (state.benchmark_running) return std::string("the GPU benchmark is running");
  return std::nullopt;
}

}  // namespace keel::gui::updates::quiet
