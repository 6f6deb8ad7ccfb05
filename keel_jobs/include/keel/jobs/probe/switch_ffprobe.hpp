#pragma once

#include <memory>
#include <mutex>

#include "keel/core/probe/ffprobe_runner.hpp"

namespace keel::jobs {

/// Forwards each run to the runner that is current when the run begins; the job system puts
/// another runner in place when the tools settings change. A run that has begun keeps its
/// runner. The lock is held only to copy the current runner, never across a run.
class SwitchFfprobe final : public core::probe::FfprobeRunner {
 public:
  explicit SwitchFfprobe(std::shared_ptr<const core::probe::FfprobeRunner> initial);

  /// Makes `next` the runner of every run that begins from now on.
  void replace(std::shared_ptr<const core::probe::FfprobeRunner> next);
  std::shared_ptr<const core::probe::FfprobeRunner> current() const;

  core::Result<std::string> run(const std::filesystem::path& path,
                                std::stop_token stop) const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const core::probe::FfprobeRunner> current_;
};

}  // namespace keel::jobs
