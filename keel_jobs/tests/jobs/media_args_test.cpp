// The pure parts of the thumbnail, detection and sound jobs: plans, argument lists, the
// read-back rules and the progress observer.

#include <gtest/gtest.h>

#include <limits>

#include "jobs/executor_rig.hpp"
#include "keel/jobs/jobs/audio.hpp"
#include "keel/jobs/jobs/thumb.hpp"

namespace keel::jobs {
namespace {
using core::dto::Layout;
using core::dto::Projection;

// Without `fov` the record's field of view stays unset, and the fisheye cases below then expect
// 180 degrees.
core::dto::StereoRecord stereo(Projection p, Layout l, bool swap = false,
                               std::optional<std::uint16_t> fov = std::nullopt) {
  core::dto::StereoRecord s;
  s.projection = p;
  s.layout = l;
  s.swap_eyes = swap;
  s.fov_deg = fov;
  return s;
}

core::probe::VideoInfo video(std::uint32_t w, std::uint32_t h) {
  core::probe::VideoInfo v;
  v.width = w;
  v.height = h;
  return v;
}

// The left eye is the first half of the picture, or the second when the eyes are swapped, so only
// the crop offset moves: `0:0` becomes `iw/2:0` or `0:ih/2`. Mono, MV-HEVC and unknown layouts are
// not cropped.
TEST(PlanThumb, CropsTheLeftEyeAndUnwarpsOrScales) {
  // The unwarped view is 16:9 whatever the source size. With 90 degrees across, the matching
  // vertical angle is 2 × atan(9 ÷ 16), about 58.7 degrees.
  const std::string flat90 = ":output=flat:h_fov=90:v_fov=58.7:w=";
  struct Case {
    core::dto::StereoRecord stereo;
    std::uint32_t w, h, width;
    std::string filter;
    std::uint32_t height;
  };
  // Unwarped heights are width × 9 ÷ 16 cut down to an even number: 6 gives 3.375, so 2. Flat
  // heights follow the shape of one eye after half layouts are stretched back: 1920x2160 at width
  // 640 gives 720 for half over-under, but 360 for full. A size of 0x0 falls back to 16:9. In the
  // last row the height passes 32 bits and stays at the largest value, which is odd.
  const Case cases[] = {
      {stereo(Projection::Equirect180, Layout::Mono), 4096, 2048, 640,
       "v360=input=he" + flat90 + "640:h=360", 360},
      {stereo(Projection::Equirect360, Layout::SbsHalf), 3840, 1920, 480,
       "crop=iw/2:ih:0:0,v360=input=e" + flat90 + "480:h=270", 270},
      {stereo(Projection::Fisheye, Layout::OuFull, true), 2048, 4096, 640,
       "crop=iw:ih/2:0:ih/2,v360=input=fisheye:ih_fov=180:iv_fov=180" + flat90 + "640:h=360", 360},
      {stereo(Projection::Fisheye, Layout::SbsFull, true, 200), 4096, 2048, 640,
       "crop=iw/2:ih:iw/2:0,v360=input=fisheye:ih_fov=200:iv_fov=200" + flat90 + "640:h=360", 360},
      {stereo(Projection::Equirect180, Layout::Mono), 4096, 2048, 6,
       "v360=input=he" + flat90 + "6:h=2", 2},
      // (1080 × 480 + 1920) ÷ 3840 = 135, made even.
      {stereo(Projection::Flat, Layout::SbsHalf), 3840, 1080, 480, "crop=iw/2:ih:0:0,scale=480:134",
       134},
      {stereo(Projection::Flat, Layout::SbsFull), 3840, 1080, 640, "crop=iw/2:ih:0:0,scale=640:360",
       360},
      {stereo(Projection::Unknown, Layout::OuHalf, true), 1920, 2160, 640,
       "crop=iw:ih/2:0:ih/2,scale=640:720", 720},
      {stereo(Projection::Flat, Layout::OuFull), 1920, 2160, 640, "crop=iw:ih/2:0:0,scale=640:360",
       360},
      {stereo(Projection::Unknown, Layout::Unknown), 0, 0, 640, "scale=640:360", 360},
      {stereo(Projection::Flat, Layout::MvHevc), 1000, 4, 640, "scale=640:2", 2},
      {stereo(Projection::Flat, Layout::Mono), 1, 4294967295u, 640, "scale=640:4294967295",
       4294967295u},
  };
  for (const Case& c : cases) {
    // The picture is taken a tenth of the way in: 100 s gives a seek of 10 s.
    const ThumbPlan plan = plan_thumb(c.stereo, video(c.w, c.h), 100.0, c.width);
    EXPECT_EQ(plan.filter, c.filter);
    EXPECT_EQ(plan.width, c.width);
    EXPECT_EQ(plan.height, c.height) << c.filter;
    EXPECT_EQ(plan.seek_sec, 10.0);
  }
  // A missing, zero, negative, infinite or NaN duration gives no usable tenth, so the seek falls
  // back to 1 s.
  const auto mono = stereo(Projection::Flat, Layout::Mono);
  for (std::optional<double> d :
       {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-3.0},
        std::optional<double>{std::numeric_limits<double>::infinity()},
        std::optional<double>{std::numeric_limits<double>::quiet_NaN()}})
    EXPECT_EQ(plan_thumb(mono, video(640, 360), d, 640).seek_sec, 1.0);
}

TEST(ThumbArgs, OnePictureWithAFastSeekUnlessItIsZero) {
  ThumbPlan plan{"scale=640:360", 12.5, 640, 360};
  // The whole list is compared because order matters to ffmpeg: options before `-i` belong to the
  // input, later ones to the output. `-ss` ahead of the input seeks without decoding up to that
  // point. The `file:` prefix stops a colon in a name from being read as a protocol. The output
  // ends in `.tmp`, which says nothing about the format, so `-f image2` has to.
  EXPECT_EQ(thumb_args("/m/a b.mkv", plan, "/c/t.jpg.0.tmp"),
            (std::vector<std::string>{"-hide_banner",
                                      "-v",
                                      "error",
                                      "-nostdin",
                                      "-ss",
                                      "12.500",
                                      "-noaccurate_seek",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      "file:/m/a b.mkv",
                                      "-an",
                                      "-sn",
                                      "-dn",
                                      "-frames:v",
                                      "1",
                                      "-vf",
                                      "scale=640:360",
                                      "-q:v",
                                      "3",
                                      "-update",
                                      "1",
                                      "-f",
                                      "image2",
                                      "-y",
                                      "/c/t.jpg.0.tmp"}));
  // A zero seek leaves out both seek options together, so the input options follow straight after
  // the four general arguments, at index 4.
  plan.seek_sec = 0.0;
  const auto args = thumb_args("/m/a.mkv", plan, "/c/t.jpg");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-ss"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-noaccurate_seek"), 0);
  EXPECT_EQ(args[4], "-protocol_whitelist");

  // Shrinks the picture to 32x18 gray pixels and writes them raw to standard output, 576 bytes at
  // one byte per pixel.
  EXPECT_EQ(brightness_args("/c/t.jpg.1.tmp"),
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-nostdin",
                                      "-protocol_whitelist", "file", "-i", "file:/c/t.jpg.1.tmp",
                                      "-vf", "scale=32:18:flags=area,format=gray", "-frames:v", "1",
                                      "-f", "rawvideo", "-pix_fmt", "gray", "-"}));

  // The width is part of the key, so thumbnails of one file in different widths do not share a
  // cache entry. In "4096--5" the second hyphen is the minus sign of -5.
  JobRequest r = testing::request(3, JobKind::Thumb, 2, 4096, -5);
  const cache::CacheKey key = thumb_cache_key(r, 640);
  EXPECT_TRUE(key.thumb);
  EXPECT_EQ(key.file_name(), std::string(r.part_id.text()) + "-4096--5-w640.jpg");
}

