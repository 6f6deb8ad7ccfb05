#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/process_error.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::jobs::process {

/// Most bytes of each output that `capture` keeps; absent: everything.
struct CaptureLimits {
  std::optional<std::size_t> stdout_cap;
  std::optional<std::size_t> stderr_cap;
};

/// What a captured run printed, and how it ended.
struct Captured {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  /// Set when output beyond its cap was read and dropped.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

/// `run` with both outputs collected. Output past a cap is still read (the child never
/// stalls) but dropped. Blocking, like `run`.
tl::expected<Captured, ProcessError> capture(const Command& cmd, const RunOptions& options,
                                             const CaptureLimits& limits = {});

}  // namespace keel::jobs::process
