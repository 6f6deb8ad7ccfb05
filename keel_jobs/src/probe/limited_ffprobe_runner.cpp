/*
 * Runs ffprobe under the default time limit and reduces job errors to core ones: a core error
 * passes unchanged, a cancelled run becomes `kRunAbandoned`, and other kinds, a time-out included,
 * keep only their text.
 */
#include "keel/jobs/probe/limited_ffprobe_runner.hpp"

namespace keel::jobs {

core::Result<std::string> LimitedFfprobeRunner::run(const std::filesystem::path& path,
                                                    std::stop_token stop) const {
  auto out = run_limited(path, std::move(stop), kDefaultFfprobeLimit);
  if (out) return std::move(*out);
  if (const core::Error* e = out.error().core_error()) return tl::unexpected(*e);
  if (out.error().kind() == error::ErrorKind::Cancelled) {
    return tl::unexpected(core::Error::probe(std::string(core::probe::kRunAbandoned)));
  }
  return tl::unexpected(core::Error::probe(out.error().text()));
}

}  // namespace keel::jobs
