#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/plan/service_options.hpp"

namespace sheenvale {

/// The processor's model name from /proc/cpuinfo, "this Mac" when it cannot be read.
std::string chip_name();

/// The environment value of `name` when set and not empty, else `fallback`.
std::string env(const char* name, const std::string& fallback);

/// Median ms of the bicubic upscaler for one 1080p picture made 4K.
double bicubic_ms();

/// Times one upscaling method by name in ms, one 1080p picture made 4K; nothing when the
/// method cannot be built or run here. Empty: `ShaderScaler::median_ms`.
using MethodTimer = std::function<std::optional<double>(const std::string&)>;

/// The measured times of the two hook shaders; each absent where it cannot be built or run.
struct ShaderTimes {
  std::optional<double> fsrcnnx;
  std::optional<double> ravu;
};

/// Times "fsrcnnx8" and "ravu-lite" and logs what each took, or that it was not measured.
ShaderTimes measure_shaders(const MethodTimer& time = {});

/// The shader choice: "fsrcnnx8" when measured within `budget_ms`, else "ravu-lite" when
/// measured within `max_ms`. A shader that was not measured cannot be built here and is never
/// chosen: without "ravu-lite" the best one is taken within `max_ms`. When no hook shader
/// keeps up, the bicubic upscaler, which always runs, is the choice. Returns the choice and
/// the best method's time (0 when not measured).
struct ShaderPick {
  std::string choice;
  double best_ms = 0;
};
ShaderPick pick_shader(const ShaderTimes& times, double budget_ms, double max_ms);

/// The AI upscaler's measured times: the network's, and its student's when it runs here.
struct NeuralTimes {
  double net = 0;
  std::optional<double> student;
};

/// The AI check of the automatic pick: times "neural-low" and "neural-low-student" with
/// `time_network` (empty: `NeuralScaler::median_ms`) and keeps them when the faster of the two
/// fits one frame at 24 fps of VORELAN_ENHANCE_NEURAL_BUDGET_MS (ms a frame at 60 fps,
/// default 14); otherwise logs why and gives nothing.
std::optional<NeuralTimes> neural_pick(const MethodTimer& time_network = {});

/// The automatic upscaler pick of start-up: fills `upscaler` and the measured times, the two
/// shaders' timed by `time_shader`, the networks' by `time_network`.
void auto_pick(ServiceOptions& options, const MethodTimer& time_shader = {},
               const MethodTimer& time_network = {});

/// The shader times of a stream's rungs when start-up names its upscaler itself.
void measure_shader_rungs(ServiceOptions& options, const MethodTimer& time_shader = {});

/// A description of an upscaling method that runs here, nothing when it cannot be built for
/// 1920x1080 in and 3840x2160 out.
std::optional<std::string> method_description(const std::string& name);

struct ProbeResult {
  std::string line;
  int status = 0;
};

/// The capability probe: one line and the exit status. `encoder` is the configuration tried;
/// `tv_tools` says, once the checks passed, whether ffmpeg and ffprobe are both found (TV
/// streams and their PGS burn-in need them); `time_shader` and `time_network` time the hook
/// shaders and the networks of the automatic pick.
ProbeResult run_probe(const EncoderConfig& encoder, const std::string& chip,
                      const std::function<bool()>& tv_tools, const MethodTimer& time_shader = {},
                      const MethodTimer& time_network = {});
/// The encoder the probe opens: 1080p60 at 20 Mbit/s, the default quality.
EncoderConfig probe_encoder();

}  // namespace sheenvale
