// The thumbnail, VR detection and sound executors with the real ffmpeg and ffprobe on small
// clips made here, and with stand-in tools for stalls, stops and short output.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "jobs/disc_fixture.hpp"
#include "jobs/executor_rig.hpp"
#include "keel/jobs/jobs/audio.hpp"
#include "keel/jobs/jobs/detect.hpp"
#include "keel/jobs/jobs/thumb.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {
namespace fs = std::filesystem;
using core::dto::Layout;
using core::dto::Projection;
using core::testing::run_ffmpeg;
using core::testing::run_tool;
using testing::ExecutorRig;

// The pointer leads into the outcome and is null for any other result, so tests use it both as a
// yes/no check and to read the reason. The outcome must outlive the pointer; in
// failure(rig.run(...))->reason the temporary lives to the end of the full expression, which is
// long enough.
const JobOutcome::Failed* failure(const JobOutcome& o) {
  return std::get_if<JobOutcome::Failed>(&o.value);
}
bool is_cancelled(const JobOutcome& o) {
  return std::holds_alternative<JobOutcome::Cancelled>(o.value);
}

// The extra arguments go after the input and before the output path, because ffmpeg applies
// options to the file that follows them. The path comes back so that a test can make the clip and
// name it in one statement.
fs::path clip(const fs::path& p, const std::string& graph, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i", graph};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(p.string());
  testing::make_fixture(args);
  return p;
}

/// "W,H" of a picture or the first video stream.
std::string picture_size(const fs::path& p) {
  // The line starts with the codec name, since ffprobe prints entries in its own order and not in
  // the order asked. A 640 × 360 JPEG therefore reads "mjpeg,640,360", which is the form the tests
  // compare.
  auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=width,height,codec_name", "-of", "csv=p=0", p.string()});
  return r.out.substr(0, r.out.find_first_of("\r\n"));
}

/// The average colour of a picture as three bytes.
std::string mean_rgb(const fs::path& p) {
  // Scaling to one pixel with the area filter averages the whole picture, so the raw output is
  // exactly three bytes: red, green, blue.
  return run_ffmpeg({"-i", p.string(), "-vf", "scale=1:1:flags=area", "-f", "rawvideo", "-pix_fmt",
                     "rgb24", "-"})
      .out;
}

// A folder that does not exist counts as empty, so a test may ask about a cache folder that no run
// has created yet.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// The first pair of sizes describes the source video, while the last argument is the width wanted
// for the picture. The duration may be left empty, as the disc tests do.
JobRequest thumb_request(const fs::path& path, core::dto::StereoRecord stereo, std::uint32_t w,
                         std::uint32_t h, std::optional<double> duration, std::uint32_t width) {
  JobRequest r = ExecutorRig::request_for(JobKind::Thumb, path);
  core::library::ThumbJob t;
  t.stereo = stereo;
  t.video.width = w;
  t.video.height = h;
  t.duration_sec = duration;
  t.width = width;
  r.params = t;
  return r;
}

core::dto::StereoRecord geometry(Projection p, Layout l, bool swap = false) {
  core::dto::StereoRecord s;
  s.projection = p;
  s.layout = l;
  s.swap_eyes = swap;
  return s;
}

/// A stand-in ffmpeg that records its process id and then waits.
fs::path sleeping_ffmpeg(const core::testing::TempDir& dir) {
  // The exec replaces the shell with sleep under the same process id, so the id in the file
  // belongs to the process that is really waiting. Without it the shell would be a separate
  // parent, and killing that one would leave the sleep running.
  return testing::write_script(dir / "ffmpeg-sleeps",
                               "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30");
}

