/*
 * Compares the MP4 track reader with ffprobe on real files that are encoded for each run and
 * served over a local HTTP server that records the byte ranges asked of it. Each fixture goes
 * through the same path: encode, serve, open by URL, then match every sample with ffprobe's packet
 * at the same index. The number of recorded ranges shows how much reading the movie header cost.
 * Two further tests call the range request alone, against a server that ignores ranges and one
 * that has gone away.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/mp4/mp4_track.hpp"
#include "support/files.hpp"
#include "support/range_server.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

struct Packet {
  double pts;
  std::uint64_t pos;
  std::uint32_t size;
  bool key;
};

// Gives the packets of the first video stream in the order ffprobe lists them, which the caller
// matches by index with the track's samples. The numbers arrive as JSON strings and need
// converting; a 'K' anywhere in the flags marks a key packet.
std::vector<Packet> ffprobe_packets(const std::filesystem::path& file) {
  auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "packet=pts_time,size,pos,flags", "-of", "json", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Packet> out;
  auto doc = nlohmann::json::parse(r.out);
  for (const auto& p : doc.at("packets")) {
    out.push_back(Packet{std::stod(p.at("pts_time").get<std::string>()),
                         std::stoull(p.at("pos").get<std::string>()),
                         static_cast<std::uint32_t>(std::stoul(p.at("size").get<std::string>())),
                         p.at("flags").get<std::string>().find('K') != std::string::npos});
  }
  return out;
}

struct Fixture {
  const char* name;
  std::vector<std::string> codec_args;
  const char* codec;
  bool faststart;
};

class Mp4TrackNet : public ::testing::TestWithParam<Fixture> {};

TEST_P(Mp4TrackNet, MatchesFfprobePackets) {
  const Fixture& f = GetParam();
  TempDir dir;
  auto file = dir / (std::string(f.name) + ".mp4");
  std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=2",
                                "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
  // The codec options follow both inputs and come before the file name, so ffmpeg applies them to
  // the output.
  args.insert(args.end(), f.codec_args.begin(), f.codec_args.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
  if (f.faststart) args.insert(args.end(), {"-movflags", "+faststart"});
  args.push_back(file.string());
  make_fixture(args);

  testing::RangeServer server(testing::read_file(file));
  auto track = Mp4Track::open(server.url(), file.filename().string());
  ASSERT_TRUE(track) << track.error().text();
  ASSERT_TRUE(track->format);
  EXPECT_EQ(track->format->codec, f.codec);
  EXPECT_EQ(track->format->width, 192);
  EXPECT_EQ(track->format->height, 108);
  EXPECT_EQ(track->url, server.url());

  auto packets = ffprobe_packets(file);
  ASSERT_EQ(track->samples.size(), packets.size());
  // 25 pictures a second for 2 seconds make 50. The fixed count keeps two empty lists from passing
  // as a match.
  ASSERT_EQ(packets.size(), 50u);
  bool reordered = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Sample& s = track->samples[i];
    EXPECT_EQ(s.offset, packets[i].pos) << i;
    EXPECT_EQ(s.size, packets[i].size) << i;
    EXPECT_NEAR(s.pts, packets[i].pts, 1e-6) << i;
    EXPECT_EQ(s.sync, packets[i].key) << i;
    // Samples are in decode order, so a time lower than the one before it means that pictures are
    // shown in another order than they are decoded.
    if (i > 0 && s.pts < track->samples[i - 1].pts) reordered = true;
  }
  EXPECT_EQ(track->reorder >= 1, reordered);
  // Movie header at the front: one request; at the end of a file larger than the first read:
  // the head, one box header and the movie header.
  if (!f.faststart) ASSERT_GT(std::filesystem::file_size(file), 524288u);
  EXPECT_EQ(server.ranges().size(), f.faststart ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp4TrackNet,
    ::testing::Values(
        Fixture{"h264_bframes",
                {"-vf", "noise=alls=40:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-bf",
                 "2", "-g", "12", "-qp", "0", "-pix_fmt", "yuv420p"},
                "avc1",
                false},
        Fixture{
            "h264_faststart", {"-c:v", "libx264", "-preset", "veryfast", "-g", "10"}, "avc1", true},
        Fixture{"hevc",
                {"-vf", "noise=alls=40:allf=t", "-c:v", "libx265", "-preset", "ultrafast", "-tag:v",
                 "hvc1", "-x265-params", "log-level=error:keyint=15:lossless=1"},
                "hvc1",
                false},
        Fixture{"hevc_10bit_faststart",
                {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
                 "-x265-params", "log-level=error:bframes=0"},
                "hvc1",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4TrackNet, ServerThatIgnoresRanges) {
  std::string data = "0123456789";
  testing::RangeServer server(data, true);
  // The end is exclusive: bytes 2, 3 and 4 of the ten. The server sends more than was asked, so
  // the right piece has to be cut from its answer, and the total is still reported.
  auto got = http_range(server.url(), 2, 5);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data, "234");
  EXPECT_EQ(got->total, 10u);
  // A range wholly past the end is a success with no bytes, not an error.
  auto past = http_range(server.url(), 20, 30);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->data, "");
}

TEST(Mp4TrackNet, ServerDownIsAnAnswerOfZero) {
  std::string url;
  {
    // The inner scope destroys the server and leaves its address behind, so the request below
    // finds nobody listening.
    testing::RangeServer gone("x");
    url = gone.url();
  }
  auto got = http_range(url, 0, 10);
  ASSERT_FALSE(got);
  // Finding the text at position 0 tests a prefix; what follows it in the message is left open.
  EXPECT_EQ(got.error().text().rfind("Vorelan Server answered 0 for the part's bytes", 0), 0u);
}

}  // namespace
}  // namespace sheenvale
