/*
 * Tests Decoder on short clips that ffmpeg encodes and a local range server hands out over HTTP.
 * Decoded pictures are laid out again as ffmpeg's planar frames and hashed, so they can be
 * compared with ffmpeg's own framemd5 output one by one. Further tests cover seeking to key
 * frames, running on from one part to the next, and a part that cannot be read. In each test that
 * reads pictures, a seek comes before the first read.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <sstream>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "support/files.hpp"
#include "support/range_server.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;
using sheenvale::testing::RangeServer;
using sheenvale::testing::read_file;

// The MD5 of a picture laid out as ffmpeg's planar frame of `bits` per sample.
std::string frame_md5(const Picture& p, int bits) {
  std::string raw;
  auto put = [&](std::uint16_t v) {
    // Samples fill 16 bits from the top, so the 8-bit value is the high byte and the 10-bit code
    // is the value shifted down by six, stored low byte first.
    if (bits == 8) {
      raw.push_back(static_cast<char>(v >> 8));
    } else {
      std::uint16_t code = static_cast<std::uint16_t>(v >> 6);
      raw.push_back(static_cast<char>(code & 0xff));
      raw.push_back(static_cast<char>(code >> 8));
    }
  };
  for (auto v : p.luma) put(v);
  // Chroma is interleaved in Picture but ffmpeg hashes separate planes, so all even entries go
  // first and then all odd ones. Any other order would change every hash.
  for (std::size_t i = 0; i < p.chroma.size(); i += 2) put(p.chroma[i]);
  for (std::size_t i = 1; i < p.chroma.size(); i += 2) put(p.chroma[i]);
  std::uint8_t sum[16];
  av_md5_sum(sum, reinterpret_cast<const std::uint8_t*>(raw.data()), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : sum) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::vector<std::string> ffmpeg_md5s(const std::filesystem::path& file) {
  auto r = run_tool(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with # are framemd5's header and describe no frame.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field, after a comma and a space, hence the step of two.
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

std::filesystem::path make_clip(const TempDir& dir, const std::string& name,
                                std::vector<std::string> codec, int seconds = 2) {
  auto file = dir / (name + ".mp4");
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "testsrc2=size=160x96:rate=25:duration=" + std::to_string(seconds)};
  // The codec options stand after the input and before the output file, so ffmpeg takes them as
  // encoding options. At 25 frames a second the default two seconds make 50 frames.
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  make_fixture(args);
  return file;
}

std::vector<DecodedFrame> read_all(Decoder& d) {
  std::vector<DecodedFrame> out;
  while (true) {
    auto f = d.read();
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
    // Stops at the end of the pictures and also at an error, which the line above has already
    // recorded as a failure, so a broken source cannot loop for ever.
    if (!f || !*f) break;
    out.push_back(std::move(**f));
  }
  return out;
}

TitlePart part_at(const std::string& url, double seconds) {
  return TitlePart{"p", url, "clip.mp4", seconds, std::nullopt};
}

// One encoding to test; bits is the sample depth frame_md5 must use to match ffmpeg's frames for
// it.
struct Codec {
  const char* name;
  std::vector<std::string> args;
  int bits;
};

class DecoderMatchesFfmpeg : public ::testing::TestWithParam<Codec> {};

TEST_P(DecoderMatchesFfmpeg, SameFramesAsFfmpegInPresentationOrder) {
  TempDir dir;
  auto file = make_clip(dir, GetParam().name, GetParam().args);
  RangeServer server(read_file(file));
  Decoder decoder({part_at(server.url(), 2)}, {0});
  ASSERT_TRUE(decoder.seek(0));
  auto frames = read_all(decoder);
  auto expected = ffmpeg_md5s(file);
  // The counts must match before the loop, which indexes both lists by the same i.
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frame_md5(*frames[i].picture, GetParam().bits), expected[i]) << "frame " << i;
    // Picture i is due at i / 25 seconds. With B-frames the stream stores pictures in another
    // order, so this would fail if they came out as stored.
    EXPECT_NEAR(frames[i].pts, static_cast<double>(i) / 25, 1e-6);
  }
  EXPECT_EQ(decoder.decode_errors(), 0);
  // Reading on after the end gives an empty result again, not an error.
  auto again = decoder.read();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The H.264 and 8-bit HEVC clips ask for B-frames, so pictures must be put back in order. The
// 10-bit clip takes the other branch of frame_md5. The last argument names each case after its
// codec.
INSTANTIATE_TEST_SUITE_P(
    Codecs, DecoderMatchesFfmpeg,
    ::testing::Values(
        Codec{"h264", {"-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p"}, 8},
        Codec{"hevc8",
              {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=10:bframes=3", "-pix_fmt",
               "yuv420p", "-tag:v", "hvc1"},
              8},
        Codec{"hevc10",
              {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=10", "-pix_fmt",
               "yuv420p10le"},
              10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoder, SeeksToTheKeyFrameAtOrBeforeTheTime) {
  TempDir dir;
  // A fixed distance of 10 frames, with scene-cut detection off, puts key frames at 0, 0.4, 0.8,
  // 1.2 and 1.6 seconds and nowhere else.
  auto file = make_clip(dir, "gop",
                        {"-c:v", "libx264", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0",
                         "-bf", "2", "-pix_fmt", "yuv420p"});
  RangeServer server(read_file(file));
  Decoder decoder({part_at(server.url(), 2)}, {0});
  struct Case {
    double to;
    double first;
  };
  // 0.4 is itself a key frame and is kept; 0.5 goes back to 0.4, 0.39 to 0 and 1.95 to 1.6. One
  // decoder serves all cases, so it must seek backwards as well as forwards.
  for (Case c : {Case{0.4, 0.4}, Case{0.5, 0.4}, Case{0.39, 0.0}, Case{1.95, 1.6}}) {
    ASSERT_TRUE(decoder.seek(c.to));
    auto f = decoder.read();
    ASSERT_TRUE(f && *f);
    EXPECT_NEAR((*f)->pts, c.first, 1e-6) << c.to;
  }
}

TEST(Decoder, PartsContinueOnOneTimeLine) {
  TempDir dir;
  auto file = make_clip(dir, "part", {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"}, 1);
  RangeServer one(read_file(file));
  RangeServer two(read_file(file));
  Decoder decoder({part_at(one.url(), 1), part_at(two.url(), 1)}, {0, 1});
  ASSERT_TRUE(decoder.seek(0));
  auto frames = read_all(decoder);
  // Two parts of 25 frames, read through without a seek in between. Frame 25 is the second part's
  // first and must be at 1.0, not back at 0.
  ASSERT_EQ(frames.size(), 50u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].pts, frames[i - 1].pts);
  EXPECT_NEAR(frames[25].pts, 1.0, 1e-6);

  // Parts count from 0, so 1.5 lies in the second one, and reading starts at its first picture, at
  // 1.0 on the common time line.
  ASSERT_TRUE(decoder.seek(1.5));
  EXPECT_EQ(decoder.part(), 1);
  auto rest = read_all(decoder);
  ASSERT_FALSE(rest.empty());
  EXPECT_NEAR(rest.front().pts, 1.0, 1e-6);
  // A time past the end of the last part is no error; the decoder stays in that part.
  ASSERT_TRUE(decoder.seek(7));
  EXPECT_EQ(decoder.part(), 1);
}

TEST(Decoder, ColourOfAnUnreadablePartIsUnknown) {
  Decoder decoder({part_at("http://127.0.0.1:9/none", 1)}, {0});
  // Asking for the colour gives the default value when the part cannot be opened; the failure
  // itself shows in seek.
  EXPECT_EQ(decoder.source_color(), SourceColor{});
  EXPECT_FALSE(decoder.seek(0));
}

}  // namespace
}  // namespace sheenvale
