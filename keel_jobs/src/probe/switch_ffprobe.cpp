/*
 * Lets the ffprobe runner be exchanged while probes are under way. A run copies the shared pointer
 * under the lock and works without the lock, so `replace` need not wait for it and the old runner
 * stays alive until that run ends. With no runner set, the run fails as one that could not be
 * started.
 */
#include "keel/jobs/probe/switch_ffprobe.hpp"

#include <utility>

namespace keel::jobs {

SwitchFfprobe::SwitchFfprobe(std::shared_ptr<const LimitedFfprobeRunner> initial)
    : current_(std::move(initial)) {}

void SwitchFfprobe::replace(std::shared_ptr<const LimitedFfprobeRunner> next) {
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

std::shared_ptr<const LimitedFfprobeRunner> SwitchFfprobe::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

error::Result<std::string> SwitchFfprobe::run_limited(
    const std::filesystem::path& path, std::stop_token stop,
    std::optional<std::chrono::nanoseconds> limit) const {
  auto runner = current();
  if (!runner) {
    return tl::unexpected(error::Error::core(core::Error::probe("ffprobe could not be started")));
  }
  return runner->run_limited(path, std::move(stop), limit);
}

}  // namespace keel::jobs