// Polls for at most 500 × 10 ms, about 5 s, and gives -1 if nothing came. The closing newline
// shows that echo has written the whole number; without that check a half-written id could be
// read.
pid_t wait_for_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = testing::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(ThumbExecutor, AnOrdinaryClipGetsItsPictureUnderTheCacheName) {
  ExecutorRig rig;
  ThumbExecutor thumb(rig.context);
  const fs::path video = clip(rig.dir / "clip.mp4", "testsrc2=size=320x180:rate=10:duration=2",
                              {"-c:v", "libx264", "-preset", "ultrafast"});
  // The clip is 320 wide and the picture is asked for at 640, so it is enlarged and keeps its
  // shape: 640 × 180 / 320 = 360 high.
  JobRequest r = thumb_request(video, geometry(Projection::Flat, Layout::Mono), 320, 180, 2.0, 640);
  JobOutcome o = rig.run(thumb, r);
  ASSERT_EQ(o.success_kind(), JobKind::Thumb) << (failure(o) ? failure(o)->reason : "");
  const auto& out = std::get<core::library::ThumbOutput>(o.value);
  // The expected path is worked out from the same request and width, so the test ties the file on
  // disk to the cache key and not to a name spelled out here.
  EXPECT_EQ(out.asset.path, rig.dir / "cache" / "thumbs" / thumb_cache_key(r, 640).file_name());
  EXPECT_EQ(out.asset.bytes, fs::file_size(out.asset.path));
  EXPECT_EQ(out.geometry, (core::rules::StereoGeometry{Projection::Flat, Layout::Mono}));
  EXPECT_EQ(picture_size(out.asset.path), "mjpeg,640,360");
  EXPECT_EQ(files_in(rig.dir / "cache" / "thumbs"), 1u);  // no temporary file left
  EXPECT_TRUE(rig.context.cache->contains(out.asset.path));
}

TEST(ThumbExecutor, StereoClipsShowTheLeftEyeAndWideViewsAreUnwarped) {
  ExecutorRig rig;
  ThumbExecutor thumb(rig.context);
  // Red on the left, blue on the right.
  const fs::path sbs =
      clip(rig.dir / "sbs.mkv",
           "color=c=red:s=192x192:d=2:r=5[a];color=c=blue:s=192x192:d=2:r=5[b];[a][b]hstack",
           {"-c:v", "mpeg4", "-q:v", "2"});
  struct Case {
    core::dto::StereoRecord stereo;
    bool red;
    std::string size;
  };
  // The frame is 384 × 192, so each eye is 192 × 192. SbsHalf eyes are squeezed, so the eye is
  // widened back to 2:1 and gives 320 × 160; SbsFull keeps the square eye and gives 320 × 320. The
  // two wide projections come out as 16:9 views, 320 × 180. With the eyes swapped the left eye is
  // the right half, so blue is expected.
  const Case cases[] = {
      {geometry(Projection::Flat, Layout::SbsHalf), true, "mjpeg,320,160"},
      {geometry(Projection::Flat, Layout::SbsHalf, true), false, "mjpeg,320,160"},
      {geometry(Projection::Flat, Layout::SbsFull), true, "mjpeg,320,320"},
      {geometry(Projection::Equirect360, Layout::SbsHalf), true, "mjpeg,320,180"},
      {geometry(Projection::Equirect180, Layout::SbsHalf, true), false, "mjpeg,320,180"},
  };
  int n = 0;
  for (const Case& c : cases) {
    JobRequest r = thumb_request(sbs, c.stereo, 384, 192, 2.0, 320);
    // Each case gets a part id of its own, so no two requests stand for the same part.
    r.part_id = testing::part_id(++n);
    JobOutcome o = rig.run(thumb, r);
    ASSERT_EQ(o.success_kind(), JobKind::Thumb) << (failure(o) ? failure(o)->reason : "");
    const fs::path pic = std::get<core::library::ThumbOutput>(o.value).asset.path;
    EXPECT_EQ(picture_size(pic), c.size);
    const std::string rgb = mean_rgb(pic);
    ASSERT_EQ(rgb.size(), 3u);
    // Plain char may be signed, and a full 255 would then read as -1. Going through unsigned char
    // keeps the comparison right.
    const int red = static_cast<unsigned char>(rgb[0]);
    const int blue = static_cast<unsigned char>(rgb[2]);
    // Only the order of red and blue is checked, because lossy coding and colour conversion shift
    // the exact values.
    EXPECT_EQ(red > blue, c.red) << "red " << red << " blue " << blue << " for " << c.size;
  }
}

