#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

#include "keel/core/disc/film.hpp"
#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

inline constexpr std::chrono::seconds kDiscReadLimit{60};
inline constexpr std::chrono::seconds kFilmSampleLimit{60};
inline constexpr std::chrono::seconds kGrayFrameRunLimit{60};
inline constexpr std::chrono::seconds kSubtitleCheckLimit{180};
inline constexpr std::uint32_t kGrayFrameWidth = 480;
inline constexpr std::uint32_t kGrayFrameHeight = 1080;
inline constexpr std::uint64_t kProbeSampleBytes = 16ULL * 1024 * 1024;
inline constexpr std::string_view kDiscTooSlowReason =
    "reading the disc took too long (is its drive reachable?)";
inline constexpr std::string_view kDiscFallbackReason = "this disc could not be read";

/// Cuts pieces of a Blu-ray film at the given fractions, each `sample_bytes` long (less for a
/// shorter film) and starting on a 6,144-byte boundary, into "0.m2ts", "1.m2ts", ... in
/// `folder`. Blocking.
tl::expected<std::vector<std::filesystem::path>, core::IoError> film_samples(
    const core::FileSystemView& fs, const core::disc::Film& film,
    const std::filesystem::path& folder, std::span<const double> fractions,
    std::uint64_t sample_bytes);

/// Runs ffmpeg over each sample for up to 4 gray frames of 480 x 1080 into "gray.raw" in
/// `folder` and joins them. The file is removed before each run, and only runs that succeed
/// add to the result, in whole frames. Blocking.
std::vector<std::uint8_t> collect_gray_frames(const FfmpegRunner& runner,
                                              const std::vector<std::filesystem::path>& samples,
                                              const std::filesystem::path& folder,
                                              std::stop_token stop);

/// What a file is: ffprobe for ordinary files, the disc's navigation files for Blu-ray
/// folders and images, then the film's picture rectangle and the subtitles over it.
class ProbeExecutor final : public JobExecutor {
 public:
  explicit ProbeExecutor(ExecutorContext context) : context_(std::move(context)) {}
  JobKind kind() const override { return JobKind::Probe; }
  boost::asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                             const JobStop& stop) override;

 private:
  boost::asio::awaitable<void> measure_film(const JobRequest& request, const JobStop& stop,
                                            core::probe::ProbeResult& result);
  ExecutorContext context_;
};

}  // namespace keel::jobs
