#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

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

/// Runs `program` (never under "nice") with `args` and empty standard input to its end and
/// returns its standard output as text. Errors: `Spawn`; `Exited` with the exit status and its
/// standard error (invalid UTF-8 replaced, trimmed) when it did not succeed; `NonUtf8Output`;
/// `TimedOut` and `Cancelled` through `options`. The tool is named by its path as text.
/// Blocking, like `run`.
error::Result<std::string> capture(const std::filesystem::path& program,
                                   std::vector<std::string> args, const RunOptions& options = {});

}  // namespace keel::jobs::process
