#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/enums.hpp"
#include "keel/core/json.hpp"
#include "keel/core/stereo/frame_metrics.hpp"
#include "keel/core/stereo/resolution_class.hpp"

namespace keel::core::rules {

/// The verdict of the frame measurements of one file; stored with the file by the library.
struct Detection {
  /// Unknown unless the reason is stereo_pair or seam_continuous.
  dto::Projection projection = dto::Projection::Unknown;
  /// Unknown unless the reason is stereo_pair or seam_continuous.
  dto::Layout layout = dto::Layout::Unknown;
  /// 180 or 360 with a found projection.
  std::optional<std::uint16_t> fov_deg;
  dto::DetectionReason reason = dto::DetectionReason::InsufficientContent;
  /// Frames that could be measured (saturating).
  std::uint32_t frames_used = 0;
  /// Medians of the measured frames, each rounded to 6 decimals; empty with too few frames.
  std::optional<FrameMetrics> metrics;

  /// The verdict for a picture whose resolution class is other or unknown, given without
  /// extracting any frame.
  static Detection not_vr_shape();

  friend bool operator==(const Detection&, const Detection&) = default;
};

/// {"projection", "layout", "fov_deg", "reason", "frames_used", "metrics"}; empty members null.
json::Value to_json(const Detection& d);

/// Reads the stored form: "projection", "layout", "reason" and "frames_used" required, missing
/// "fov_deg" and "metrics" empty, unknown keys ignored, unknown enumeration texts refused; the
/// array form of six elements is accepted too.
tl::expected<Detection, std::string> detection_from_json(const json::Value& j);

namespace content {

/// The one decision over all frames of a file (`class_index` as for `frame_metrics`; failed
/// measurements are empty entries). Pure; never fails.
Detection decide(std::uint8_t class_index, std::span<const std::optional<FrameMetrics>> frames);

/// What the VR-detection job measures for one picture.
struct DetectionPlan {
  std::uint8_t class_index = 0;
  SampleSize sample{};
  /// k/8 of the duration for k = 1 to 7; empty when the duration is not a positive finite
  /// number of seconds.
  std::vector<double> sample_times_sec;
};

/// The plan for a picture of `width` x `height` lasting `duration_sec`; nothing when its
/// resolution class is other or a side is 0, for which the verdict is
/// `Detection::not_vr_shape()` without extracting frames.
std::optional<DetectionPlan> plan_detection(std::uint32_t width, std::uint32_t height,
                                            double duration_sec);

/// Rounds to 6 decimals, halves away from zero; values too large to carry decimals, and
/// non-finite values, come back unchanged.
double round6(double x) noexcept;

}  // namespace content
}  // namespace keel::core::rules
