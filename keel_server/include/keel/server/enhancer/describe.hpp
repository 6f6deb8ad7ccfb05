#pragma once

#include <string>

#include "keel/server/enhancer/planner.hpp"
#include "keel/server/platform/title.hpp"

namespace keel::server::platform::screens {

/// The screens table's line for a plan: "Original: " and the plan's reason for one that is not
/// enhanced; else the label (or "Enhanced") with "Auto HDR", "Dolby Vision" and "Deepen blacks"
/// as the recipe does them, joined with " · ".
std::string describe(const enhancer::PlanOutcome& outcome, TitleSource source);

}  // namespace keel::server::platform::screens
