#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "keel/jobs/error/error.hpp"

namespace keel::jobs {

/// The watchdog of a run that names neither a time limit nor an idle limit.
inline constexpr std::chrono::seconds kDefaultFfmpegIdleLimit{120};

/// One ffmpeg run as an executor asks for it.
struct FfmpegRequest {
  /// The arguments after the program name.
  std::vector<std::string> args;
  /// Limit on the whole run from the child's start; absent: none.
  std::optional<std::chrono::nanoseconds> time_limit;
  /// The progress watchdog: the tool is killed (`TimedOut` with this limit) once it has
  /// printed nothing for this long. A request with neither limit gets
  /// `kDefaultFfmpegIdleLimit`, so no run can hold a job for ever.
  std::optional<std::chrono::nanoseconds> idle_limit;
  /// Run under "nice" "-n" "10".
  bool low_priority = false;
};

/// How an ffmpeg run that ended by itself ended. A non-zero exit is not an error of the
/// runner; the caller judges it.
struct FfmpegExit {
  bool success = false;
  /// The exit code; absent when a signal ended the tool.
  std::optional<int> code;
  friend bool operator==(const FfmpegExit&, const FfmpegExit&) = default;
};

/// Receives a run's output while the tool runs, one call at a time from the thread of the run.
class FfmpegObserver {
 public:
  virtual ~FfmpegObserver() = default;
  /// A chunk of standard output exactly as read (at most 64 KiB, not split at lines).
  virtual void on_stdout(std::string_view chunk) = 0;
  /// One line of standard error (ended by "\r" or "\n", never empty, at most 8,192 bytes,
  /// invalid UTF-8 replaced), without its ending.
  virtual void on_stderr_line(std::string_view line) = 0;
};

/// One way of running ffmpeg; shared and used by several runs at once.
class FfmpegRunner {
 public:
  virtual ~FfmpegRunner() = default;
  /// Runs the tool until it ends, `stop` is requested (the tool is killed: `Cancelled`) or the
  /// time limit passes (killed: `TimedOut`). A stop requested before the call starts nothing.
  /// Blocking: call it on the blocking pool.
  virtual error::Result<FfmpegExit> run(const FfmpegRequest& request, FfmpegObserver& observer,
                                        std::stop_token stop) const = 0;
};

/// The runner of one located ffmpeg program (or the bare name "ffmpeg", searched on PATH).
class SystemFfmpeg final : public FfmpegRunner {
 public:
  explicit SystemFfmpeg(std::filesystem::path program) : program_(std::move(program)) {}
  const std::filesystem::path& program() const noexcept { return program_; }

  /// `Spawn` (named by the ffmpeg path, also when "nice" could not start), `Cancelled`,
  /// `TimedOut`, `Io`. After the tool exits its pipes get 2 seconds to end (a grandchild may
  /// hold them), then the run returns the tool's status.
  error::Result<FfmpegExit> run(const FfmpegRequest& request, FfmpegObserver& observer,
                                std::stop_token stop) const override;

 private:
  std::filesystem::path program_;
};

/// Forwards each run to the runner current when the run begins; the job system puts another
/// in place when the tools settings change. The lock is held only to copy the runner.
class SwitchFfmpeg final : public FfmpegRunner {
 public:
  explicit SwitchFfmpeg(std::shared_ptr<const FfmpegRunner> initial)
      : current_(std::move(initial)) {}

  void replace(std::shared_ptr<const FfmpegRunner> next);
  std::shared_ptr<const FfmpegRunner> current() const;

  error::Result<FfmpegExit> run(const FfmpegRequest& request, FfmpegObserver& observer,
                                std::stop_token stop) const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const FfmpegRunner> current_;
};

}  // namespace keel::jobs