TEST(ThumbExecutor, ABlackClipStillGetsThePictureAndFailuresAreReported) {
  ExecutorRig rig;
  ThumbExecutor thumb(rig.context);
  const fs::path black =
      clip(rig.dir / "black.mkv", "color=c=black:s=64x36:d=2:r=5", {"-c:v", "mpeg4"});
  JobOutcome o = rig.run(
      thumb, thumb_request(black, geometry(Projection::Flat, Layout::Mono), 64, 36, 2.0, 64));
  ASSERT_EQ(o.success_kind(), JobKind::Thumb) << (failure(o) ? failure(o)->reason : "");
  EXPECT_EQ(files_in(rig.dir / "cache" / "thumbs"), 1u);

  // Not a video: every candidate fails and the reason names no path.
  const fs::path junk = rig.dir.write_file("junk.mkv", "not a video");
  JobOutcome bad = rig.run(
      thumb, thumb_request(junk, geometry(Projection::Flat, Layout::Mono), 64, 36, 2.0, 64));
  ASSERT_TRUE(failure(bad));
  EXPECT_FALSE(failure(bad)->reason.empty());
  EXPECT_EQ(failure(bad)->reason.find(junk.string()), std::string::npos);

  // The kind still says Thumb but the parameters belong to another job. The executor has to check
  // what the request holds and answer with a reason instead of throwing.
  JobRequest no_params = ExecutorRig::request_for(JobKind::Thumb, black);
  no_params.params = core::library::ProbeJob{};
  EXPECT_EQ(failure(rig.run(thumb, no_params))->reason, kThumbNoParamsReason);

  // The stop is set before the run begins. The count afterwards is still the one picture of the
  // black clip, so the cancelled run left neither a picture nor a temporary file.
  JobStop stopped;
  stopped.stop();
  JobRequest later =
      thumb_request(black, geometry(Projection::Flat, Layout::Mono), 64, 36, 2.0, 64);
  later.part_id = testing::part_id(9);
  EXPECT_TRUE(is_cancelled(rig.run(thumb, later, stopped)));
  EXPECT_EQ(files_in(rig.dir / "cache" / "thumbs"), 1u);

  // The executor was built before this swap and still meets the new program, so it must look up
  // the current ffmpeg for a run and not keep the one it started with. The request is the one
  // cancelled above, which has no picture yet.
  rig.context.ffmpeg->replace(std::make_shared<SystemFfmpeg>(rig.dir / "no-such-ffmpeg"));
  EXPECT_EQ(failure(rig.run(thumb, later))->reason, "ffmpeg could not be started");
}

TEST(ThumbExecutor, ABlurayFolderWithoutArtIsCutFromItsFilm) {
  ExecutorRig rig;
  ThumbExecutor thumb(rig.context);
  // The hand-made clips hold no pictures: the samples are cut, and no picture comes of them.
  const fs::path disc = testing::make_bluray(rig.dir, "Film");
  // A disc request carries no duration, and its path is the folder, while the file name set below
  // ends in .bdmv.
  JobRequest r =
      thumb_request(disc, geometry(Projection::Flat, Layout::Mono), 1920, 1080, std::nullopt, 640);
  r.file_name = "Film.bdmv";
  JobOutcome o = rig.run(thumb, r);
  ASSERT_TRUE(failure(o));
  // Failing is expected here, but not with the disc reason: the disc itself was read, and the
  // failure came later, from cutting the samples.
  EXPECT_NE(failure(o)->reason, kThumbDiscReason);

  // A disc with a cover picture gives the cover, cut to the thumbnail's shape.
  const fs::path cover = rig.dir / "Film" / "BDMV" / "META" / "DL" / "cover_640.jpg";
  fs::create_directories(cover.parent_path());
  // The cover is 4:3 and the result below is 640 × 360, so the picture is cropped to 16:9 and not
  // squeezed. One frame is enough to make a still image.
  clip(cover, "color=c=green:s=400x300:d=1", {"-frames:v", "1"});
  // The same request is run again, so this also shows that the earlier failure does not stand in
  // the way of a later success.
  JobOutcome art = rig.run(thumb, r);
  ASSERT_EQ(art.success_kind(), JobKind::Thumb) << (failure(art) ? failure(art)->reason : "");
  EXPECT_EQ(picture_size(std::get<core::library::ThumbOutput>(art.value).asset.path),
            "mjpeg,640,360");

  const fs::path broken = testing::make_bluray(rig.dir, "Broken", {"00001", "00009"});
  JobRequest b = thumb_request(broken, geometry(Projection::Flat, Layout::Mono), 1920, 1080,
                               std::nullopt, 640);
  b.file_name = "Broken.bdmv";
  // This is the very reason that the first run on the other disc had to avoid; together the two
  // checks separate a disc that cannot be used from samples that give no picture.
  EXPECT_EQ(failure(rig.run(thumb, b))->reason, kThumbDiscReason);
}