TEST(SoundArgs, AacForFewChannelsElseEac3) {
  // Only the first audio stream is converted. The codec options differ between the two cases and
  // must stand between input and output, so the expected list is put together from head, codec and
  // tail.
  const std::vector<std::string> head{
      "-hide_banner", "-v", "error",         "-nostdin", "-protocol_whitelist",
      "file",         "-i", "file:/m/a.mkv", "-map",     "0:a:0"};
  // `-progress pipe:1` sends key=value lines to standard output, the form AudioObserver reads. The
  // container is named because the `.tmp` name does not give it away.
  const std::vector<std::string> tail{"-vn",        "-sn",       "-dn",    "-movflags",
                                      "+faststart", "-progress", "pipe:1", "-nostats",
                                      "-f",         "mp4",       "-y",     "/c/a.m4a.0.tmp"};
  for (const bool few : {true, false}) {
    std::vector<std::string> want = head;
    if (few) {
      want.insert(want.end(), {"-c:a", "aac", "-b:a", "192k"});
    } else {
      want.insert(want.end(), {"-c:a", "eac3", "-b:a", "640k"});
    }
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(ffmpeg_args("/m/a.mkv", "/c/a.m4a.0.tmp", few), want);
  }
}

// The checks run from the file inwards: size, readability, audio stream, duration, then length.
// Nullopt means the sound is accepted.
TEST(RejectSound, EmptyUnreadableSilentOrOfTheWrongLength) {
  core::probe::ProbeResult with_sound;
  with_sound.audio.push_back({});
  auto lasting = [&](std::optional<double> d) {
    core::probe::ProbeResult p = with_sound;
    p.duration_sec = d;
    return p;
  };
  // Has a fitting duration, so only the missing audio stream can be the cause of its rejection.
  const core::probe::ProbeResult silent = [] {
    core::probe::ProbeResult p;
    p.duration_sec = 10.0;
    return p;
  }();
  struct Case {
    std::optional<std::uint64_t> size;
    std::optional<core::probe::ProbeResult> probed;
    std::optional<double> expected;
    std::optional<std::string> reason;
  };
  // The allowed difference is 1 % of the expected length, but not less than a small fixed amount.
  // For 7200 s that is 72 s, so 7128.0 passes and 7127.5 does not. For 10 s, 1 % would be only 0.1
  // s, yet 9.8 passes and 9.7 fails.
  const Case cases[] = {
      {std::nullopt, lasting(10.0), 10.0, "the converted sound is empty"},
      {0, lasting(10.0), 10.0, "the converted sound is empty"},
      {100, std::nullopt, 10.0, "the converted sound could not be read back"},
      {100, silent, 10.0, "the converted sound has no audio"},
      {100, lasting(std::nullopt), 10.0, "the converted sound has no duration"},
      {100, lasting(9.8), 10.0, std::nullopt},
      {100, lasting(9.7), 10.0, "the converted sound is 9.7 s long instead of 10.0 s"},
      {100, lasting(7128.0), 7200.0, std::nullopt},
      {100, lasting(7127.5), 7200.0, "the converted sound is 7127.5 s long instead of 7200.0 s"},
      // Without a usable expectation any duration, or none, is taken.
      {100, lasting(std::nullopt), std::nullopt, std::nullopt},
      {100, lasting(3.0), 0.0, std::nullopt},
      {100, lasting(3.0), std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    // An unreadable file is passed as a null pointer, so reject_sound must test for null before it
    // looks at the streams.
    EXPECT_EQ(reject_sound(c.size, c.probed ? &*c.probed : nullptr, c.expected), c.reason);
  }
}

TEST(AudioObserver, ProgressAgainstTheExpectedDurationBelowOne) {
  auto log = std::make_shared<testing::ProgressLog>();
  ProgressReporter reporter(testing::request(1, JobKind::Audio), log, nullptr);
  AudioObserver observer(10.0, reporter);
  // A chunk may end in the middle of a number, so the observer must keep the unfinished line: "25"
  // and "00000" join to 2,500,000 µs, a quarter of 10 s. The "\r" is dropped and the negative time
  // is not reported.
  observer.on_stdout("frame=0\nout_time_us=25");
  observer.on_stdout("00000\r\nprogress=continue\nout_time_us=-5\n");
  // Despite its name, ffmpeg's out_time_ms also counts microseconds, so 5,000,000 is 5 s, half of
  // the total.
  observer.on_stdout("out_time_ms=5000000\n");
  // 20 s of an expected 10 would be 2.0. The fraction is held at 0.99, and `progress=end` does not
  // raise it to 1 either.
  observer.on_stdout("out_time_us=20000000\nprogress=end\n");
  EXPECT_EQ(log->fractions(), (std::vector<float>{0.25F, 0.5F, 0.99F}));

  auto quiet = std::make_shared<testing::ProgressLog>();
  ProgressReporter unknown_reporter(testing::request(1, JobKind::Audio), quiet, nullptr);
  // With no expected duration, or one of zero, there is nothing to divide by, so no progress is
  // reported at all.
  AudioObserver unknown(std::nullopt, unknown_reporter);
  unknown.on_stdout("out_time_us=5000000\nprogress=end\n");
  AudioObserver zero(0.0, unknown_reporter);
  zero.on_stdout("out_time_us=5000000\n");
  EXPECT_TRUE(quiet->fractions().empty());

  for (int i = 0; i < 10; ++i) unknown.on_stderr_line("line " + std::to_string(i));
  ASSERT_EQ(unknown.stderr_lines().size(), 8u);
  EXPECT_EQ(unknown.stderr_lines().front(), "line 2");
  EXPECT_EQ(unknown.stderr_lines().back(), "line 9");
}

}  // namespace
}  // namespace keel::jobs
