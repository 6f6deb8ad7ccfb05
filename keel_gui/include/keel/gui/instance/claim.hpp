#pragma once

#include <filesystem>
#include <optional>

#include "keel/core/instance/instance_lock.hpp"

namespace keel::gui::instance {

/// What the program start does after claiming the single instance.
struct InstanceClaim {
  enum class Outcome {
    /// The lock is held; keep `lock` for the life of the process.
    Acquired,
    /// The lock could not be taken for another reason than a running copy: start anyway.
    WithoutLock,
    /// Another copy runs and was asked to show its window: exit at once.
    OtherInstance,
  };
  Outcome outcome = Outcome::WithoutLock;
  /// Set exactly for Acquired.
  std::optional<core::InstanceLock> lock;
};

/// Takes the single-instance lock of `data_dir`. A running copy gets a show request (a failure
/// to write it is logged, "could not ask the running instance to show its window"); any other
/// lock failure is logged ("starting without the single-instance lock") and never stops the
/// program. Blocking (small file work).
InstanceClaim claim_instance(const std::filesystem::path& data_dir);

}  // namespace keel::gui::instance
