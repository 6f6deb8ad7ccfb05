#pragma once

#include <filesystem>
#include <stop_token>

#include "keel/core/error.hpp"
#include "keel/core/probe/ffprobe_runner.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace keel::core::probe {

/// Runs ffprobe over `path` through `runner` and reads the report with `parse`. The runner's
/// error passes through unchanged; a path that is not absolute is refused with the `Probe`
/// message `kPathNotAbsolute` before the runner is asked. Blocking, no time limit and no
/// output limit: the caller bounds it through `stop` (see `FfprobeRunner::run`). Holds no
/// state, so calls for different files may run at the same time.
Result<ProbeResult> probe_file(const FfprobeRunner& runner, const std::filesystem::path& path,
                               std::stop_token stop = {});

}  // namespace keel::core::probe
