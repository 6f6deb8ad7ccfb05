#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "keel/core/controller/effects.hpp"
#include "keel/core/controller/settings_persist.hpp"
#include "keel/core/controller/settings_target.hpp"
#include "keel/core/error.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/async_mutex.hpp"

namespace keel::core {

/// Holds the current settings and carries a change to every settings target, to the file and to
/// listeners, all or nothing: targets are applied in list order, then the record is saved, made
/// current and announced (`BusEvent::SettingsChanged`); when a target or the save fails, every
/// target already touched, the failing one included, is moved back in reverse order.
///
/// Changes are serialised by an asynchronous change lock (waiting holds no thread); `current`
/// never waits for a change. The save runs on the blocking executor and is awaited under the
/// change lock. Lives as long as the host; must outlive every `apply` it started.
class SettingsController {
 public:
  using TargetList = std::vector<std::shared_ptr<SettingsTarget>>;

  /// `targets` in order of application ("server", "library", "jobs", "autostart" in the
  /// running system); `blocking` is the blocking pool's executor (an asio::thread_pool).
  SettingsController(Settings settings, TargetList targets,
                     std::shared_ptr<SettingsPersist> persist, std::shared_ptr<EventSink> events,
                     boost::asio::any_io_executor blocking);

  /// The current record, shared and read-only; it stays valid for the caller after later
  /// changes. Safe from any thread; holds its lock only to copy the pointer.
  std::shared_ptr<const Settings> current() const;

  /// Applies `new_settings` (see the class comment) and completes with the effects of the
  /// change, or with the first failure: the `InvalidSettings` error of validation (nothing
  /// touched), a target's failure as `SettingsApply` {target name, reason} (a `SettingsApply`
  /// error of the target is kept as it is), or the save's own error. A record equal to the
  /// current one is applied and saved all the same (all effects false). Once started, a change
  /// runs to its end: cancelling the awaiting task does not interrupt it half-way.
  boost::asio::awaitable<Result<settings::effects::Effects>> apply(Settings new_settings);

  /// Moves each target of `applied`, in reverse order, from `new_settings` back to
  /// `old_settings`. A failing step is logged at error level ("could not roll a settings change
  /// back", subsystem and error) and the rest still run. Never fails.
  static boost::asio::awaitable<void> roll_back(
      std::span<const std::shared_ptr<SettingsTarget>> applied, const Settings& old_settings,
      const Settings& new_settings);

 private:
  boost::asio::awaitable<Result<settings::effects::Effects>> run_change(
      std::shared_ptr<const Settings> next);
  /// What the save threw, or its result.
  boost::asio::awaitable<std::tuple<std::exception_ptr, Result<void>>> save_on_pool(
      const std::shared_ptr<const Settings>& next);

  const TargetList targets_;
  const std::shared_ptr<SettingsPersist> persist_;
  const std::shared_ptr<EventSink> events_;
  const boost::asio::any_io_executor blocking_;

  mutable std::mutex current_mu_;
  std::shared_ptr<const Settings> current_;

  AsyncMutex change_lock_;
};

}  // namespace keel::core
