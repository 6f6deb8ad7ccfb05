/*
 * Judges from a few sampled frames which projection and stereo layout a video has. execute() gets
 * a plan of sample times and a frame size, has grab() fetch the frames one after another through
 * ffmpeg, and hands the metrics of the whole set to the decision rules. A frame that can't be had
 * doesn't fail the job; only a stop or an ffmpeg that won't start ends the loop early.
 */
#include "keel/jobs/jobs/detect.hpp"

#include <spdlog/spdlog.h>

#include "jobs/steps.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/stereo/detection.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/probe/frame_args.hpp"

namespace keel::jobs {
namespace fs = std::filesystem;
using detail::cancelled;
using detail::failed;

// Reports Frame, NotStarted or Cancelled where it can tell; otherwise `out` keeps its default end,
// which execute() counts as a missing frame.
boost::asio::awaitable<DetectExecutor::Grab> DetectExecutor::grab(const fs::path& path,
                                                                  double time_sec,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  const JobStop& stop) {
  // Serves twice: as the limit on collected output and as the exact size that a frame must have.
  const std::uint64_t bytes = gray_frame_bytes(width, height);
  auto runner = context_.ffmpeg;
  auto run = [runner, path, time_sec, width, height, bytes, token = stop.token()] {
    return detail::run_collecting(*runner, frame_args(path, time_sec, width, height),
                                  kDetectFrameLimit, bytes, token);
  };
  // The runner kills ffmpeg on the stop; the wait ends with it.
  auto wait = detail::on_blocking(context_.blocking, std::move(run));
  auto ran = co_await std::move(wait);
  Grab out;
  if (!ran.value) co_return out;
  detail::ToolRun& r = *ran.value;
  if (r.not_started()) {
    out.end = Grab::End::NotStarted;
  } else if (r.cancelled()) {
    out.end = Grab::End::Cancelled;
  } else if (r.exit) {
    const std::string& got = r.output.stdout_bytes();
    // A frame counts only if ffmpeg succeeded and printed exactly the expected bytes. Short
    // output, as from a seek past the end, would leave rows missing, and truncated output means
    // that more than one frame's worth came.
    if (r.exit->success && !r.output.truncated() && got.size() == bytes) {
      out.end = Grab::End::Frame;
      out.frame.assign(got.begin(), got.end());
    }
  } else if (r.exit.error().kind() != error::ErrorKind::TimedOut) {
    KEEL_DEBUG("frame extraction failed error={}", r.exit.error().text());
  }
  co_return out;
}

boost::asio::awaitable<JobOutcome> DetectExecutor::execute(const JobRequest& request,
                                                           ProgressReporter& progress,
                                                           const JobStop& stop) {
  const auto* params = core::library::job_params<core::library::DetectJob>(request.params);
  if (params == nullptr) co_return failed(std::string(kDetectNoParamsReason));
  const auto plan = core::rules::content::plan_detection(params->video.width, params->video.height,
                                                         params->duration_sec);
  // A shape that gives no plan is a finished detection, not a failure, and no ffmpeg run is spent
  // on it.
  if (!plan) co_return JobOutcome{core::rules::Detection::not_vr_shape()};

  const auto [w, h] = plan->sample;
  const std::size_t count = plan->sample_times_sec.size();
  std::vector<core::rules::content::ExtractedFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Grab g = co_await grab(request.path, plan->sample_times_sec[i], w, h, stop);
    if (g.end == Grab::End::NotStarted) co_return failed("ffmpeg could not be started");
    if (g.end == Grab::End::Cancelled) co_return cancelled();
    if (g.end == Grab::End::Frame) {
      frames.emplace_back(std::move(g.frame));
    } else {
      // Keeps the list at one entry per sample time, so that an index still tells which moment a
      // frame belongs to.
      frames.emplace_back(std::nullopt);
    }
    // Missing frames count as progress too: with four sample times the reports are 0.25, 0.5, 0.75
    // and 1.
    progress.report(float(double(i + 1) / double(count)));
  }
  const auto metrics = core::rules::content::metrics_of_frames(frames, w, h, plan->class_index);
  core::rules::Detection d = core::rules::content::decide(plan->class_index, metrics);
  KEEL_INFO("content detection file={} projection={} layout={} reason={} frames_used={} metrics={}",
            core::text::to_valid_utf8(request.path), core::dto::to_text(d.projection),
            core::dto::to_text(d.layout), core::dto::to_text(d.reason), d.frames_used,
            d.metrics ? core::json::write_compact(core::rules::to_json(*d.metrics)) : "null");
  co_return JobOutcome{std::move(d)};
}

}  // namespace keel::jobs
