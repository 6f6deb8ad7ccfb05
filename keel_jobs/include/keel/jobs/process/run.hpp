#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/process_error.hpp"

namespace keel::jobs::process {

/// How a child that ran to its end ended.
struct ExitStatus {
  /// The exit code when the child exited; absent when a signal ended it.
  std::optional<int> code;
  /// The signal that ended the child; absent when it exited.
  std::optional<int> signal;

  bool success() const noexcept { return code == 0; }
  /// "exit status: 3", or "signal: 9 (SIGKILL)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

/// Limits and controls of one run.
struct RunOptions {
  /// Limit on the whole run, counted from the start of the child; absent: none.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  /// A watchdog: the child is killed (`Stalled`) when it has written nothing to standard
  /// output or standard error for this long while it runs; absent: none.
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  /// Requesting stop abandons the run: the child (and its process group) is killed.
  std::stop_token stop;
  /// After the child exited, how long to wait for its pipes to reach their end (a grandchild
  /// may hold them open). Whatever then still holds them in the child's process group is
  /// killed.
  std::chrono::steady_clock::duration drain_after_exit = std::chrono::seconds(2);
  /// Capacity asked for the standard-output pipe, bytes; 0 keeps the system's (64 KiB). A
  /// child that writes large blocks (raw pictures) then waits on the reader once a block, not
  /// every 64 KiB. The system may grant less (Linux: /proc/sys/fs/pipe-max-size).
  std::size_t stdout_pipe_bytes = 0;
};

/// Receives a run's output as it arrives. Called on the thread that runs `run`, one call at a
/// time, so it needs no lock. An exception it throws ends the run (the child is killed).
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  /// A chunk of standard output exactly as read (at most 64 KiB, not split at lines).
  virtual void on_stdout(std::string_view chunk) = 0;
  /// A chunk of standard error exactly as read (at most 4 KiB, not split at lines).
  virtual void on_stderr(std::string_view chunk) = 0;
};

/// Starts `cmd` and runs it to its end: standard output and standard error are drained
/// concurrently (poll), standard input is written alongside, so no pipe can fill up and stall
/// the child. Blocking: call it on the blocking pool, never on an I/O thread.
///
/// The child gets its own process group, the default signal dispositions, an empty signal
/// mask and no descriptors besides 0, 1 and 2. On the time limit, the idle limit or a stop
/// request the group is killed with SIGKILL and the child reaped; the result is then
/// `TimedOut`, `Stalled` or `Cancelled`.
/// A stop already requested on entry starts nothing. A child that does not die at once
/// (stuck in the kernel) is reaped in the background, so the call still returns.
///
/// A non-zero exit is not an error: the caller judges the `ExitStatus`.
tl::expected<ExitStatus, ProcessError> run(const Command& cmd, const RunOptions& options,
                                           OutputObserver& observer);

}  // namespace keel::jobs::process
