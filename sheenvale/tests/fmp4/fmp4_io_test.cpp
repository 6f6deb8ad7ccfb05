/*
 * Encodes 48 generated pictures, packs them into a fragmented MP4 file and has ffprobe and ffmpeg
 * read it back. The encoder is primed first, because the track description written into the init
 * segment takes its decoder configuration and HDR boxes from the primed format. Encoded pictures
 * gather in one vector, which is then cut into segments of one GOP and appended after the init
 * segment. The last part compares codec, frame count, timestamps and key flags with values worked
 * out from the frame rate.
 */
#include <gtest/gtest.h>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/fmp4/fmp4_writer.hpp"
#include "support/raw_pictures.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

TEST(Fmp4Io, EncodedSegmentsPlayAsHevcMain10) {
  constexpr int kFrames = 48;
  constexpr int kGop = 12;
  TempDir dir;
  auto pictures =
      testing::lavfi_pictures(dir.path(), "testsrc2=size=320x180:rate=24", 320, 180, kFrames);
  EncoderConfig config;
  config.width = 320;
  config.height = 180;
  config.fps_num = 24;
  config.fps_den = 1;
  config.color = SourceColor::nclx(1, 1, 1);
  auto encoder = Encoder::make(config);
  ASSERT_TRUE(encoder) << encoder.error().text();
  auto format = (*encoder)->prime();
  ASSERT_TRUE(format) << format.error().text();

  VideoTrack track;
  track.width = 320;
  track.height = 180;
  track.timescale = 24000;
  // 1000 ticks of a 24000 Hz clock last 1/24 s, which must agree with the encoder's 24/1 rate.
  track.frame_duration = 1000;
  track.hvcc = *hvcc(*format);
  track.color = config.color;
  std::tie(track.mastering_display, track.content_light_level) = hdr10_boxes(*format);

  std::string all = make_init_segment(track, kFrames);
  std::vector<EncodedPicture> encoded;
  for (int i = 0; i < kFrames; ++i) {
    auto sent =
        (*encoder)->encode(pictures[i], i % kGop == 0, [&](std::optional<EncodedPicture> p) {
          ASSERT_TRUE(p);
          encoded.push_back(std::move(*p));
        });
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // The count below is checked only after this call, so pictures the encoder still holds have been
  // handed to the callback.
  ASSERT_TRUE((*encoder)->complete_frames());
  ASSERT_EQ(encoded.size(), static_cast<std::size_t>(kFrames));
  std::uint32_t sequence = 1;
  for (int first = 0; first < kFrames; first += kGop) {
    // Four segments of 12. kFrames has to stay a multiple of kGop, or the last range would run
    // past the end of the vector.
    std::vector<EncodedPicture> segment(encoded.begin() + first, encoded.begin() + first + kGop);
    all += make_media_segment(sequence++, track, first, segment, {});
  }
  auto file = dir.write_file("stream.mp4", all);

  auto probe = run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                         "-show_entries", "stream=codec_name,profile,pix_fmt,nb_read_frames", "-of",
                         "default=nw=1", file.string()});
  EXPECT_EQ(probe.out, "codec_name=hevc\nprofile=Main 10\npix_fmt=yuv420p10le\nnb_read_frames=48\n")
      << probe.err;

  auto packets = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < packets.out.size();) {
    std::size_t eol = packets.out.find('\n', at);
    lines.push_back(packets.out.substr(at, eol - at));
    at = eol + 1;
  }
  ASSERT_EQ(lines.size(), 48u) << packets.out;
  EXPECT_EQ(lines[0], "0.000000,K_");
  EXPECT_EQ(lines[1], "0.041667,__");
  // Frame 12 opens the second GOP: 12 / 24 = 0.5 s, with the key flag. Frame 47 below lies at 47 /
  // 24 = 1.958333 s.
  EXPECT_EQ(lines[12], "0.500000,K_");
  EXPECT_EQ(lines[47], "1.958333,__");

  auto decode =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
}

}  // namespace
}  // namespace sheenvale
