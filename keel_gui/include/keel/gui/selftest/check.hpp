#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keel::gui::selftest {

/// How one check of the self-test ended.
enum class CheckOutcome : std::uint8_t { Pass, Fail, Skipped };

/// "pass", "fail", "skipped": the mark the Diagnostics page shows.
std::string_view outcome_text(CheckOutcome outcome) noexcept;

/// One row of the self-test: what was checked, a one-line detail and the outcome.
struct Check {
  std::string name;
  std::string detail;
  CheckOutcome outcome = CheckOutcome::Skipped;

  static Check pass(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckOutcome::Pass};
  }
  static Check fail(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckOutcome::Fail};
  }
  static Check skipped(std::string name, std::string detail) {
    return {std::move(name), std::move(detail), CheckOutcome::Skipped};
  }
  friend bool operator==(const Check&, const Check&) = default;
};

/// One run of the self-test, kept in the host's state and carried by its snapshot.
struct SelfTestReport {
  /// The eleven checks, in their fixed order.
  std::vector<Check> checks;
  /// When the run started: milliseconds since the Unix epoch on the host's clock.
  std::int64_t ran_at_ms = 0;

  /// "2 of 9 checks failed", or "10 checks passed" / "1 check passed"; skipped checks count in
  /// neither.
  std::string summary() const;

  friend bool operator==(const SelfTestReport&, const SelfTestReport&) = default;
};

}  // namespace keel::gui::selftest
