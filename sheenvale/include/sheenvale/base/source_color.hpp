#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sheenvale {

/// A picture source's colour description; each member holds a colour name ("ITU_R_709_2",
/// "SMPTE_ST_2084_PQ", ...) or is absent when the source does not say.
struct SourceColor {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
  /// Where the chroma samples sit: "Left", "Center", "TopLeft", "Top", "BottomLeft", "Bottom".
  std::optional<std::string> chroma_location;

  /// From ITU-T H.273 code points; a code without a name gives an absent member.
  static SourceColor nclx(std::uint32_t primaries, std::uint32_t transfer, std::uint32_t matrix);
  bool operator==(const SourceColor&) const = default;
};

/// The H.273 code points for a colour box; an absent or unlisted name gives 1.
struct NclxCodes {
  std::uint16_t primaries = 1;
  std::uint16_t transfer = 1;
  std::uint16_t matrix = 1;
  bool operator==(const NclxCodes&) const = default;
};
NclxCodes nclx_codes(const SourceColor& color);

}  // namespace sheenvale
