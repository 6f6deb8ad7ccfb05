#include "keel/jobs/probe/switch_ffprobe.hpp"

#include <utility>

namespace keel::jobs {

SwitchFfprobe::SwitchFfprobe(std::shared_ptr<const core::probe::FfprobeRunner> initial)
    : current_(std::move(initial)) {}

void SwitchFfprobe::replace(std::shared_ptr<const core::probe::FfprobeRunner> next) {
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

std::shared_ptr<const core::probe::FfprobeRunner> SwitchFfprobe::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

core::Result<std::string> SwitchFfprobe::run(const std::filesystem::path& path,
                                             std::stop_token stop) const {
  auto runner = current();
  if (!runner) return tl::unexpected(core::Error::probe("ffprobe could not be started"));
  return runner->run(path, std::move(stop));
}

}  // namespace keel::jobs
