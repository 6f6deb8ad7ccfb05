#include "keel/core/controller/settings_controller.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "keel/core/log.hpp"

namespace asio = boost::asio;

namespace keel::core {

namespace {

// A target's apply, run as a task of its own; an exception thrown by the target counts as its
// failure, so the change still rolls back instead of leaving targets half-changed.
asio::awaitable<Result<void>> call_target(SettingsTarget& target, const Settings& from,
                                          const Settings& to) {
  auto ex = co_await asio::this_coro::executor;
  auto [thrown, result] =
      co_await asio::co_spawn(ex, target.apply(from, to), asio::as_tuple(asio::use_awaitable));
  if (!thrown) co_return std::move(result);
  std::string what = "unexpected failure";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return tl::unexpected(Error::settings_apply(std::string(target.name()), std::move(what)));
}

}  // namespace

SettingsController::SettingsController(Settings settings, TargetList targets,
                                       std::shared_ptr<SettingsPersist> persist,
                                       std::shared_ptr<EventSink> events,
                                       asio::any_io_executor blocking)
    : targets_(std::move(targets)),
      persist_(std::move(persist)),
      events_(std::move(events)),
      blocking_(std::move(blocking)),
      current_(std::make_shared<const Settings>(std::move(settings))) {}

std::shared_ptr<const Settings> SettingsController::current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

asio::awaitable<Result<settings::effects::Effects>> SettingsController::apply(
    Settings new_settings) {
  auto next = std::make_shared<const Settings>(std::move(new_settings));
  auto ex = co_await asio::this_coro::executor;
  // Run as a task of its own with no cancellation slot: a change that has begun must reach
  // its end (or its rollback) even when the caller stops waiting.
  co_return co_await asio::co_spawn(
      ex, run_change(std::move(next)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<Result<settings::effects::Effects>> SettingsController::run_change(
    std::shared_ptr<const Settings> next) {
  auto change = co_await change_lock_.lock();

  if (auto valid = next->validate(); !valid) co_return tl::unexpected(valid.error());

  const std::shared_ptr<const Settings> old = current();
  const settings::effects::Effects effects = settings::effects::diff(*old, *next);

  for (std::size_t i = 0; i < targets_.size(); ++i) {
    SettingsTarget& target = *targets_[i];
    auto applied = co_await call_target(target, *old, *next);
    if (!applied) {
      // The failing target is moved back too: it may have changed part of itself.
      co_await roll_back(std::span(targets_).first(i + 1), *old, *next);
      if (applied.error().kind() == ErrorKind::SettingsApply) {
        co_return tl::unexpected(applied.error());
      }
      co_return tl::unexpected(
          Error::settings_apply(std::string(target.name()), applied.error().text()));
    }
  }

  auto [save_threw, saved] = co_await save_on_pool(next);
  if (save_threw || !saved) {
    co_await roll_back(targets_, *old, *next);
    if (save_threw) std::rethrow_exception(save_threw);
    co_return tl::unexpected(saved.error());
  }

  std::shared_ptr<const Settings> replaced = next;
  {
    std::lock_guard lock(current_mu_);
    current_.swap(replaced);
  }
  // After the record became current: a listener that reads `current` sees the new one.
  events_->emit(BusEvent::SettingsChanged{});
  co_return effects;
}

asio::awaitable<std::tuple<std::exception_ptr, Result<void>>> SettingsController::save_on_pool(
    const std::shared_ptr<const Settings>& next) {
  // The write ends with fsync; it must not hold a runtime thread.
  // Named, not a temporary: GCC 12 destroys a temporary bound to a reference inside a co_await
  // expression twice.
  auto save = [persist = persist_, next]() -> asio::awaitable<Result<void>> {
    co_return persist->save(*next);
  };
  co_return co_await asio::co_spawn(blocking_, std::move(save),
                                    asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SettingsController::roll_back(
    std::span<const std::shared_ptr<SettingsTarget>> applied, const Settings& old_settings,
    const Settings& new_settings) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    SettingsTarget& target = **it;
    auto back = co_await call_target(target, new_settings, old_settings);
    if (!back) {
      KEEL_ERROR("could not roll a settings change back subsystem={} error={}", target.name(),
                    back.error().text());
    }
  }
}

}  // namespace keel::core
