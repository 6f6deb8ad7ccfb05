#pragma once

#include <memory>
#include <mutex>

#include "keel/jobs/probe/limited_ffprobe_runner.hpp"

namespace keel::jobs {

/// Forwards each run to the runner that is current when the run begins; the job system puts
/// another runner in place when the tools settings change. A run that has begun keeps its
/// runner. The lock is held only to copy the current runner, never across a run.
class SwitchFfprobe final : public LimitedFfprobeRunner {
 public:
  explicit SwitchFfprobe(std::shared_ptr<const LimitedFfprobeRunner> initial);

  /// Makes `next` the runner of every run that begins from now on.
  void replace(std::shared_ptr<const LimitedFfprobeRunner> next);
  std::shared_ptr<const LimitedFfprobeRunner> current() const;

  error::Result<std::string> run_limited(
      const std::filesystem::path& path, std::stop_token stop,
      std::optional<std::chrono::nanoseconds> limit) const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LimitedFfprobeRunner> current_;
};

}  // namespace keel::jobs
