#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/probe/probe_result.hpp"
#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

inline constexpr std::chrono::seconds kThumbRunLimit{60};
/// Disc art and film samples of a Blu-ray source, together.
inline constexpr std::chrono::seconds kThumbDiscLimit{60};
inline constexpr std::uint32_t kBrightnessWidth = 32;
inline constexpr std::uint32_t kBrightnessHeight = 18;
/// Mean gray level (0 to 255) above which a picture is bright enough to stop looking.
inline constexpr double kBrightEnough = 8.0;
inline constexpr std::uint64_t kThumbSampleBytes = 24ULL * 1024 * 1024;

inline constexpr std::string_view kThumbNoParamsReason =
    "internal error: thumbnail without its parameters";
inline constexpr std::string_view kThumbDiscReason = "the disc could not be read for a thumbnail";
inline constexpr std::string_view kThumbNoPictureReason = "no picture could be made";

/// How one thumbnail is cut out of a video.
struct ThumbPlan {
  /// The ffmpeg video filter: the eye crop (if any), then the flat view or the scale.
  std::string filter;
  double seek_sec = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ThumbPlan&, const ThumbPlan&) = default;
};

/// The picture for `stereo` of a `video` lasting `duration_sec`, `width` pixels wide: the left
/// eye, unwarped to a 90 degree flat view for 180/360 degree and fisheye videos, else scaled to
/// the eye's display shape (an even height, at least 2); taken at a tenth of the duration, or
/// at 1 s when the duration is unknown. Pure.
ThumbPlan plan_thumb(const core::dto::StereoRecord& stereo, const core::probe::VideoInfo& video,
                     std::optional<double> duration_sec, std::uint32_t width);

/// The ffmpeg arguments that write the plan's one JPEG picture of `input` to `output`. A seek of
/// 0 seeks nothing. Pure.
std::vector<std::string> thumb_args(const std::filesystem::path& input, const ThumbPlan& plan,
                                    const std::filesystem::path& output);

/// The ffmpeg arguments that print a picture as 32 × 18 gray bytes on standard output. Pure.
std::vector<std::string> brightness_args(const std::filesystem::path& picture);

/// The cache key of a part's thumbnail of `width` pixels: the tag "w" + width.
cache::CacheKey thumb_cache_key(const JobRequest& request, std::uint32_t width);

/// The one picture of a part: a JPEG in the thumbnail cache, made from the first candidate
/// moment that is not black (else the brightest). A Blu-ray source gives its cover picture, or
/// pieces of its film cut into a private temporary folder. Reports no progress.
class ThumbExecutor final : public JobExecutor {
 public:
  explicit ThumbExecutor(ExecutorContext context) : context_(std::move(context)) {}
  JobKind kind() const override { return JobKind::Thumb; }
  boost::asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                             const JobStop& stop) override;

  /// One candidate picture: reserved in the cache, made, and measured.
  struct Attempt {
    enum class End { Made, Failed, NotStarted, Cancelled };
    End end = End::Failed;
    /// With `Made`: the reservation holding the picture and its mean gray level.
    std::optional<cache::CacheReservation> picture;
    double brightness = 0.0;
    /// With `Failed`: the reason.
    std::string reason;
  };

 private:
  struct Candidate {
    std::filesystem::path input;
    ThumbPlan plan;
  };
  boost::asio::awaitable<Attempt> attempt(const JobRequest& request, const Candidate& candidate,
                                          const JobStop& stop);
  ExecutorContext context_;
};

}  // namespace keel::jobs
