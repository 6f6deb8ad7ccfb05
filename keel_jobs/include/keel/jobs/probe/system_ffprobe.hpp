#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "keel/jobs/probe/limited_ffprobe_runner.hpp"

namespace keel::jobs {

/// The `FfprobeRunner` of one located ffprobe program. Stateless apart from the path, so
/// one instance serves any number of runs at once.
class SystemFfprobe final : public LimitedFfprobeRunner {
 public:
  /// A path with a "/" is started as given; a bare name ("ffprobe") is searched on the PATH.
  explicit SystemFfprobe(std::filesystem::path program) : program_(std::move(program)) {}

  const std::filesystem::path& program() const noexcept { return program_; }

  /// Runs the program with `ffprobe_args(path)`, standard input the null device, both outputs
  /// captured in full; the process is killed when `stop` is requested or `limit` passes.
  /// Blocking. `Probe` messages: `kPathNotAbsolute` (nothing is started), "ffprobe could not
  /// be started", the first non-blank line of its error output when it fails ("ffprobe failed
  /// without a message" when there is none), "`<program>` printed non-UTF-8 output".
  error::Result<std::string> run_limited(
      const std::filesystem::path& path, std::stop_token stop,
      std::optional<std::chrono::nanoseconds> limit) const override;

 private:
  std::filesystem::path program_;
};

/// The message of a failed ffprobe run made from its error output: the first line that is not
/// blank after trimming, trimmed, or "ffprobe failed without a message". Invalid UTF-8 is
/// replaced; a line's final carriage return is dropped.
std::string ffprobe_failure_message(std::string_view stderr_bytes);

}  // namespace keel::jobs
