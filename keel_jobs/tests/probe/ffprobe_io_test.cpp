// Real ffprobe over files that ffmpeg makes here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "keel/core/probe/probe_file.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {

namespace fs = std::filesystem;
using core::dto::HdrFormat;
using core::probe::AudioInfo;
using core::probe::ProbeResult;
using core::probe::VideoInfo;
using core::rules::ContainerMetadata;
using core::rules::ContainerStereo;
using testing::TempDir;

// Each test runs in a process of its own under ctest, so a file is made only when a test asks
// for it.
class FfprobeIo : public ::testing::Test {
 protected:
  // Removes the shared folder after the last test of the suite. The pointer is cleared so that
  // media() makes a new folder if the suite is run again in the same process.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Makes the named file on first request and returns its path; later calls find it on disk and
  // reuse it. The name alone picks the recipe, and a name without a recipe gives a path where
  // nothing has been written.
  static fs::path media(const std::string& name) {
    if (!dir_) dir_ = new TempDir;
    const auto& d = *dir_;
    const fs::path path = d / name;
    if (fs::exists(path)) return path;
    using jobs::testing::make_fixture;
    if (name == "h264.mp4") {
      // A single subtitle cue is enough for one subtitle stream. It is stored as mov_text because
      // MP4 does not take SRT as it is.
      jobs::testing::write_file(d / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
      make_fixture({"-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=320x240:rate=25:duration=2",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:duration=2",
                    "-i",
                    (d / "subs.srt").string(),
                    "-map",
                    "0",
                    "-map",
                    "1",
                    "-map",
                    "2",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-c:s",
                    "mov_text",
                    "-metadata:s:a:0",
                    "language=eng",
                    path.string()});
    } else if (name == "hevc10.mkv") {
      // The transfer curve, primaries and matrix are set by hand, since the test pattern has no
      // HDR marks of its own and the probe result is expected to say HDR10.
      make_fixture({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24000/1001:duration=1", "-c:v",
                    "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                    "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries",
                    "bt2020", "-colorspace", "bt2020nc", path.string()});
    } else if (name == "hlg.mkv") {
      make_fixture({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=1", "-vf",
                    "setsar=4/3", "-c:v", "libx264", "-preset", "ultrafast", "-color_trc",
                    "arib-std-b67", path.string()});
    } else if (name == "left_right.mkv" || name == "bottom_top.mkv") {
      // Dropping the last four characters turns "left_right.mkv" into the tag value "left_right",
      // so these file names must be valid Matroska stereo modes.
      make_fixture({"-f", "lavfi", "-i", "testsrc2=size=128x64:rate=25:duration=0.2", "-c:v",
                    "libx264", "-preset", "ultrafast", "-metadata:s:v:0",
                    "stereo_mode=" + name.substr(0, name.size() - 4), path.string()});
    } else if (name == "truncated.mp4") {
      // The call to media() makes the whole file first if it is not there yet. ffmpeg writes the
      // moov box at the end of an MP4 by default, so keeping the first 3000 bytes loses it.
      jobs::testing::truncate_copy(media("h264.mp4"), path, 3000);
    } else if (name == "truncated.mkv") {
      // Matroska keeps its track descriptions at the front, so the first 20000 bytes still
      // describe the video.
      jobs::testing::truncate_copy(media("hevc10.mkv"), path, 20000);
    } else if (name == "empty.mkv") {
      jobs::testing::write_file(path, "");
    }
    return path;
  }

  static core::Result<ProbeResult> probe(const std::string& name) {
    return core::probe::probe_file(runner_, media(name));
  }

  // A pointer and not an object, so that the folder is made only when media() first needs it and
  // is removed at a known moment.
  static TempDir* dir_;
  static const SystemFfprobe runner_;
};

TempDir* FfprobeIo::dir_ = nullptr;
const SystemFfprobe FfprobeIo::runner_{"ffprobe"};

// Sizes and bit rates depend on the encoder build; they must be there, and the file size must
// be the real one.
void take_encoder_dependent_fields(const ProbeResult& actual, ProbeResult& expected,
                                   const fs::path& file) {
  // A failed ASSERT leaves only this helper, which is also why it returns void; the calling test
  // goes on to its comparison.
  ASSERT_TRUE(actual.bit_rate_bps);
  expected.bit_rate_bps = actual.bit_rate_bps;
  // The size is read from disk and not copied from the probe result, so a wrong size still fails
  // the comparison.
  expected.size_bytes = fs::file_size(file);
  if (actual.video && expected.video) expected.video->bit_rate_bps = actual.video->bit_rate_bps;
  // The loop ends with the shorter list. A missing or surplus stream is then reported by the
  // caller's comparison, with no read past the end here.
  for (std::size_t i = 0; i < actual.audio.size() && i < expected.audio.size(); ++i) {
    expected.audio[i].bit_rate_bps = actual.audio[i].bit_rate_bps;
  }
}

TEST_F(FfprobeIo, H264Mp4WithSoundAndSubtitles) {
  auto r = probe("h264.mp4");
  ASSERT_TRUE(r) << r.error().text();
  ProbeResult expected;
  expected.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  expected.duration_sec = 2.0;
  VideoInfo v;
  v.codec = "h264";
  v.codec_tag = "avc1";
  v.profile = "Constrained Baseline";
  v.width = 320;
  v.height = 240;
  v.fps_num = 25;
  v.fps_den = 1;
  v.bit_depth = 8;
  v.pix_fmt = "yuv420p";
  v.hdr = HdrFormat::Sdr;
  // 25 frames a second for 2 s. MP4 records the count; the Matroska test leaves this field empty.
  v.nb_frames = 50;
  v.field_order = "progressive";
  expected.video = v;
  expected.audio = {AudioInfo{"aac", 1, 44100, "eng", std::nullopt}};
  expected.subtitle_streams = 1;
  take_encoder_dependent_fields(*r, expected, media("h264.mp4"));
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(r->video->bit_rate_bps);

  auto wire = r->video->to_wire();
  EXPECT_EQ(wire.fps, 25.0);
  EXPECT_FALSE(wire.interlaced);
  // Square pixels go out as 0, while the 4:3 clip in a later test keeps its numbers.
  EXPECT_EQ(wire.sar_num, 0u);
}

TEST_F(FfprobeIo, TenBitHevcMkvWithoutSound) {
  auto r = probe("hevc10.mkv");
  ASSERT_TRUE(r) << r.error().text();
  ProbeResult expected;
  expected.format_name = "matroska,webm";
  // One second at 24000/1001 frames a second takes 24 frames, and 24 × 1001 / 24000 = 1.001 s.
  expected.duration_sec = 1.001;
  VideoInfo v;
  v.codec = "hevc";
  // Matroska names its codecs without a four-character code, and ffprobe prints the empty tag as
  // four zero bytes.
  v.codec_tag = "[0][0][0][0]";
  v.profile = "Main 10";
  v.width = 320;
  v.height = 240;
  v.fps_num = 24000;
  v.fps_den = 1001;
  v.bit_depth = 10;
  v.pix_fmt = "yuv420p10le";
  v.hdr = HdrFormat::Hdr10;
  v.field_order = "progressive";
  expected.video = v;
  take_encoder_dependent_fields(*r, expected, media("hevc10.mkv"));
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(r->audio.empty());
  EXPECT_FALSE(r->container_metadata);
}

TEST_F(FfprobeIo, HlgWithNonSquarePixels) {
  auto r = probe("hlg.mkv");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->video);
  // The fixture sets the transfer curve but neither primaries nor matrix, so the curve alone is
  // enough for HLG.
  EXPECT_EQ(r->video->hdr, HdrFormat::Hlg);
  EXPECT_EQ(r->video->sar(), (std::pair{4u, 3u}));
  auto wire = r->video->to_wire();
  EXPECT_EQ(wire.sar_num, 4u);
  EXPECT_EQ(wire.sar_den, 3u);
  EXPECT_EQ(wire.hdr, HdrFormat::Hlg);
}