// The size and duration are what the request claims, not what the file holds. Tests can thus name
// a file that does not exist and still reach the checks made before any frame is read.
JobRequest detect_request(const fs::path& path, std::uint32_t w, std::uint32_t h, double d) {
  JobRequest r = ExecutorRig::request_for(JobKind::Detect, path);
  core::library::DetectJob job;
  job.video.width = w;
  job.video.height = h;
  job.duration_sec = d;
  r.params = job;
  return r;
}

TEST(DetectExecutor, AWideSideBySideClipGetsAVerdictFromSevenFrames) {
  ExecutorRig rig;
  DetectExecutor detect(rig.context);
  // Both halves show the same test pattern, as two eyes would. At 2 frames a second for 4 s there
  // are 8 frames, and "-g 1" makes each one a key frame, so a seek can land on any of them.
  const fs::path sbs = clip(rig.dir / "sbs.mp4",
                            "testsrc2=size=1920x1920:rate=2:duration=4[a];"
                            "testsrc2=size=1920x1920:rate=2:duration=4[b];[a][b]hstack",
                            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "1"});
  JobOutcome o = rig.run(detect, detect_request(sbs, 3840, 1920, 4.0));
  ASSERT_EQ(o.success_kind(), JobKind::Detect) << (failure(o) ? failure(o)->reason : "");
  const auto& d = std::get<core::rules::Detection>(o.value);
  EXPECT_EQ(d.frames_used, 7u);
  // The verdict itself is left open; the test only fixes that the 2:1 frame passed the shape check
  // and was judged from its frames.
  EXPECT_NE(d.reason, core::dto::DetectionReason::NotVrShape);
  const auto steps = rig.progress_log->fractions();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), 1.0F);
}

TEST(DetectExecutor, ShapesAndDurationsThatNeedNoFrames) {
  ExecutorRig rig;
  DetectExecutor detect(rig.context);
  // No ffmpeg at all: none of these may run it.
  rig.context.ffmpeg->replace(std::make_shared<SystemFfmpeg>(rig.dir / "no-such-ffmpeg"));
  const fs::path any = rig.dir / "any.mkv";
  // 3840 × 2160 is an ordinary 16:9 picture, and a width of 0 gives no shape at all. Both get the
  // same ready-made verdict, and as a success, not a failure.
  for (auto [w, h] : {std::pair{3840u, 2160u}, std::pair{0u, 1920u}}) {
    JobOutcome o = rig.run(detect, detect_request(any, w, h, 10.0));
    ASSERT_EQ(o.success_kind(), JobKind::Detect);
    EXPECT_EQ(std::get<core::rules::Detection>(o.value), core::rules::Detection::not_vr_shape());
  }
  // Without a positive, finite duration there are no points in time to take frames from. The job
  // still succeeds, with no frames used.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    JobOutcome o = rig.run(detect, detect_request(any, 3840, 1920, d));
    ASSERT_EQ(o.success_kind(), JobKind::Detect);
    EXPECT_EQ(std::get<core::rules::Detection>(o.value).frames_used, 0u);
  }
  // The counterpart of the cases above: a fitting shape and a usable duration do reach ffmpeg, and
  // the missing program makes the job fail. Had an earlier case tried to run it, that case would
  // have failed the same way.
  JobOutcome missing = rig.run(detect, detect_request(any, 3840, 1920, 10.0));
  ASSERT_TRUE(failure(missing));
  EXPECT_EQ(failure(missing)->reason, "ffmpeg could not be started");

  JobRequest none = ExecutorRig::request_for(JobKind::Detect, any);
  none.params = core::library::ProbeJob{};
  EXPECT_EQ(failure(rig.run(detect, none))->reason, kDetectNoParamsReason);
}

