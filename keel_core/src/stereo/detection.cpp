/*
 * Decides from measurements of several sampled frames which projection and stereo layout a video
 * has, and converts that decision to and from JSON. plan_detection maps a frame size to a class
 * index, a sample size and sample times; decide takes a class index and the metrics of each frame.
 * The class fixes which layouts are possible, and medians and a vote over the usable frames choose
 * among them, so one odd frame does not settle the result.
 */
#include "keel/core/stereo/detection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace keel::core::rules {

using dto::DetectionReason;
using dto::Layout;
using dto::Projection;

Detection Detection::not_vr_shape() {
  Detection d;
  d.reason = DetectionReason::NotVrShape;
  return d;
}

namespace content {
namespace {

// Both pair minimums must be met for a stereo pair. A median texture correlation from 0.2 up to
// 0.35 falls between the pair and the unrelated case and ends as Ambiguous.
constexpr double kPairRawMin = 0.45;
constexpr double kPairTexMin = 0.35;
constexpr double kUnrelatedTexMax = 0.2;
// The step across the wrap-around seam may be at most this multiple of the frame's mean step
// between neighbouring pixels.
constexpr double kSeamMax = 2.0;

/// Ascending, with not-a-number values after every number so the order stays strict weak.
bool nan_last_less(double a, double b) {
  // Two not-a-number values are equivalent, since neither is less than the other.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

/// The lower middle of the sorted values; `values` is not empty.
double median(std::vector<double> values) {
  // Seven values give mid = 3, the true middle; six give mid = 2, the third smallest. The result
  // is thus one of the values, not an average of two.
  const std::size_t mid = (values.size() - 1) / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end(),
                   nan_last_less);
  return values[mid];
}

// Field is a pointer to a data member, so m.*field reads the same measurement from each frame.
template <class Field>
double median_of(const std::vector<FrameMetrics>& ms, Field field) {
  std::vector<double> v;
  v.reserve(ms.size());
  for (const auto& m : ms) v.push_back(m.*field);
  return median(std::move(v));
}

Detection found(Projection p, std::uint16_t fov, Layout l, DetectionReason reason) {
  Detection d;
  d.projection = p;
  d.layout = l;
  d.fov_deg = fov;
  d.reason = reason;
  return d;
}

}  // namespace

std::optional<DetectionPlan> plan_detection(std::uint32_t width, std::uint32_t height,
                                            double duration_sec) {
  const auto index = class_index(resolution_class(width, height));
  if (!index) return std::nullopt;
  DetectionPlan plan;
  plan.class_index = *index;
  plan.sample = sample_size(*index);
  // A zero, negative or non-finite duration leaves the times empty, but the plan is still
  // returned.
  if (std::isfinite(duration_sec) && duration_sec > 0.0) {
    // The times fall on the inner eighths, leaving out both ends: 80 seconds gives 10, 20 and so
    // on up to 70.
    for (int k = 1; k <= 7; ++k) plan.sample_times_sec.push_back(duration_sec * k / 8.0);
  }
  return plan;
}

// Rounds to six decimals, so 0.12345678 becomes 0.123457. Infinity and not-a-number come back
// unchanged.
double round6(double x) noexcept {
  const double scaled = x * 1e6;
  // Beyond 2^52 a double has no fraction left to round; scaling back could only lose bits.
  if (!std::isfinite(scaled) || std::abs(scaled) >= 4503599627370496.0) return x;
  return std::round(scaled) / 1e6;
}

// Frames without metrics are dropped first, so the medians, the vote and frames_used cover usable
// frames only.
Detection decide(std::uint8_t class_index, std::span<const std::optional<FrameMetrics>> frames) {
  std::vector<FrameMetrics> ms;
  ms.reserve(frames.size());
  for (const auto& f : frames) {
    if (f) ms.push_back(*f);
  }
  const std::size_t n = ms.size();
  const auto frames_used = static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));

  // Returning here also keeps an empty list away from median, where size() - 1 would wrap.
  if (n <= 2) {
    Detection d;
    d.reason = DetectionReason::InsufficientContent;
    d.frames_used = frames_used;
    return d;
  }

  FrameMetrics med;
  med.mean_luma = median_of(ms, &FrameMetrics::mean_luma);
  med.pair_raw = median_of(ms, &FrameMetrics::pair_raw);
  med.pair_tex = median_of(ms, &FrameMetrics::pair_tex);
  med.corner_ratio = median_of(ms, &FrameMetrics::corner_ratio);
  med.corner_max = median_of(ms, &FrameMetrics::corner_max);
  med.edge_min = median_of(ms, &FrameMetrics::edge_min);
  std::vector<double> seams;
  for (const auto& m : ms) {
    if (m.seam_ratio) seams.push_back(*m.seam_ratio);
  }
  // The seam value is optional in each frame, so its median covers just the frames that have one
  // and stays empty if none does.
  if (!seams.empty()) med.seam_ratio = median(std::move(seams));

  std::uint64_t pairs = 0;
  for (const auto& m : ms) {
    if (m.pair_raw >= kPairRawMin && m.pair_tex >= kPairTexMin) ++pairs;
  }
  // Bright side middles with dark corners suggest a round image inside the eye. Both values are
  // relative to the eye's mean brightness.
  const bool fisheye_look = med.edge_min >= 0.5 && med.corner_max < 0.4;
  const std::uint8_t cls = std::min<std::uint8_t>(class_index, 3);

  Detection d;
  // The vote asks for 60 percent of the usable frames in integer arithmetic: of 7 frames, 5 pairs
  // pass (25 >= 21) and 4 do not (20 < 21).
  if (5 * pairs >= 3 * std::uint64_t{n} && med.pair_raw >= kPairRawMin &&
      med.pair_tex >= kPairTexMin) {
    const Projection half_sphere = fisheye_look ? Projection::Fisheye : Projection::Equirect180;
    // Classes 0 and 2 hold 180 degree eyes, side by side and stacked, where the fisheye look picks
    // the projection. Classes 1 and 3 are taken as 360 degree eyes whatever that look says.
    switch (cls) {
      case 0:
        d = found(half_sphere, 180, Layout::SbsFull, DetectionReason::StereoPair);
        break;
      case 1:
        d = found(Projection::Equirect360, 360, Layout::OuFull, DetectionReason::StereoPair);
        break;
      case 2:
        d = found(half_sphere, 180, Layout::OuFull, DetectionReason::StereoPair);
        break;
      default:
        d = found(Projection::Equirect360, 360, Layout::SbsFull, DetectionReason::StereoPair);
        break;
    }
  } else if (cls == 0 && med.pair_tex < kUnrelatedTexMax) {
    // The halves do not match here, so the frame may be a single picture. A smooth seam then means
    // one 360 degree image, but the fisheye look is tested first and leaves projection and layout
    // undecided.
    if (fisheye_look) {
      d.reason = DetectionReason::DualFisheyeOrUnrelated;
    } else if (med.seam_ratio && *med.seam_ratio <= kSeamMax) {
      d = found(Projection::Equirect360, 360, Layout::Mono, DetectionReason::SeamContinuous);
    } else {
      d.reason = DetectionReason::Ambiguous;
    }
  } else {
    d.reason = DetectionReason::Ambiguous;
  }

  d.frames_used = frames_used;
  // Rounding comes after the decision, so the thresholds see full precision: a median of 0.4499999
  // fails the 0.45 limit yet is reported as 0.45.
  med.mean_luma = round6(med.mean_luma);
  med.pair_raw = round6(med.pair_raw);
  med.pair_tex = round6(med.pair_tex);
  med.corner_ratio = round6(med.corner_ratio);
  med.corner_max = round6(med.corner_max);
  med.edge_min = round6(med.edge_min);
  if (med.seam_ratio) med.seam_ratio = round6(*med.seam_ratio);
  d.metrics = med;
  return d;
}

}  // namespace content

