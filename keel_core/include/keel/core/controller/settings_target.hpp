#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "keel/core/error.hpp"
#include "keel/core/settings/settings.hpp"

namespace keel::core {

/// A part of the running system that reacts to settings ("server", "library", "jobs",
/// "autostart"). Shared (`std::shared_ptr`) by the settings controller and the part's owner.
class SettingsTarget {
 public:
  virtual ~SettingsTarget() = default;

  /// A fixed short name; it names the target in `SettingsApply` errors and logs.
  virtual std::string_view name() const noexcept = 0;

  /// Moves the target from `old_settings`'s state to `new_settings`'s. The controller also calls
  /// it with the records swapped to move the target back, so any pair must be handled alike,
  /// whichever record the target currently runs with; a target that failed half-way must
  /// accept being moved back as well. Both records stay alive until the operation completes.
  /// The controller calls one target at a time, never two at once.
  virtual boost::asio::awaitable<Result<void>> apply(const Settings& old_settings,
                                                     const Settings& new_settings) = 0;
};

}  // namespace keel::core
