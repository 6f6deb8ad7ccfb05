/*
 * Turns check outcomes into words and a finished report into one line, which names failures first
 * if there are any.
 */
#include "keel/gui/selftest/check.hpp"

#include <fmt/format.h>

namespace keel::gui::selftest {

std::string_view outcome_text(CheckOutcome outcome) noexcept {
  switch (outcome) {
    case CheckOutcome::Pass:
      return "pass";
    case CheckOutcome::Fail:
      return "fail";
    case CheckOutcome::Skipped:
      break;
  }
  return "skipped";
}

std::string SelfTestReport::summary() const {
  std::size_t passed = 0;
  std::size_t failed = 0;
  for (const auto& c : checks) {
    if (c.outcome == CheckOutcome::Pass) ++passed;
    if (c.outcome == CheckOutcome::Fail) ++failed;
  }
  // Skipped checks are left out: 3 passed, 1 failed and 2 skipped give "1 of 4 checks failed".
  const auto counted = passed + failed;
  if (failed > 0) return fmt::format("{} of {} checks failed", failed, counted);
  return fmt::format("{} check{} passed", counted, counted == 1 ? "" : "s");
}

}  // namespace keel::gui::selftest
