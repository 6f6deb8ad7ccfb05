#pragma once

#include <string_view>

#include "keel/core/error.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace keel::core::probe {

/// Reads ffprobe's JSON report (the whole standard output of one run with `ffprobe_args`).
/// Pure. Fails only with a `Probe` error whose message is one of:
///   "ffprobe output is not JSON: " + the reader's description of the fault,
///   "ffprobe: " + the text at /error/string,
///   "JSON without \"streams\" or \"format\" is not ffprobe output".
/// Every other oddity (wrong types, unreadable numbers, unknown texts) reads as absent.
Result<ProbeResult> parse(std::string_view output);

}  // namespace keel::core::probe
