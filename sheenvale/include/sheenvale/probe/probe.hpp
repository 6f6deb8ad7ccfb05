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

/// The shader choice: the best method when it fits `budget_ms`, else the fallback unless it is
/// measured above `max_ms`. A method with no shader to build here is never chosen: the choice
/// falls to the bicubic upscaler, which always runs. Returns the choice ("" for none) and the
/// best method's time (0 when not measured).
struct ShaderPick {
  std::string choice;
  double best_ms = 0;
};
ShaderPick pick_shader(double budget_ms, double max_ms);

/// The automatic upscaler pick of start-up: fills `upscaler` and the measured times.
void auto_pick(ServiceOptions& options);

/// A description of an upscaling method that runs here, nothing when it cannot be built.
std::optional<std::string> method_description(const std::string& name);

struct ProbeResult {
  std::string line;
  int status = 0;
};

/// The capability probe: one line and the exit status. `encoder` is the configuration tried;
/// `tv_tools` says, once the checks passed, whether ffmpeg and ffprobe are both found (TV
/// streams and their PGS burn-in need them).
ProbeResult run_probe(const EncoderConfig& encoder, const std::string& chip,
                      const std::function<bool()>& tv_tools);
/// The encoder the probe opens: 1080p60 at 20 Mbit/s, the default quality.
EncoderConfig probe_encoder();

}  // namespace sheenvale
