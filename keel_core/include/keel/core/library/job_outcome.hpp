#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "keel/core/library/job_request.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/probe/probe_result.hpp"
#include "keel/core/shared_text.hpp"
#include "keel/core/stereo/detection.hpp"
#include "keel/core/stereo/stereo_geometry.hpp"

namespace keel::core::library {

/// A file in the thumbnail and sound cache.
struct CacheAsset {
  /// Text, as the model's other paths; shared with the title's thumbnail entry.
  SharedText path;
  std::uint64_t bytes = 0;
  /// Differs between any two commits of the cache, also of the same file name (the commit's
  /// wall-clock nanoseconds, kept rising); 0 when unknown.
  std::uint64_t commit = 0;
  friend bool operator==(const CacheAsset&, const CacheAsset&) = default;
};

/// A converted sound track in the cache and the recipe it was made with.
struct AudioOutput {
  CacheAsset asset;
  std::string recipe;
  friend bool operator==(const AudioOutput&, const AudioOutput&) = default;
};

/// A thumbnail in the cache and the geometry (projection, layout) it was made for, as the
/// request gave it. The library drops a thumbnail whose geometry is no longer the title's.
struct ThumbOutput {
  CacheAsset asset;
  rules::StereoGeometry geometry;
  friend bool operator==(const ThumbOutput&, const ThumbOutput&) = default;
};

/// The result of one job: one success per kind (in `JobKind` order, so a success's index is
/// its kind), a failure with the one-line reason users see, or cancelled.
struct JobOutcome {
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  using Value = std::variant<std::shared_ptr<const mp4::PatchPlan>, probe::ProbeResult,
                             rules::Detection, ThumbOutput, AudioOutput, Failed, Cancelled>;
  Value value;

  /// The kind whose success this is; none for Failed and Cancelled.
  std::optional<JobKind> success_kind() const noexcept {
    if (value.index() < kJobKindCount) return static_cast<JobKind>(value.index());
    return std::nullopt;
  }
};

}  // namespace keel::core::library
