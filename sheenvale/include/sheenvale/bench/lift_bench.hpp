#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale {

/// The lift bench: the AI upscaler from 1080p to 4K followed by automatic HDR on its output,
/// timed one stage after the other and with automatic HDR's first half beside the upscaler.
/// `words` are the command-line words after "--lift-bench": the network, the unit ("tensor"
/// for the GPU, anything else the Neural Engine), the automatic HDR model folder's name in
/// the shader folder, and optionally the timed picture count (40 when missing or not a
/// number, at least 1). Prints the result line to `out`, the usage or a failure to `err`;
/// returns the exit status (0, 1 on a failure, 2 for the usage).
int lift_bench(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

/// The picture count word: a decimal integer with an optional sign, else 40.
int lift_bench_frames(const std::string& word);

/// Runs `step` once untimed, then `count` + 5 times; the median (element count / 2 of the
/// sorted) of the milliseconds it returned from the sixth call on. The first failure ends it.
tl::expected<double, EnhanceError> lift_bench_median(
    int count, const std::function<tl::expected<double, EnhanceError>()>& step);

}  // namespace sheenvale
