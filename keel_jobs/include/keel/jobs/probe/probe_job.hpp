#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/probe/probe_result.hpp"
#include "keel/jobs/probe/limited_ffprobe_runner.hpp"

namespace keel::jobs {

/// How long one ffprobe run over an ordinary file may take.
inline constexpr std::chrono::seconds kProbeTimeLimit{60};

/// The reason given when ffprobe's own message leaves nothing to show.
inline constexpr std::string_view kProbeFallbackReason = "ffprobe could not read this file";

/// "reading the file took longer than " + whole seconds (a fraction counts as one more) +
/// " s (is its drive reachable?)".
std::string probe_time_limit_reason(std::chrono::steady_clock::duration limit);

/// Why the probe of an ordinary file gave no result.
struct ProbeJobFailure {
  enum class Kind {
    /// The job's stop was requested.
    Cancelled,
    /// The run took longer than its limit; `reason` is `probe_time_limit_reason`.
    TimedOut,
    /// ffprobe failed or its report was unreadable; `reason` is the `Probe` error's message
    /// alone, or the whole text of any other error. The executor still removes the file's
    /// path from it and falls back to `kProbeFallbackReason` when nothing is left.
    Failed,
  };
  Kind kind;
  std::string reason;
};

/// `probe::probe_file` under a time limit that the runner enforces (it kills ffprobe at the
/// limit), abandoned when `job_stop` is requested. Blocking: run it on the blocking pool.
tl::expected<core::probe::ProbeResult, ProbeJobFailure> probe_ordinary_file(
    const LimitedFfprobeRunner& runner, const std::filesystem::path& path, std::stop_token job_stop,
    std::chrono::steady_clock::duration limit = kProbeTimeLimit);

}  // namespace keel::jobs
