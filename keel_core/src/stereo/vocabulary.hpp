#pragma once

// The stereo words of file names. Every table is constant and sorted byte-wise (the phrase
// table token by token, a shorter sequence before a longer one with the same start) and is
// searched by binary search.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keel/core/dto/enums.hpp"

namespace keel::core::rules::stereo::detail {

/// Packing direction: side by side, over and under, one view per layer, one picture.
enum class Axis : std::uint8_t { Sbs, Ou, Mv, Mono };
/// Each eye squeezed to half the frame, at full resolution, or not said.
enum class Width : std::uint8_t { Half, Full, Unspecified };

struct Packing {
  Axis axis;
  Width width;
  friend bool operator==(const Packing&, const Packing&) = default;
};

struct ProjectionWord {
  dto::Projection projection;
  std::optional<std::uint16_t> fov_deg;
};

/// A single-token layout word ("hsbs", "3dou", ...).
std::optional<Packing> layout_token(std::string_view token);
/// A layout phrase of exactly `words.size()` tokens ("half side by side", ...).
std::optional<Packing> layout_phrase(std::span<const std::string> words);
/// A projection word ("vr180", "fisheye190", ...).
std::optional<ProjectionWord> projection_token(std::string_view token);
/// "180" or "360": weak projection evidence.
std::optional<ProjectionWord> number_token(std::string_view token);
/// "lr", "rl" (sbs), "tb", "bt" (ou): weak layout evidence.
std::optional<Axis> pair_token(std::string_view token);
/// "eac" or "vrca220".
std::optional<dto::UnsupportedProjection> unsupported_token(std::string_view token);

}  // namespace keel::core::rules::stereo::detail
