#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "keel/core/controller/settings_controller.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/host/settings_op.hpp"

namespace keel::gui::tasks {

/// The one task that turns the window's settings operations into settings changes, in the
/// order sent: each is resolved against the controller's current settings and applied through
/// the controller; a refusal is logged ("a settings change was refused", field `why`) and kept
/// as the settings error, a change that went through (or was none) clears it; the window is
/// woken after each. Ends when the sender has gone.
boost::asio::awaitable<void> run_settings_worker(
    SettingsReceiver rx, std::shared_ptr<core::SettingsController> controller,
    std::shared_ptr<HostShared> shared);

}  // namespace keel::gui::tasks
