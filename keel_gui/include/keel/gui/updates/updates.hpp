#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/gui/updates/engine.hpp"
#include "keel/gui/updates/quiet.hpp"

namespace keel::gui::updates {

/// The few facts of a backend snapshot that decide whether an update may install now.
struct TickInput {
  std::vector<quiet::ScreenPlay> screens;
  /// The snapshot's wall time in ms; below 1 the clock is read instead.
  std::int64_t now_ms = 0;
  std::uint64_t open_streams = 0;
  /// Every byte the server has sent so far.
  std::uint64_t bytes_sent = 0;
  bool benchmark_running = false;
};

/// A ready update installs on its own after this much quiet, when automatic updates are on.
inline constexpr std::int64_t kQuietBeforeInstallMs = 600'000;
/// More than this many bytes a minute counts as video being sent.
inline constexpr std::uint64_t kSendingBytesPerMinute = 2'097'152;

/// Whether the byte count grew by more than `kSendingBytesPerMinute` over `elapsed_ms` (below
/// 1 counts as 1). A count that went backwards is not sending. Exact for every input.
bool sending_between(std::uint64_t before, std::uint64_t after, std::int64_t elapsed_ms);

/// The window's updater: the engine, and when a ready update may be installed without
/// disturbing anyone. Lives on the main thread; only the ready flag is shared (with the
/// waker thread).
class Updates {
 public:
  /// The version of this program.
  static constexpr std::string_view kCurrentVersion = "1.0.5";

  Updates(std::unique_ptr<Engine> engine, const core::Clock& clock, bool automatic);

  /// One look at a fresh snapshot. True when the ready update is to be installed now: after
  /// `kQuietBeforeInstallMs` without a busy reason, with automatic updates on.
  bool tick(const TickInput& input);
  /// The user chose restart. True when the update is to be installed now: nothing is busy, or
  /// this is the second click after being told why not. In `Available` it starts the engine's
  /// own download and install and answers false.
  bool restart_clicked(const TickInput& input);
  /// Whether a hidden window should tick now: an update is ready and no look happened within
  /// `interval`.
  bool wants_look(std::chrono::milliseconds interval) const;

  /// Forwards a change of the automatic-update setting to the engine.
  void set_automatic(bool on);
  /// Forgets a restart click that was answered with a busy reason (done before installing).
  void clear_asked() noexcept { asked_ = false; }

  UpdateState state() const { return engine_->state(); }
  Engine& engine() noexcept { return *engine_; }
  /// The last busy reason while an update was ready, or none.
  const std::optional<std::string>& busy_reason() const noexcept { return busy_reason_; }
  std::optional<std::int64_t> quiet_for_ms() const noexcept { return quiet_for_; }
  bool asked() const noexcept { return asked_; }
  bool automatic() const noexcept { return automatic_; }
  /// True while the engine's state is `Ready`; read by the waker thread.
  std::shared_ptr<const std::atomic<bool>> ready_flag() const noexcept { return ready_; }

 private:
  std::int64_t now_of(const TickInput& input) const;
  // Sending detection and the busy reason; replaces the byte sample.
  std::optional<std::string> look(const TickInput& input, std::int64_t now);
  void quiet_runs_on(std::int64_t now);

  struct Sample {
    std::uint64_t bytes = 0;
    std::int64_t at_ms = 0;
  };
  std::optional<Sample> sample_;
  std::optional<std::int64_t> quiet_since_;
  std::optional<std::string> busy_reason_;
  std::optional<std::int64_t> quiet_for_;
  std::optional<std::int64_t> last_look_;
  std::unique_ptr<Engine> engine_;
  const core::Clock& clock_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  bool asked_ = false;
  bool automatic_;
};

}  // namespace keel::gui::updates
