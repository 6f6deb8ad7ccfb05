#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "keel/jobs/error/error.hpp"

namespace keel::jobs::process {

/// Why a child process run failed. Each value has one fixed phrase.
enum class ProcessErrc {
  /// The command holds a NUL byte, which an argument vector cannot carry.
  BadCommand,
  /// The program could not be started (missing, not executable, ...).
  SpawnFailed,
  /// A pipe or another descriptor for the run could not be made.
  PipeFailed,
  /// Waiting for the child's output failed.
  PollFailed,
  /// Waiting for the child's exit failed.
  WaitFailed,
  /// The child ran past its time limit and was killed.
  TimedOut,
  /// The run was cancelled through its stop token; a started child was killed.
  Cancelled,
  /// The child wrote nothing for longer than its idle limit and was killed.
  Stalled,
};

/// The fixed phrase of a value ("the program could not be started", ...).
std::string_view process_errc_text(ProcessErrc code) noexcept;

/// A failed run: what failed and, when the system reported it, the error number.
struct ProcessError {
  ProcessErrc code;
  /// The operating system's error number, or 0.
  int os_error = 0;

  /// The phrase, followed by ": " and the system's description when there is an error number.
  std::string text() const;
  bool operator==(const ProcessError&) const = default;
};

/// The job error of a failed run of `tool` (its path as text): `Spawn` when it could not be
/// started, `TimedOut` with `time_limit` (or, for a stalled child, `idle_limit`) in whole
/// seconds (a fraction counts as one more), `Cancelled`, and `Io` for a failure of the pipes
/// or of waiting.
error::Error job_error(const ProcessError& e, std::string tool,
                       std::optional<std::chrono::nanoseconds> time_limit,
                       std::optional<std::chrono::nanoseconds> idle_limit = std::nullopt);

}  // namespace keel::jobs::process