TEST_F(FfprobeIo, MatroskaStereoModeTag) {
  // ffprobe reports the tag and, for Matroska, a Stereo3D side-data entry made from it.
  struct Case {
    const char* file;
    ContainerStereo stereo;
  };
  // In "bottom_top" the left eye is at the bottom, so the right eye is on top and comes first.
  for (const Case& c : {Case{"left_right.mkv", ContainerStereo::SbsLeftFirst},
                        Case{"bottom_top.mkv", ContainerStereo::OuRightFirst}}) {
    SCOPED_TRACE(c.file);
    auto r = probe(c.file);
    ASSERT_TRUE(r) << r.error().text();
    // Comparing the whole record also checks that the tag sets nothing beyond the stereo layout.
    EXPECT_EQ(r->container_metadata, (ContainerMetadata{c.stereo, std::nullopt, std::nullopt}));
  }
}

TEST_F(FfprobeIo, TruncatedFiles) {
  // An MP4 cut before its moov box cannot be read: ffprobe's first error line is the message.
  auto mp4 = probe("truncated.mp4");
  ASSERT_FALSE(mp4);
  EXPECT_EQ(mp4.error().kind(), core::ErrorKind::Probe);
  // The message holds a memory address that changes from run to run, so only its start and end are
  // compared.
  EXPECT_THAT(mp4.error().message(), ::testing::StartsWith("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x"));
  EXPECT_THAT(mp4.error().message(), ::testing::EndsWith("] moov atom not found"));

  // A Matroska file cut short still tells what its header says.
  auto mkv = probe("truncated.mkv");
  ASSERT_TRUE(mkv) << mkv.error().text();
  EXPECT_EQ(mkv->format_name, "matroska,webm");
  ASSERT_TRUE(mkv->video);
  EXPECT_EQ(mkv->video->codec, "hevc");
  EXPECT_EQ(mkv->video->bit_depth, 10);
}

TEST_F(FfprobeIo, FilesFfprobeCannotRead) {
  // The empty file is asked for only to get the shared folder; nothing ever makes missing.mkv in
  // it.
  const auto missing = media("empty.mkv").parent_path() / "missing.mkv";
  auto r = core::probe::probe_file(runner_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing.string() + ": No such file or directory");

  // Only the first line counts; the second would name the file.
  auto empty = probe("empty.mkv");
  ASSERT_FALSE(empty);
  // text() puts the kind of error in front, while message() below is the bare line from ffprobe.
  EXPECT_THAT(empty.error().text(),
              ::testing::StartsWith("probe output not understood: [matroska,webm @ 0x"));
  EXPECT_THAT(empty.error().message(), ::testing::EndsWith("] EBML header parsing failed"));
}

TEST_F(FfprobeIo, ProgramByPathOrMissing) {
  const SystemFfprobe by_path{"/usr/bin/ffprobe"};
  auto r = core::probe::probe_file(by_path, media("hevc10.mkv"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->video->codec, "hevc");

  // An absolute path and a bare name both end in the same error. The file to probe exists, so the
  // failure can only be about the program.
  for (const char* program : {"/nonexistent/ffprobe", "keel-no-such-ffprobe"}) {
    const SystemFfprobe missing{program};
    auto m = core::probe::probe_file(missing, media("empty.mkv"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), core::Error::probe("ffprobe could not be started"));
  }
}

}  // namespace
}  // namespace keel::jobs
