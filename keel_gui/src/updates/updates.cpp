/*
 * Decides when a ready update may be installed, from periodic ticks and from the user's click.
 * Both go through look, which compares the byte counter with the previous sample and asks
 * quiet::busy_reason for an obstacle. A tick returns true once the quiet period is long enough and
 * automatic installs are on; a click can return true at once. Every look replaces the sample, so
 * the next rate is measured from there.
 */
#include "keel/gui/updates/updates.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/log.hpp"

namespace keel::gui::updates {

namespace {
__extension__ typedef unsigned __int128 Wide;
}  // namespace

// Cross-multiplies instead of dividing, so no fraction is lost, and 128 bits hold both products.
// For 1,000 bytes in 500 ms it compares 60,000,000 with 500 times the limit, the same as 120,000
// bytes a minute against it.
bool sending_between(std::uint64_t before, std::uint64_t after, std::int64_t elapsed_ms) {
  // A counter that went back would wrap to a huge growth in unsigned arithmetic.
  if (after < before) return false;
  const auto elapsed = static_cast<Wide>(elapsed_ms < 1 ? 1 : elapsed_ms);
  const auto growth = static_cast<Wide>(after - before);
  return growth * 60'000 > elapsed * kSendingBytesPerMinute;
}

Updates::Updates(std::unique_ptr<Engine> engine, const core::Clock& clock, bool automatic)
    : engine_(std::move(engine)), clock_(clock), automatic_(automatic) {}

std::int64_t Updates::now_of(const TickInput& input) const {
  // A time below 1 means the caller gave none.
  return input.now_ms >= 1 ? input.now_ms : clock_.now_ms();
}

std::optional<std::string> Updates::look(const TickInput& input, std::int64_t now) {
  bool sending = false;
  // The first look has nothing to compare with, so it reports no sending.
  if (sample_) {
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, sample_->at_ms, &elapsed)) elapsed = 1;
    sending = sending_between(sample_->bytes, input.bytes_sent, elapsed);
  }
  sample_ = Sample{input.bytes_sent, now};
  busy_reason_ = quiet::busy_reason(
      {input.screens, now, input.open_streams, input.benchmark_running}, sending);
  return busy_reason_;
}

void Updates::quiet_runs_on(std::int64_t now) {
  // A wall clock set back would otherwise hold the quiet period at a negative length until it
  // caught up; start it again from the new time instead.
  if (!quiet_since_ || *quiet_since_ > now) quiet_since_ = now;
}

bool Updates::tick(const TickInput& input) {
  const auto state = engine_->state();
  const bool ready = state.phase == UpdatePhase::Ready;
  ready_->store(ready);
  if (!ready) {
    asked_ = false;
    return false;
  }
  last_look_ = clock_.monotonic_ms();
  const auto now = now_of(input);
  if (look(input, now)) {
    // Any activity restarts the quiet period from zero.
    quiet_since_.reset();
    quiet_for_.reset();
    return false;
  }
  quiet_runs_on(now);
  quiet_for_ = now - *quiet_since_;
  if (automatic_ && *quiet_for_ >= kQuietBeforeInstallMs) {
    KEEL_INFO("nothing has played for a while: installing the update quiet_ms={}", *quiet_for_);
    return true;
  }
  return false;
}

bool Updates::restart_clicked(const TickInput& input) {
  const auto state = engine_->state();
  if (state.phase == UpdatePhase::Available) {
    engine_->install_now();
    return false;
  }
  if (state.phase != UpdatePhase::Ready) return false;
  const auto now = now_of(input);
  if (!look(input, now)) {
    quiet_runs_on(now);
    return true;
  }
  quiet_since_.reset();
  // While busy, the first click only records that the user was asked; the next one returns true. A
  // tick outside Ready clears this.
  if (asked_) return true;
  asked_ = true;
  return false;
}

bool Updates::wants_look(std::chrono::milliseconds interval) const {
  if (engine_->state().phase != UpdatePhase::Ready) return false;
  // Uses the monotonic clock, so wall clock changes don't shift the interval.
  return !last_look_ || clock_.monotonic_ms() - *last_look_ >= interval.count();
}

void Updates::set_automatic(bool on) {
  if (on == automatic_) return;
  automatic_ = on;
  engine_->set_automatic(on);
}

}  // namespace keel::gui::updates
