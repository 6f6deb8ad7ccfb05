/*
 * Runs the probe and plan executors against real files, and their helpers for film samples and
 * gray frames directly. The executor tests build a rig, make a tiny clip or Blu-ray folder in its
 * temporary directory, run a request and look at which alternative the JobOutcome holds. Two plan
 * tests swap in a PlanCache with its own compute function, to force an error or hold a plan back.
 * The gray frame test replaces ffmpeg with a scripted runner.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "jobs/disc_fixture.hpp"
#include "jobs/executor_rig.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/jobs/jobs/plan.hpp"
#include "keel/jobs/jobs/probe.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {
namespace fs = std::filesystem;
using testing::ExecutorRig;

// Encodes one second of a 160x120 test pattern, 25 frames, so the ffmpeg in use needs libx264.
fs::path h264_mp4(const core::testing::TempDir& d) {
  const fs::path p = d / "clip.mp4";
  testing::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v",
                         "libx264", "-preset", "ultrafast", p.string()});
  return p;
}

// Returns null unless the job failed. The pointer looks into `o`, so the outcome must outlive it.
const JobOutcome::Failed* failure(const JobOutcome& o) {
  return std::get_if<JobOutcome::Failed>(&o.value);
}

TEST(ProbeExecutor, OrdinaryFilesAndTheirFailures) {
  ExecutorRig rig;
  ProbeExecutor probe(rig.context);
  const fs::path clip = h264_mp4(rig.dir);
  JobOutcome ok = rig.run(probe, ExecutorRig::request_for(JobKind::Probe, clip));
  ASSERT_EQ(ok.success_kind(), JobKind::Probe);
  const auto& result = std::get<core::probe::ProbeResult>(ok.value);
  ASSERT_TRUE(result.video);
  EXPECT_EQ(result.video->codec, "h264");

  const fs::path junk = rig.dir.write_file("junk.mkv", "not a video at all");
  JobOutcome bad = rig.run(probe, ExecutorRig::request_for(JobKind::Probe, junk));
  ASSERT_TRUE(failure(bad));
  EXPECT_FALSE(failure(bad)->reason.empty());
  // The reason is meant for display: it must say something, yet not repeat the file's path.
  EXPECT_EQ(failure(bad)->reason.find(junk.string()), std::string::npos);
  EXPECT_LE(failure(bad)->reason.size(), error::kReasonMaxChars);

  JobStop stopped;
  // The stop is set before the job starts. Even for a readable clip the outcome is then Cancelled,
  // not a result or a failure.
  stopped.stop();
  JobOutcome cancelled = rig.run(probe, ExecutorRig::request_for(JobKind::Probe, clip), stopped);
  EXPECT_TRUE(std::holds_alternative<JobOutcome::Cancelled>(cancelled.value));
}

TEST(ProbeExecutor, BlurayFoldersGetTheirDiscProbe) {
  ExecutorRig rig;
  ProbeExecutor probe(rig.context);
  // The clips are packets without pictures: the picture rectangle cannot be measured, and the
  // probe result comes all the same.
  const fs::path disc = testing::make_bluray(rig.dir, "Film");
  JobOutcome ok = rig.run(probe, ExecutorRig::request_for(JobKind::Probe, disc));
  ASSERT_EQ(ok.success_kind(), JobKind::Probe);
  const auto& result = std::get<core::probe::ProbeResult>(ok.value);
  EXPECT_EQ(result.format_name, "bluray");
  EXPECT_FALSE(result.content_rect);
  EXPECT_TRUE(result.subtitles_over_picture.empty());

  // The playlist names clip 00009, but only 00001 is written, so the playlist does not count as a
  // film. The probe still succeeds and tells the case apart by format name.
  const fs::path no_film = testing::make_bluray(rig.dir, "Broken", {"00001", "00009"});
  JobOutcome raw = rig.run(probe, ExecutorRig::request_for(JobKind::Probe, no_film));
  ASSERT_EQ(raw.success_kind(), JobKind::Probe);
  EXPECT_EQ(std::get<core::probe::ProbeResult>(raw.value).format_name, "bluray-no-film");
}

TEST(FilmSamples, ShortFilmsAreSampledWholeFromTheStart) {
  ExecutorRig rig;
  const fs::path disc = testing::make_bluray(rig.dir, "Film");
  auto film = core::disc::film(*rig.context.fs, disc);
  // Two layers are checked: the outer one holds a read error, the inner one is empty when the
  // folder has no film.
  ASSERT_TRUE(film && *film);
  const double fractions[] = {0.0, 0.5, 1.0};
  // The limit of 1 << 20 bytes exceeds this film's length, so the fractions 0.0, 0.5 and 1.0 all
  // give the whole film. Files are named by index, not by fraction.
  auto samples = film_samples(*rig.context.fs, **film, rig.dir.path(), fractions, 1 << 20);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[2], rig.dir / "2.m2ts");
  for (const fs::path& s : *samples) EXPECT_EQ(fs::file_size(s), (*film)->len);

  // Larger films: offsets on 6,144-byte boundaries.
  auto small = film_samples(*rig.context.fs, **film, rig.dir.path(), fractions, 192);
  ASSERT_TRUE(small);
  EXPECT_EQ(fs::file_size((*small)[1]), 192u);
  // No fractions give an empty list, not an error.
  EXPECT_TRUE(film_samples(*rig.context.fs, **film, rig.dir.path(), {}, 192)->empty());
}

// Writes the given bytes as gray.raw and exits as told, per run.
class ScriptedFfmpeg final : public FfmpegRunner {
 public:
  struct Run {
    std::size_t bytes;
    bool success;
  };
  explicit ScriptedFfmpeg(std::vector<Run> runs) : runs_(std::move(runs)) {}
  error::Result<FfmpegExit> run(const FfmpegRequest& request, FfmpegObserver&,
                                std::stop_token) const override {
    // Runs are used up in call order, and at() throws if there are more calls than scripted runs.
    // next_ is mutable because run() is const; it has no lock, so calls must come one after
    // another.
    const Run r = runs_.at(next_++);
    const fs::path out = request.args.back();
    // With zero bytes the output file is not touched at all, so a file left by an earlier run
    // would still be there. Append mode likewise exposes leftovers: they would add to the new
    // bytes.
    if (r.bytes > 0) {
      std::ofstream(out, std::ios::binary | std::ios::app)
          << std::string(r.bytes, char(r.bytes % 200));
    }
    return FfmpegExit{r.success, r.success ? 0 : 1};
  }

 private:
  std::vector<Run> runs_;
  mutable std::size_t next_ = 0;
};

TEST(GrayFrames, OnlySuccessfulRunsAddAndOnlyWholeFrames) {
  core::testing::TempDir dir;
  // One gray frame at one byte per pixel, 518,400 bytes.
  constexpr std::size_t frame = 480 * 1080;
  // A failed run's partial output and a half frame never reach the buffer, and a run that
  // writes nothing does not pass on the previous sample's file.
  ScriptedFfmpeg ffmpeg({{frame * 2, true}, {frame, false}, {0, true}, {frame + frame / 2, true}});
  const std::vector<fs::path> samples{"0.m2ts", "1.m2ts", "2.m2ts", "3.m2ts"};
  const auto frames = collect_gray_frames(ffmpeg, samples, dir.path(), {});
  EXPECT_EQ(frames.size(), frame * 3);
}

TEST(PlanExecutor, PlansReadErrorsAndCancellation) {
  ExecutorRig rig;
  PlanExecutor plan(rig.context);
  const fs::path clip = h264_mp4(rig.dir);
  JobOutcome ok = rig.run(plan, ExecutorRig::request_for(JobKind::Plan, clip));
  ASSERT_EQ(ok.success_kind(), JobKind::Plan);
  // Alternative 0 of the outcome holds the plan through a pointer, which is what the comparison
  // with the cache's entry below relies on.
  EXPECT_EQ(std::get<0>(ok.value)->file_size, fs::file_size(clip));
  // One plan in memory per file: the outcome shares the cache's.
  auto cached = rig.context.plan_cache->get_or_compute(*rig.context.fs, clip);
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::get<0>(ok.value), *cached);

  const fs::path missing = rig.dir / "gone.mp4";
  JobOutcome bad = rig.run(plan, ExecutorRig::request_for(JobKind::Plan, missing));
  ASSERT_TRUE(failure(bad));
  EXPECT_TRUE(failure(bad)->reason.starts_with("could not read the file: "));
  EXPECT_EQ(failure(bad)->reason.find(missing.string()), std::string::npos);
}

TEST(PlanExecutor, AnErrorOfOnlyThePathReadsUnknownError) {
  ExecutorRig rig;
  const fs::path clip = h264_mp4(rig.dir);
  // The cache is replaced before the executor is built, so the executor sees it whether it copies
  // the context or refers to it. The error text is just the clip's path; once that is removed
  // nothing remains, and "unknown error" takes its place.
  rig.context.plan_cache = std::make_shared<core::mp4::PlanCache>(
      [clip](const core::RangeSource&,
             const core::mp4::PlanLimits&) -> tl::expected<core::mp4::PatchPlan, core::IoError> {
        return tl::unexpected(core::IoError::message(core::IoErrorKind::Other, clip.string()));
      });
  PlanExecutor plan(rig.context);
  JobOutcome bad = rig.run(plan, ExecutorRig::request_for(JobKind::Plan, clip));
  ASSERT_TRUE(failure(bad));
  EXPECT_EQ(failure(bad)->reason, "could not read the file: unknown error");
}

TEST(PlanExecutor, ACancelledPlanEndsAtOnceAndTheCacheKeepsThePlan) {
  ExecutorRig rig;
  const fs::path clip = h264_mp4(rig.dir);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int computed = 0;
  rig.context.plan_cache = std::make_shared<core::mp4::PlanCache>(
      [&](const core::RangeSource& source, const core::mp4::PlanLimits& limits) {
        std::unique_lock lock(mu);
        // Holds the computation back until the test sets `release`, so a plan cannot finish before
        // the cancelled outcome is seen.
        cv.wait(lock, [&] { return release; });
        ++computed;
        return core::mp4::plan(source, limits);
      });
  PlanExecutor plan(rig.context);
  const JobRequest r = ExecutorRig::request_for(JobKind::Plan, clip);
  JobStop stop;
  ProgressReporter progress(r, nullptr, nullptr);
  // Spawned by hand rather than through run(), which would block before the stop could be set. The
  // request, reporter and stop are locals, so they must outlive the coroutine; the get() below
  // sees to that.
  auto running =
      boost::asio::co_spawn(rig.io, plan.execute(r, progress, stop), boost::asio::use_future);
  stop.stop();
  // `release` is still false here, so get() can return only if the executor does not wait for a
  // blocked computation.
  EXPECT_TRUE(std::holds_alternative<JobOutcome::Cancelled>(running.get().value));
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the waiting thread cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  JobOutcome later = rig.run(plan, r);
  EXPECT_EQ(later.success_kind(), JobKind::Plan);
  // The second run took the plan from the computation already begun, or started the only one if
  // the stop came first. A cancel that threw away a begun plan would make this 2.
  EXPECT_EQ(computed, 1);
}

}  // namespace
}  // namespace keel::jobs
