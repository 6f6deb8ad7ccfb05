/*
 * Puts a plan into one line of text: its label followed by the extras switched on, or "Original: "
 * and the reason when there is no recipe.
 */
#include "keel/server/enhancer/describe.hpp"

namespace keel::server::platform::screens {

std::string describe(const enhancer::PlanOutcome& outcome, TitleSource source) {
  const enhancer::Recipe* recipe = outcome.plan.recipe();
  if (recipe == nullptr) {
    return "Original: " + enhancer::reason(outcome, source).value_or("");
  }
  // With no label and hdr set this gives "Enhanced · Auto HDR".
  std::string out = outcome.label.value_or("Enhanced");
  const auto add = [&](const char* piece) {
    out += " \u00b7 ";
    out += piece;
  };
  if (recipe->hdr) add("Auto HDR");
  if (recipe->dolby_vision) add("Dolby Vision");
  if (recipe->deepen_blacks) add("Deepen blacks");
  return out;
}

}  // namespace keel::server::platform::screens
