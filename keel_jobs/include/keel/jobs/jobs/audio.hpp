#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/jobs/cache/cache_manager.hpp"
#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

/// The recipe of converted sound, also the tag of its cache files.
inline constexpr std::string_view kSoundRecipe = "aud-v1";
/// A conversion that prints no progress for this long has stalled and is ended.
inline constexpr std::chrono::seconds kSoundIdleLimit{120};
/// Progress never reaches 1 while ffmpeg runs; the job system reports the end itself.
inline constexpr float kSoundProgressCap = 0.99F;
inline constexpr std::string_view kSoundNoParamsReason =
    "internal error: audio job without its parameters";

/// The ffmpeg arguments that convert the first audio stream of `input` into an MP4 sound file
/// with its index at the front: AAC at 192 kbit/s for fewer than 3 channels, else E-AC-3 at
/// 640 kbit/s; progress lines on standard output. Pure.
std::vector<std::string> ffmpeg_args(const std::filesystem::path& input,
                                     const std::filesystem::path& output, bool few_channels);

/// Why a converted file is refused: empty, unreadable, without sound or duration, or further
/// from the expected duration than max(1 %, 0.25 s). `size` is absent when it could not be
/// read; `probed` is absent when ffprobe failed. Pure.
std::optional<std::string> reject_sound(std::optional<std::uint64_t> size,
                                        const core::probe::ProbeResult* probed,
                                        std::optional<double> expected_sec);

/// The observer of a conversion: progress from "-progress" lines against the expected duration
/// (none when it is unknown), and the last 8 lines of standard error.
class AudioObserver final : public FfmpegObserver {
 public:
  static constexpr std::size_t kStderrLines = 8;
  /// Bytes of one progress line kept at most; a longer line is cut.
  static constexpr std::size_t kMaxLine = 4096;

  AudioObserver(std::optional<double> expected_sec, ProgressReporter& reporter);
  void on_stdout(std::string_view chunk) override;
  void on_stderr_line(std::string_view line) override;
  /// Oldest first.
  const std::deque<std::string>& stderr_lines() const noexcept { return stderr_; }

 private:
  void line_done();
  bool progress_on_ = false;
  double duration_us_ = 0.0;
  std::string line_;
  std::deque<std::string> stderr_;
  ProgressReporter& reporter_;
};

/// Converts a part's first sound track into an .m4a in the cache at lowered priority, and keeps
/// it only when ffprobe reads it back with sound of the expected duration.
class AudioExecutor final : public JobExecutor {
 public:
  explicit AudioExecutor(ExecutorContext context,
                         std::chrono::nanoseconds idle_limit = kSoundIdleLimit)
      : context_(std::move(context)), idle_limit_(idle_limit) {}
  JobKind kind() const override { return JobKind::Audio; }
  boost::asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                             const JobStop& stop) override;

 private:
  ExecutorContext context_;
  std::chrono::nanoseconds idle_limit_;
};

}  // namespace keel::jobs
