#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"

namespace keel::core::rules {

/// The measurements of one gray frame, or in a `Detection` the per-field medians.
struct FrameMetrics {
  double mean_luma = 0.0;
  /// Best correlation of eye A with eye B over the tested horizontal shifts (raw values).
  double pair_raw = 0.0;
  /// The same on the texture of both eyes (row and column means removed).
  double pair_tex = 0.0;
  /// Mean of eye A's four corner-window ratios to eye A's mean.
  double corner_ratio = 0.0;
  double corner_max = 0.0;
  /// Smallest of eye A's four side-middle window ratios.
  double edge_min = 0.0;
  /// How much the right edge differs from the left edge; wide class only.
  std::optional<double> seam_ratio;

  friend bool operator==(const FrameMetrics&, const FrameMetrics&) = default;
};

/// {"mean_luma", "pair_raw", "pair_tex", "corner_ratio", "corner_max", "edge_min",
/// "seam_ratio"}; non-finite values and an absent seam ratio are written as null.
json::Value to_json(const FrameMetrics& m);

/// Reads the stored form: the first six keys required (null reads as not-a-number), a missing
/// or null "seam_ratio" is absent; the array form of seven elements is accepted too.
tl::expected<FrameMetrics, std::string> frame_metrics_from_json(const json::Value& j);

namespace content {

/// Largest frame measured, in pixels. The detection job's frames hold at most 65,536; the
/// bound keeps every exact 128-bit sum of the correlations far from overflowing.
inline constexpr std::uint64_t kMaxFramePixels = std::uint64_t{1} << 22;

/// Measures one 8-bit gray frame (`width` x `height` bytes, rows top to bottom, no padding)
/// for the resolution class `class_index` (wide 0, square 1, tall 2, very wide 3; above 3
/// counts as very wide). Nothing when the frame cannot be measured: wrong length, not the
/// class's aspect, an eye narrower or lower than 16 pixels, too dark, too bright, too flat,
/// or more than `kMaxFramePixels`. Pure.
std::optional<FrameMetrics> frame_metrics(std::span<const std::uint8_t> frame, std::uint32_t width,
                                          std::uint32_t height, std::uint8_t class_index);

/// One extracted sample frame, or nothing when its extraction failed.
using ExtractedFrame = std::optional<std::vector<std::uint8_t>>;

/// `frame_metrics` of every frame in order; a failed extraction gives an empty entry.
std::vector<std::optional<FrameMetrics>> metrics_of_frames(std::span<const ExtractedFrame> frames,
                                                           std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint8_t class_index);

}  // namespace content
}  // namespace keel::core::rules
