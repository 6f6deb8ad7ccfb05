#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheenvale/hdr/tone_params.hpp"
#include "sheenvale/plan/choose.hpp"
#include "sheenvale/plan/frame_costs.hpp"
#include "sheenvale/plan/service_options.hpp"
#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

/// What a plan is fitted for: the enhancement fields of a request key.
struct PlanAsk {
  std::string item;
  bool hdr = false;
  bool fi = false;
  bool fi_first = false;
  int fx = 20;
  std::string up;
  bool tv = false;
  int max_height = 2160;
  int abr = 0;
  int seg = 0;
  bool src_pq = false;
};

/// What this machine can run beside the upscalers, asked when a plan is fitted.
struct PlanTools {
  /// In-between pictures can be made here (the model and a device are there).
  bool fi_supported = false;
  /// Whether the interpolation model takes a time input; unknown is treated as yes.
  std::optional<bool> model_takes_time;
  /// The automatic HDR networks the shader folder offers, the preferred first.
  std::vector<std::string> hdr_networks;
  /// The HDR U-Net runs on a real GPU rather than on a processor device.
  bool tensor_accelerated = false;
  /// Whether an upscaler network runs on the Neural Engine (at its model's fixed size) rather
  /// than on the GPU's tensor unit (at the picture padded to multiples of 32). Absent: the GPU.
  std::function<bool(const std::string&)> on_engine;
  /// The fixed network model size that holds a W x H picture; nothing when none holds it.
  /// Absent: every size is held.
  std::function<std::optional<std::pair<int, int>>(int, int)> model_size;
};

/// How an automatic HDR network is named in reasons and log lines.
const char* hdr_network_description(std::string_view name);

/// The number of eye rectangles a picture of `layout` has: 2 for side-by-side or over-under.
int eye_count(std::string_view layout);

/// The bits-a-pixel threshold above which the network upscaler takes its high-bitrate variant.
double neural_hb_bpp(std::string_view codec);

/// The upscaling ladder for `ask` (without the none rung); may add phrases to `notes`.
std::vector<Rung> upscalers(const PlanAsk& ask, const StreamInfo& info,
                            const ServiceOptions& options, std::vector<std::string>& notes,
                            const PlanTools& tools = {});

/// The factor on a burnt-in subtitle's gamma-coded colours that puts its white at 203 nits
/// once the tone curve `curve` lifts the picture to HDR.
double lifted_white(const ToneCurve& curve);

/// The milliseconds of the lightest rung of the default (up=1) upscaling ladder for a 1080p
/// picture; nothing when the default stream is not upscaled.
std::optional<double> lightest_upscaler_ms(const ServiceOptions& options);

/// Cuts the picture down to an adaptive-ladder rung.
void fit_rung(const PlanAsk& ask, StreamInfo& info);

/// The enhancement plan: output size, ladder, interpolation, costs and `why`, fitted to the
/// learned costs (`known`) of this machine.
void fit_plan(const PlanAsk& ask, StreamInfo& info, const ServiceOptions& options,
              const Learned& known, const PlanTools& tools = {});

}  // namespace sheenvale
