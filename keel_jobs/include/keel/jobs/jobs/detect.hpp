#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "keel/jobs/jobs/context.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs {

inline constexpr std::chrono::seconds kDetectFrameLimit{60};
inline constexpr std::string_view kDetectNoParamsReason =
    "internal error: detection without its parameters";

/// Whether a video is stereo or 180/360 degrees, from up to seven small gray frames spread
/// over it, measured and decided by the stereo rules. Grabs one frame at a time.
class DetectExecutor final : public JobExecutor {
 public:
  explicit DetectExecutor(ExecutorContext context) : context_(std::move(context)) {}
  JobKind kind() const override { return JobKind::Detect; }
  boost::asio::awaitable<JobOutcome> execute(const JobRequest& request, ProgressReporter& progress,
                                             const JobStop& stop) override;

  /// What one grab gave.
  struct Grab {
    enum class End { Frame, Missing, NotStarted, Cancelled };
    End end = End::Missing;
    /// With `Frame`: width × height gray bytes.
    std::vector<std::uint8_t> frame;
  };
  /// One gray frame of `path` at `time_sec`, `width` × `height`.
  boost::asio::awaitable<Grab> grab(const std::filesystem::path& path, double time_sec,
                                    std::uint32_t width, std::uint32_t height, const JobStop& stop);

 private:
  ExecutorContext context_;
};

}  // namespace keel::jobs
