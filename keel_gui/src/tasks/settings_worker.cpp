/*
 * Applies queued settings operations one after another until the queue closes, and keeps the
 * window's settings error up to date.
 */
#include "keel/gui/tasks/settings_worker.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/log.hpp"

namespace keel::gui::tasks {

boost::asio::awaitable<void> run_settings_worker(
    SettingsReceiver rx, std::shared_ptr<core::SettingsController> controller,
    std::shared_ptr<HostShared> shared) {
  for (;;) {
    auto next = rx.recv();
    auto op = co_await std::move(next);
    if (!op) break;
    // Resolved against the settings of this moment, so each operation builds on the ones applied
    // before it.
    auto outcome = SettingsOp::resolve(*op, *controller->current());
    std::optional<std::string> refusal;
    if (auto* refused = std::get_if<SettingsOp::Refused>(&outcome)) {
      refusal = std::move(refused->text);
    } else if (auto* settings = std::get_if<core::Settings>(&outcome)) {
      auto change = controller->apply(std::move(*settings));
      auto applied = co_await std::move(change);
      if (!applied) refusal = applied.error().text();
    }
    if (refusal) KEEL_WARN("a settings change was refused why={}", *refusal);
    // No refusal clears the error an earlier operation left.
    shared->notices().set_settings_error(std::move(refusal));
    shared->wake();
  }
}

}  // namespace keel::gui::tasks
