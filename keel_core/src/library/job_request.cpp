/*
 * Turns job kinds into texts and back through one table indexed by the enum's number, so the table
 * must keep the enum's order. An unknown kind gives an empty view, an unknown text nullopt.
 */
#include "keel/core/library/job_request.hpp"

#include <array>

namespace keel::core::library {

namespace {
constexpr std::array<std::string_view, kJobKindCount> kTexts{"plan", "probe", "detect", "thumb",
                                                             "audio"};
}  // namespace

std::string_view job_kind_text(JobKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<JobKind> job_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

}  // namespace keel::core::library
