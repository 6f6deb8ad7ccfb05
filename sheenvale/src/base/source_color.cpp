/*
 * Translates between the numeric nclx colour codes and the names a SourceColor holds, in both
 * directions. An unlisted code leaves its field empty, and an empty field leaves the matching
 * NclxCodes member at its default. The round trip is not exact, because some codes share a name:
 * transfer 6 comes back as 1 and matrix 5 as 6.
 */
#include "sheenvale/base/source_color.hpp"

#include <string_view>

namespace sheenvale {
namespace {
constexpr std::string_view k709 = "ITU_R_709_2";
constexpr std::string_view k2020 = "ITU_R_2020";
constexpr std::string_view k601 = "ITU_R_601_4";
constexpr std::string_view kPq = "SMPTE_ST_2084_PQ";
constexpr std::string_view kHlg = "ITU_R_2100_HLG";
constexpr std::string_view kP3 = "P3_D65";
constexpr std::string_view kSmpteC = "SMPTE_C";
constexpr std::string_view kEbu = "EBU_3213";

std::optional<std::string> name(std::string_view n) { return std::string(n); }
}  // namespace

SourceColor SourceColor::nclx(std::uint32_t primaries, std::uint32_t transfer,
                              std::uint32_t matrix) {
  SourceColor c;
  switch (primaries) {
    case 1:
      c.primaries = name(k709);
      break;
    case 5:
      c.primaries = name(kEbu);
      break;
    case 6:
      c.primaries = name(kSmpteC);
      break;
    case 9:
      c.primaries = name(k2020);
      break;
    case 12:
      c.primaries = name(kP3);
      break;
    default:
      break;
  }
  switch (transfer) {
    case 1:
    // Codes 1 and 6 describe the same transfer curve, so one name serves both.
    case 6:
      c.transfer = name(k709);
      break;
    case 16:
      c.transfer = name(kPq);
      break;
    case 18:
      c.transfer = name(kHlg);
      break;
    default:
      break;
  }
  switch (matrix) {
    case 1:
      c.matrix = name(k709);
      break;
    case 5:
    // Codes 5 and 6 stand for the same matrix coefficients.
    case 6:
      c.matrix = name(k601);
      break;
    case 9:
      c.matrix = name(k2020);
      break;
    default:
      break;
  }
  return c;
}

NclxCodes nclx_codes(const SourceColor& color) {
  NclxCodes codes;
  if (color.primaries) {
    const std::string& p = *color.primaries;
    // The final 1 covers k709 and also any name not listed here, so a new name needs its own
    // branch as well as a case in nclx.
    codes.primaries = p == k2020 ? 9 : p == kP3 ? 12 : p == kSmpteC ? 6 : p == kEbu ? 5 : 1;
  }
  if (color.transfer) {
    const std::string& t = *color.transfer;
    codes.transfer = t == kPq ? 16 : t == kHlg ? 18 : 1;
  }
  if (color.matrix) {
    const std::string& m = *color.matrix;
    codes.matrix = m == k2020 ? 9 : m == k601 ? 6 : 1;
  }
  return codes;
}

}  // namespace sheenvale
