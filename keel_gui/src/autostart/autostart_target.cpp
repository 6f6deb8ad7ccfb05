/*
 * Keeps the start-up registration in step with the settings, both when they change at run time and
 * once against the loaded settings. The run-time path moves the file work to the blocking
 * executor; align_registration works on the calling thread and logs its failures instead of
 * returning them.
 */
#include "keel/gui/autostart/autostart_target.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/controller/effects.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"

namespace keel::gui::autostart {

AutostartTarget::AutostartTarget(std::filesystem::path program,
                                 std::shared_ptr<Autostart> autostart,
                                 boost::asio::any_io_executor blocking)
    : program_(std::move(program)),
      autostart_(std::move(autostart)),
      blocking_(std::move(blocking)) {}

boost::asio::awaitable<core::Result<void>> AutostartTarget::apply(
    const core::Settings& old_settings, const core::Settings& new_settings) {
  if (!core::settings::effects::diff(old_settings, new_settings).update_autostart)
    co_return core::Result<void>{};
  // The job owns copies of all it needs, so it depends on neither this object nor the settings
  // references.
  auto change = [autostart = autostart_, program = program_, app = new_settings.app] {
    return autostart->set_enabled(program, app.autostart, app.start_minimized);
  };
  auto done = co_await core::on_blocking(blocking_, std::move(change));
  // The outer error means the job itself failed to deliver a result; the inner one below comes
  // from set_enabled.
  if (!done) co_return tl::make_unexpected(core::Error::settings_apply("autostart", done.error()));
  if (!*done) {
    co_return tl::make_unexpected(core::Error::settings_apply("autostart", done->error().text()));
  }
  co_return core::Result<void>{};
}

void align_registration(Autostart& autostart, const std::filesystem::path& program,
                        const core::AppSettings& app) {
  auto fail = [](const Error& e) {
    KEEL_WARN("could not bring the start-up registration in line with the setting error={}",
                 e.text());
  };
  // When on, the entry is rewritten without asking first, which picks up a moved program or a
  // changed minimized choice.
  if (app.autostart) {
    if (auto done = autostart.set_enabled(program, true, app.start_minimized); !done) {
      fail(done.error());
    }
    return;
  }
  auto enabled = autostart.is_enabled();
  if (!enabled) return fail(enabled.error());
  if (!*enabled) return;
  if (auto done = autostart.set_enabled(program, false, false); !done) fail(done.error());
}

}  // namespace keel::gui::autostart
