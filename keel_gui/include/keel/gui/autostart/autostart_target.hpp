#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "keel/core/controller/settings_target.hpp"
#include "keel/gui/autostart/autostart.hpp"

namespace keel::gui::autostart {

/// The settings target "autostart": carries changes of `app.autostart` and
/// `app.start_minimized` to the registration. The last target the controller receives.
class AutostartTarget final : public core::SettingsTarget {
 public:
  /// `blocking`: where the file work runs (the blocking pool).
  AutostartTarget(std::filesystem::path program, std::shared_ptr<Autostart> autostart,
                  boost::asio::any_io_executor blocking);

  std::string_view name() const noexcept override { return "autostart"; }
  /// Touches the registration only when the start-at-login effect is raised; a failure is
  /// `SettingsApply` {"autostart", the error's text}.
  boost::asio::awaitable<core::Result<void>> apply(const core::Settings& old_settings,
                                                   const core::Settings& new_settings) override;

 private:
  std::filesystem::path program_;
  std::shared_ptr<Autostart> autostart_;
  boost::asio::any_io_executor blocking_;
};

/// Brings the registration in line with the saved settings at start-up: on, it is rewritten
/// (so it names the program running now); off, an existing one is removed. A failure is only
/// logged ("could not bring the start-up registration in line with the setting"). Blocking.
void align_registration(Autostart& autostart, const std::filesystem::path& program,
                        const core::AppSettings& app);

}  // namespace keel::gui::autostart
