#pragma once

#include <string>
#include <string_view>
#include <vector>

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

/// The bits-a-pixel threshold above which the network upscaler takes its high-bitrate variant.
double neural_hb_bpp(std::string_view codec);

/// The upscaling ladder for `ask` (without the none rung); may add phrases to `notes`.
std::vector<Rung> upscalers(const PlanAsk& ask, const StreamInfo& info,
                            const ServiceOptions& options, std::vector<std::string>& notes);

/// Cuts the picture down to an adaptive-ladder rung.
void fit_rung(const PlanAsk& ask, StreamInfo& info);

/// The enhancement plan: output size, ladder, interpolation, costs and `why`, fitted to the
/// learned costs (`known`) of this machine.
void fit_plan(const PlanAsk& ask, StreamInfo& info, const ServiceOptions& options,
              const Learned& known);

}  // namespace sheenvale
