/*
 * Tries to take the single-instance lock for a data directory and tells the caller whether to
 * start with it, start without it or leave the field to the running instance.
 */
#include "keel/gui/instance/claim.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/log.hpp"

namespace keel::gui::instance {

InstanceClaim claim_instance(const std::filesystem::path& data_dir) {
  auto lock = core::InstanceLock::acquire(data_dir);
  if (lock) return {InstanceClaim::Outcome::Acquired, std::move(*lock)};
  if (lock.error().kind() != core::InstanceLockError::Kind::AlreadyRunning) {
    KEEL_WARN("starting without the single-instance lock err={}", lock.error().text());
    return {InstanceClaim::Outcome::WithoutLock, std::nullopt};
  }
  // A failed request is only logged; the outcome remains OtherInstance.
  if (auto shown = core::InstanceLock::request_show(data_dir); !shown) {
    KEEL_WARN("could not ask the running instance to show its window err={}",
                 shown.error().text());
  }
  return {InstanceClaim::Outcome::OtherInstance, std::nullopt};
}

}  // namespace keel::gui::instance