TEST(DetectExecutor, AFrameOneByteShortIsMissingAndAStopCancels) {
  ExecutorRig rig;
  DetectExecutor detect(rig.context);
  // 256 × 128 gray bytes less one.
  rig.context.ffmpeg->replace(std::make_shared<SystemFfmpeg>(
      testing::write_script(rig.dir / "ffmpeg-short", "head -c 32767 /dev/zero")));
  // The script ends with success, so only the byte count gives the gap away: 256 × 128 = 32768,
  // and 32767 arrive. A short frame is dropped and not padded. With every frame short the job
  // still succeeds on 0 frames and still reports full progress.
  JobOutcome o = rig.run(detect, detect_request(rig.dir / "a.mkv", 3840, 1920, 10.0));
  ASSERT_EQ(o.success_kind(), JobKind::Detect) << (failure(o) ? failure(o)->reason : "");
  EXPECT_EQ(std::get<core::rules::Detection>(o.value).frames_used, 0u);
  EXPECT_EQ(rig.progress_log->fractions().back(), 1.0F);

  rig.context.ffmpeg->replace(std::make_shared<SystemFfmpeg>(sleeping_ffmpeg(rig.dir)));
  JobStop stop;
  // The run blocks until it is stopped, so it needs a thread of its own. That thread uses the rig,
  // the executor and the stop by reference; the future is declared after them, and its destructor
  // waits for the thread, so they outlive it even if an assertion leaves the test early.
  auto pending = std::async(std::launch::async, [&] {
    return rig.run(detect, detect_request(rig.dir / "a.mkv", 3840, 1920, 10.0), stop);
  });
  // The stop must wait until the tool has reported its id. Stopping sooner might cancel the job
  // before a process exists, and the test would show nothing about killing it.
  const pid_t pid = wait_for_pid(rig.dir / "pid");
  ASSERT_GT(pid, 0);
  stop.stop();
  EXPECT_TRUE(is_cancelled(pending.get()));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
  // a failing call means the executor has also waited for its child.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

// In these tests the flag is true for the runs that end in AAC and false for the six-channel run
// that ends in E-AC-3.
JobRequest audio_request(const fs::path& path, std::optional<double> d, bool few) {
  JobRequest r = ExecutorRig::request_for(JobKind::Audio, path);
  r.params = core::library::AudioJob{d, few};
  return r;
}

// The output has the stream's facts and the container's on separate lines, so callers search it
// for a piece such as "aac,2" instead of comparing all of it.
std::string stream_facts(const fs::path& p) {
  auto r =
      run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=codec_name,channels:format=format_name", "-of", "csv=p=0", p.string()});
  return r.out;
}

// std::stod throws if ffprobe printed no number, so an unreadable file fails the test instead of
// passing as length 0.
double duration_of(const fs::path& p) {
  auto r = run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()});
  return std::stod(r.out);
}

TEST(AudioExecutor, FlacInMatroskaBecomesAacOrEac3ReadBackByFfprobe) {
  ExecutorRig rig;
  AudioExecutor audio(rig.context);
  const fs::path stereo =
      clip(rig.dir / "stereo.mkv", "sine=frequency=440:duration=3", {"-ac", "2", "-c:a", "flac"});
  JobRequest r = audio_request(stereo, 3.0, true);
  JobOutcome o = rig.run(audio, r);
  ASSERT_EQ(o.success_kind(), JobKind::Audio) << (failure(o) ? failure(o)->reason : "");
  const auto& out = std::get<core::library::AudioOutput>(o.value);
  EXPECT_EQ(out.recipe, "aud-v1");
  const std::filesystem::path made(out.asset.path);
  EXPECT_EQ(made.parent_path(), rig.dir / "cache" / "audio");
  // The name starts with the part id and ends with the recipe, so a new recipe gives new file
  // names and does not pick up sound made by the old one.
  EXPECT_EQ(made.filename().string(),
            std::string(r.part_id.text()) + "-100-1000-aud-v1.m4a");
  EXPECT_NE(stream_facts(out.asset.path).find("aac,2"), std::string::npos);
  // AAC is coded in whole frames and with some padding, so the length is close to 3 s but not
  // exact.
  EXPECT_NEAR(duration_of(out.asset.path), 3.0, 0.25);
  // Progress stays at 0.99 or below even for a finished conversion, unlike detection, whose last
  // step is 1.0.
  for (float f : rig.progress_log->fractions()) EXPECT_LE(f, 0.99F);

  const fs::path surround =
      clip(rig.dir / "surround.mkv", "sine=frequency=220:duration=3", {"-ac", "6", "-c:a", "flac"});
  JobRequest s = audio_request(surround, 3.0, false);
  s.part_id = testing::part_id(2);
  JobOutcome e = rig.run(audio, s);
  ASSERT_EQ(e.success_kind(), JobKind::Audio) << (failure(e) ? failure(e)->reason : "");
  const fs::path m4a = std::get<core::library::AudioOutput>(e.value).asset.path;
  EXPECT_NE(stream_facts(m4a).find("eac3,6"), std::string::npos) << stream_facts(m4a);
  // Two parts give two files, which also shows that no temporary file was left behind.
  EXPECT_EQ(files_in(rig.dir / "cache" / "audio"), 2u);
}

