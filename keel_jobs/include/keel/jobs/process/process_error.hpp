#pragma once

#include <string>
#include <string_view>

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

}  // namespace keel::jobs::process