json::Value to_json(const Detection& d) {
  json::Value j = json::Value::object();
  j["projection"] = dto::to_json(d.projection);
  j["layout"] = dto::to_json(d.layout);
  j["fov_deg"] = json::or_null(d.fov_deg);
  j["reason"] = dto::to_json(d.reason);
  j["frames_used"] = d.frames_used;
  j["metrics"] = d.metrics ? to_json(*d.metrics) : json::Value(nullptr);
  return j;
}

// The array form needs all six elements, although fov_deg and metrics may be missing from an
// object.
tl::expected<Detection, std::string> detection_from_json(const json::Value& j) {
  if (j.is_array() && j.size() < 6) {
    return tl::make_unexpected(json::invalid_length(j.size(), "struct Detection with 6 elements"));
  }
  Detection d;
  auto ok = json::ObjectReader("Detection")
                .required("projection", json::into(d.projection, dto::enum_from_json<Projection>))
                .required("layout", json::into(d.layout, dto::enum_from_json<Layout>))
                .optional("fov_deg", json::into_optional(d.fov_deg, json::get_u16))
                .required("reason", json::into(d.reason, dto::enum_from_json<DetectionReason>))
                .required("frames_used", json::into(d.frames_used, json::get_u32))
                .optional("metrics", json::into_optional(d.metrics, frame_metrics_from_json))
                .reject_duplicates()
                .read(j);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return d;
}

}  // namespace keel::core::rules
