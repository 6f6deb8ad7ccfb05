#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/fsview/unique_fd.hpp"
#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/process_error.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::jobs::process {

/// How a long-lived child is started.
struct LiveOptions {
  /// The child's working folder; absent: this process's.
  std::optional<std::filesystem::path> working_dir;
  /// Standard error (and, with `stdout_to_file`, standard output) is appended to this file,
  /// created with mode 0600 when missing; absent: the null device.
  std::optional<std::filesystem::path> stderr_file;
  bool stdout_to_file = false;
  /// Standard input and standard output are pipes to this process instead of the null device
  /// (`stdout_to_file` is then ignored); `take_stdin` and `take_stdout` hand out this side's
  /// ends. A helper whose lifeline is its standard input ends when the write end closes.
  bool stdio_pipes = false;
};

/// A child that runs alongside this process until it ends or is killed: a server's helper.
/// Started like every child of `run` (argument vector, own process group, default signals, no
/// inherited descriptors) with standard input on the null device unless `stdio_pipes` is set;
/// `Command::stdin_bytes` is refused. Move-only; dropping a child that is not reaped kills its
/// group and reaps it. Not thread-safe: its owner serialises the calls.
class LiveChild {
 public:
  /// `BadCommand`, `PipeFailed` (the output file or a pipe could not be opened), `SpawnFailed`.
  static tl::expected<LiveChild, ProcessError> start(const Command& cmd,
                                                     const LiveOptions& options = {});

  LiveChild(LiveChild&& other) noexcept;
  LiveChild& operator=(LiveChild&& other) noexcept;
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild();

  pid_t pid() const noexcept { return pid_; }
  /// A pidfd of the child (readable once it ended), or -1 when the kernel has none.
  int pidfd() const noexcept { return pidfd_; }
  /// With `stdio_pipes`: the write end of the child's standard input (close-on-exec, blocking),
  /// once; later calls give an empty descriptor.
  core::UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  /// With `stdio_pipes`: the read end of the child's standard output, once, like `take_stdin`.
  core::UniqueFd take_stdout() noexcept { return std::move(stdout_); }

  /// Without blocking: the status once the child ended (it is reaped then, and the status
  /// kept for later calls), nothing while it runs, `WaitFailed` when asking failed.
  tl::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  /// The kept status, once `try_wait` or `kill_and_wait` saw the end.
  const std::optional<ExitStatus>& status() const noexcept { return status_; }
  /// SIGKILL to the child's process group (its own children die with it). No wait.
  void kill_group() const noexcept;
  /// Kills the group and waits for the child to end (retrying on EINTR); blocking, but only as
  /// long as the kernel takes to end a killed process.
  ExitStatus kill_and_wait();

 private:
  LiveChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  core::UniqueFd stdin_;
  core::UniqueFd stdout_;
  std::optional<ExitStatus> status_;
};

/// The child's side of the parent watch: the child gets SIGKILL when the thread that started
/// it ends (PR_SET_PDEATHSIG), and a thread of its own ends the process with exit code 0 when
/// the process `parent` ends (a pidfd), also when `parent` is gone already. A parent that
/// starts such children must start them from a thread that lives as long as they should.
/// Fails with the system's error number when neither watch could be set up.
tl::expected<void, int> watch_parent(pid_t parent);

}  // namespace keel::jobs::process