TEST(AudioExecutor, RefusalsLeaveNothingInTheCache) {
  ExecutorRig rig;
  AudioExecutor audio(rig.context);
  const fs::path flac = clip(rig.dir / "a.mkv", "sine=duration=3", {"-c:a", "flac"});

  // The clip lasts 3 s while the request claims 10 s. The length can only be compared after
  // converting, so this refusal comes after ffmpeg has done its work.
  JobOutcome wrong = rig.run(audio, audio_request(flac, 10.0, true));
  ASSERT_TRUE(failure(wrong));
  EXPECT_EQ(failure(wrong)->reason, "the converted sound is 3.0 s long instead of 10.0 s");

  const fs::path silent =
      clip(rig.dir / "silent.mkv", "testsrc2=size=64x36:duration=1", {"-c:v", "mpeg4"});
  JobOutcome none = rig.run(audio, audio_request(silent, 1.0, true));
  ASSERT_TRUE(failure(none));
  // Calling rfind with position 0 tests for a prefix. The rest of the reason depends on the ffmpeg
  // build, so it is only checked for not naming the file.
  EXPECT_EQ(failure(none)->reason.rfind("sound conversion failed: ", 0), 0u);
  EXPECT_EQ(failure(none)->reason.find(silent.string()), std::string::npos);

  JobRequest huge = audio_request(flac, 3.0, true);
  // The refusal goes by the size given in the request, since the clip itself is small. One byte
  // over the limit is refused and the limit itself, tried below, is accepted. The rig's limit is
  // so small that it shows as 0.0 GiB.
  huge.size = rig.context.cache->limit() + 1;
  EXPECT_EQ(failure(rig.run(audio, huge))->reason,
            "the converted sound would not fit in the cache (0.0 GiB limit)");
  JobRequest at_limit = audio_request(flac, 3.0, true);
  at_limit.size = rig.context.cache->limit();
  EXPECT_EQ(rig.run(audio, at_limit).success_kind(), JobKind::Audio);
  // The run at the limit left a real file, which has to go before the count of 0 at the end can
  // hold.
  rig.context.cache->clear(cache::CacheKind::Both);

  JobRequest bare = ExecutorRig::request_for(JobKind::Audio, flac);
  bare.params = core::library::ProbeJob{};
  EXPECT_EQ(failure(rig.run(audio, bare))->reason, kSoundNoParamsReason);
  EXPECT_EQ(files_in(rig.dir / "cache" / "audio"), 0u);
}

TEST(AudioExecutor, AStopKillsFfmpegAndAStallIsEndedByTheWatchdog) {
  ExecutorRig rig;
  rig.context.ffmpeg->replace(std::make_shared<SystemFfmpeg>(sleeping_ffmpeg(rig.dir)));
  AudioExecutor audio(rig.context);
  JobStop stop;
  auto pending = std::async(std::launch::async, [&] {
    return rig.run(audio, audio_request(rig.dir / "a.mkv", 3.0, true), stop);
  });
  const pid_t pid = wait_for_pid(rig.dir / "pid");
  ASSERT_GT(pid, 0);
  stop.stop();
  EXPECT_TRUE(is_cancelled(pending.get()));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(files_in(rig.dir / "cache" / "audio"), 0u);

  AudioExecutor watched(rig.context, std::chrono::milliseconds(300));
  // The sleeping script is still in place and no stop is passed, so only the 300 ms watchdog can
  // end this run early. The reason rounds up to whole seconds and therefore says 1 s.
  JobOutcome stalled = rig.run(watched, audio_request(rig.dir / "a.mkv", 3.0, true));
  ASSERT_TRUE(failure(stalled));
  EXPECT_EQ(failure(stalled)->reason, "sound conversion failed: timed out after 1 s");
  EXPECT_EQ(files_in(rig.dir / "cache" / "audio"), 0u);
}

}  // namespace
}  // namespace keel::jobs
