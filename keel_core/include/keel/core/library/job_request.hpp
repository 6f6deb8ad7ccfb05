#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/probe/probe_result.hpp"
#include "keel/core/shared_text.hpp"

/// What the library asks the job system for. The job system (keel_jobs) implements the queue
/// behind `JobControl`; these records are shared by both sides.
namespace keel::core::library {

/// The kinds of background work, in this order (used as an index and in sort orders).
enum class JobKind : std::uint8_t { Plan = 0, Probe = 1, Detect = 2, Thumb = 3, Audio = 4 };

inline constexpr std::size_t kJobKindCount = 5;

/// Texts: "plan", "probe", "detect", "thumb", "audio".
std::string_view job_kind_text(JobKind kind) noexcept;
/// The kind of a text above, if it is one.
std::optional<JobKind> job_kind_from_text(std::string_view text) noexcept;

/// MP4 serving plan; needs nothing beyond the request.
struct PlanJob {
  friend bool operator==(const PlanJob&, const PlanJob&) = default;
};
/// Reading the file with ffprobe or the disc reader; needs nothing beyond the request.
struct ProbeJob {
  friend bool operator==(const ProbeJob&, const ProbeJob&) = default;
};
/// VR layout detection from sample frames.
struct DetectJob {
  /// Of which width and height are used.
  probe::VideoInfo video;
  double duration_sec = 0.0;
  friend bool operator==(const DetectJob&, const DetectJob&) = default;
};
/// A thumbnail picture.
struct ThumbJob {
  /// The item's stereo facts; layout, projection, fov_deg and swap_eyes are used.
  dto::StereoRecord stereo;
  probe::VideoInfo video;
  std::optional<double> duration_sec;
  /// Thumbnail width in pixels.
  std::uint32_t width = 640;
  friend bool operator==(const ThumbJob&, const ThumbJob&) = default;
};
/// A converted sound track.
struct AudioJob {
  /// The probe's duration, to check the converted file against.
  std::optional<double> duration_sec;
  /// The first audio stream has fewer than 3 channels (chooses AAC over E-AC-3).
  bool fewer_than_3_channels = false;
  friend bool operator==(const AudioJob&, const AudioJob&) = default;
};

/// The kind with its parameters; the alternative's index is the `JobKind`. The kinds with many
/// parameters keep them in a shared block: most requests are plans and probes, which need none,
/// and each would otherwise take the room of the largest kind in every place that holds it.
using JobParams = std::variant<PlanJob, ProbeJob, dto::SharedValue<DetectJob>,
                               dto::SharedValue<ThumbJob>, AudioJob>;

/// The parameters of `params` if they are of kind `T`.
template <class T>
const T* job_params(const JobParams& params) noexcept {
  if constexpr (std::is_same_v<T, DetectJob> || std::is_same_v<T, ThumbJob>) {
    const auto* shared = std::get_if<dto::SharedValue<T>>(&params);
    return shared != nullptr && shared->has_value() ? &**shared : nullptr;
  } else {
    return std::get_if<T>(&params);
  }
}

/// Identity of a job: two requests with the same key are the same job.
struct JobKey {
  dto::PartId part_id;
  JobKind kind;

  friend bool operator==(const JobKey&, const JobKey&) = default;
  friend std::strong_ordering operator<=>(const JobKey& a, const JobKey& b) noexcept {
    if (auto c = a.part_id <=> b.part_id; c != 0) return c;
    return a.kind <=> b.kind;
  }
};

struct JobKeyHash {
  std::size_t operator()(const JobKey& k) const noexcept {
    return std::hash<dto::PartId>{}(k.part_id) * 31 + static_cast<std::size_t>(k.kind);
  }
};

/// One job as the library asks for it. Copied freely: copies share only parameters that never
/// change.
struct JobRequest {
  JobParams params;
  dto::ItemId item_id;
  dto::PartId part_id;
  /// The file (or Blu-ray folder) to work on. The model's own text, shared: a first start over
  /// a large library queues two requests a title, each held in several places at once, and the
  /// plan cache keeps the path of every file it planned.
  SharedText path;
  /// The name notices, logs and the jobs list show; shared with the file's key.
  SharedText file_name;
  /// The file's version when the request was made (its stamp, with `mtime_ms`).
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  /// Smaller runs earlier.
  std::uint8_t priority = 0;

  JobKind kind() const noexcept { return static_cast<JobKind>(params.index()); }
  JobKey key() const { return JobKey{part_id, kind()}; }

  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

/// A job to withdraw: its key and the file version it was requested for.
struct JobCancel {
  JobKey key;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;

  friend bool operator==(const JobCancel&, const JobCancel&) = default;
};

}  // namespace keel::core::library
