#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/mp4/mp4_track.hpp"
#include "support/files.hpp"
#include "support/memory_reader.hpp"
#include "support/raw_pictures.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

constexpr int kWidth = 256;
constexpr int kHeight = 144;

EncoderConfig small_config() {
  EncoderConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.fps_num = 25;
  c.fps_den = 1;
  c.bitrate = 1000000;
  return c;
}

// Length-prefixed units back to a raw stream ffprobe reads.
std::string annexb(std::string_view units) {
  std::string out;
  while (units.size() >= 4) {
    auto len = (static_cast<std::uint32_t>(static_cast<unsigned char>(units[0])) << 24) |
               (static_cast<unsigned char>(units[1]) << 16) |
               (static_cast<unsigned char>(units[2]) << 8) | static_cast<unsigned char>(units[3]);
    out += std::string("\0\0\0\1", 4);
    out.append(units.substr(4, len));
    units.remove_prefix(4 + len);
  }
  return out;
}

TEST(EncoderIo, EncodesMain10OnePictureOutPerPictureIn) {
  TempDir dir;
  auto pictures =
      testing::lavfi_pictures(dir.path(), "testsrc2=size=256x144:rate=25", kWidth, kHeight, 12);
  // One frame at a time: every picture comes back from its own call, so completing holds
  // nothing back and the encoder stays open.
  EncoderConfig config = small_config();
  config.frame_threads = 1;
  auto encoder = Encoder::make(config);
  ASSERT_TRUE(encoder) << encoder.error().text();
  auto format = (*encoder)->prime();
  ASSERT_TRUE(format) << format.error().text();
  EXPECT_EQ((*encoder)->prime(), format);
  EXPECT_EQ((*encoder)->tick(), 0);

  // hvcC: version 1, Main 10 (profile 2), 4:2:0, 10-bit luma and chroma, 3 arrays.
  const std::string& h = format->hvcc;
  ASSERT_GT(h.size(), 23u);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1] & 0x1f, 2);
  EXPECT_EQ(h[16] & 3, 1);
  EXPECT_EQ(h[17] & 7, 2);
  EXPECT_EQ(h[18] & 7, 2);
  EXPECT_EQ(h[21] & 3, 3);
  EXPECT_EQ(h[22], 3);

  std::vector<EncodedPicture> out;
  std::vector<std::thread::id> threads;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The first is a key picture even when not asked: nothing before it was ever handed out.
    bool key = i == 6;
    auto sent = (*encoder)->encode(pictures[i], key, [&](std::optional<EncodedPicture> p) {
      ASSERT_TRUE(p);
      out.push_back(std::move(*p));
      threads.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(sent) << sent.error().text();
  }
  ASSERT_TRUE((*encoder)->complete_frames());
  ASSERT_EQ(out.size(), 12u) << "one picture out for each picture in";
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].key, i == 0 || i == 6) << i;
  for (auto id : threads)
    EXPECT_NE(id, std::this_thread::get_id()) << "x265 runs on its own thread";
  EXPECT_EQ((*encoder)->stats().second, 12);
  EXPECT_EQ((*encoder)->tick(), 12);

  // Completing leaves the encoder open: the next run keeps it.
  EncodedPicture again;
  ASSERT_TRUE((*encoder)->encode(pictures[3], true, [&](auto p) {
    ASSERT_TRUE(p);
    again = std::move(*p);
  }));
  ASSERT_TRUE((*encoder)->complete_frames());
  EXPECT_TRUE(again.key);
  EXPECT_EQ((*encoder)->stats().second, 13);

  std::string stream = std::string("\0\0\0\1", 4) + format->vps + std::string("\0\0\0\1", 4) +
                       format->sps + std::string("\0\0\0\1", 4) + format->pps;
  for (const auto& p : out) stream += annexb(p.data);
  stream += annexb(again.data);
  auto file = dir.write_file("out.hevc", stream);
  auto probe = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                         "stream=codec_name,profile,pix_fmt,nb_read_frames", "-of", "default=nw=1",
                         file.string()});
  EXPECT_EQ(probe.out, "codec_name=hevc\nprofile=Main 10\npix_fmt=yuv420p10le\nnb_read_frames=13\n")
      << probe.err;

  // ffmpeg's own record for the same stream agrees on profile, level, format and depths.
  auto remuxed = dir / "remuxed.mp4";
  auto mux = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-c", "copy",
                       "-tag:v", "hvc1", remuxed.string()});
  ASSERT_EQ(mux.exit_code, 0) << mux.err;
  testing::MemoryFile remuxed_file{testing::read_file(remuxed), {}};
  auto track = Mp4Track::open("file", "remuxed.mp4", remuxed_file.reader());
  ASSERT_TRUE(track) << track.error().text();
  const std::string& theirs = track->format->config;
  ASSERT_GT(theirs.size(), 22u);
  EXPECT_EQ(theirs.substr(0, 13), h.substr(0, 13));
  EXPECT_EQ(theirs.substr(16, 3), h.substr(16, 3));
  EXPECT_EQ(theirs[21] & 0x3f, h[21] & 0x3f);
}

// One encoder's output for `pictures`, a frame at a time, the first a key picture.
std::vector<std::string> encoded(const std::vector<Picture>& pictures) {
  EncoderConfig config = small_config();
  config.frame_threads = 1;
  auto encoder = Encoder::make(config);
  EXPECT_TRUE(encoder) << encoder.error().text();
  if (!encoder) return {};
  std::vector<std::string> out;
  for (const Picture& picture : pictures) {
    auto sent = (*encoder)->encode(picture, false, [&](std::optional<EncodedPicture> p) {
      out.push_back(p ? p->data : std::string());
    });
    EXPECT_TRUE(sent) << sent.error().text();
  }
  EXPECT_TRUE((*encoder)->complete_frames());
  return out;
}

TEST(EncoderIo, PicturesReadAsEightBitsEncodeAsTheirSixteenBitForm) {
  TempDir dir;
  auto source =
      testing::lavfi_pictures(dir.path(), "testsrc2=size=256x144:rate=25", kWidth, kHeight, 6);
  const std::size_t w = kWidth, h = kHeight, quarter = (w / 2) * (h / 2);
  // Each picture also as the 8-bit planes a reader keeps, its 16-bit planes made from them.
  std::vector<Picture> eight(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    std::vector<std::uint8_t> planes(w * h + 2 * quarter);
    for (std::size_t s = 0; s < w * h; ++s) planes[s] = source[i].luma[s] >> 8;
    for (std::size_t s = 0; s < quarter; ++s) {
      planes[w * h + s] = source[i].chroma[2 * s] >> 8;
      planes[w * h + quarter + s] = source[i].chroma[2 * s + 1] >> 8;
    }
    Picture& p = eight[i];
    p = Picture::blank(kWidth, kHeight);
    p.eight_bit = std::move(planes);
    PlanarPicture in;
    in.planes[0] = p.eight_bit.data();
    in.planes[1] = in.planes[0] + w * h;
    in.planes[2] = in.planes[1] + quarter;
    in.strides[0] = kWidth;
    in.strides[1] = in.strides[2] = kWidth / 2;
    from_planar(in, p);
  }
  // Copies never pass the 8-bit planes on: they encode from their 16-bit samples.
  std::vector<Picture> copies = eight;
  for (auto& p : eight) p.eight_bit_of = &p;
  for (std::size_t i = 0; i < eight.size(); ++i) {
    ASSERT_NE(eight[i].eight_bit_planes(), nullptr);
    ASSERT_EQ(copies[i].eight_bit_planes(), nullptr);
  }
  const auto direct = encoded(eight);
  ASSERT_EQ(direct.size(), eight.size());
  EXPECT_EQ(direct, encoded(copies)) << "x265's widening gives the codes of the 16-bit form";

  // A copy changed after it was made encodes its own samples, not the planes it was copied with.
  std::vector<Picture> darker = copies;
  for (auto& p : darker) {
    for (auto& v : p.luma) v = static_cast<std::uint16_t>(v / 2);
  }
  const auto theirs = encoded(darker);
  EXPECT_NE(theirs, direct);
  for (std::size_t i = 0; i < eight.size(); ++i) darker[i].eight_bit_of = &eight[i];
  EXPECT_EQ(encoded(darker), theirs);
}

TEST(EncoderIo, FrameThreadsKeepOnePictureOutPerPictureInAndInOrder) {
  // x265's own frame threads (several on a machine of several cores) hold pictures back and
  // give them out with later calls: every `done` still runs once, in order, with the key
  // pictures where they were asked; completing drains what was held.
  TempDir dir;
  auto pictures =
      testing::lavfi_pictures(dir.path(), "testsrc2=size=256x144:rate=25", kWidth, kHeight, 30);
  for (int frame_threads : {0, 3}) {
    EncoderConfig config = small_config();
    config.frame_threads = frame_threads;
    auto encoder = Encoder::make(config);
    ASSERT_TRUE(encoder) << encoder.error().text();
    ASSERT_TRUE((*encoder)->prime());
    std::vector<std::pair<std::size_t, bool>> out;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      auto sent = (*encoder)->encode(pictures[i], i % 10 == 0, [&out, i](auto p) {
        ASSERT_TRUE(p) << i;
        out.emplace_back(i, p->key);
      });
      ASSERT_TRUE(sent) << sent.error().text();
    }
    ASSERT_TRUE((*encoder)->complete_frames());
    ASSERT_EQ(out.size(), pictures.size()) << frame_threads;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].first, i) << "in order, " << frame_threads;
      EXPECT_EQ(out[i].second, i % 10 == 0) << i << ", " << frame_threads;
    }
    EXPECT_EQ((*encoder)->stats().second, static_cast<std::int64_t>(pictures.size()));
    // An encoder that had to be drained takes nothing more; the run makes a new one. Three
    // frame threads always hold pictures back.
    if (frame_threads == 3) {
      EXPECT_FALSE((*encoder)->is_open());
    }
    if (!(*encoder)->is_open()) {
      auto refused = (*encoder)->encode(pictures[0], true, [](auto) {});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "The encoder is closed.");
    }
  }
}

TEST(EncoderIo, CostOfASlowSourceIsTheEncodersWorkNotItsWaiting) {
  // The same pictures handed over at once, one every 40 ms and one every 300 ms: behind a slow
  // source the cost is neither the source's pace nor next to nothing while x265's frame threads
  // finish the pictures between calls. The figures are wall time inside x265's calls, which a
  // busy machine stretches (a thread woken from its sleep waits for a core), so the pace is
  // judged by what it would add: counted, the longer gap would cost 260 ms a picture more than
  // the shorter, far beyond what load does to a few milliseconds of work.
  using namespace std::chrono_literals;
  TempDir dir;
  auto pictures =
      testing::lavfi_pictures(dir.path(), "testsrc2=size=256x144:rate=25", kWidth, kHeight, 24);
  for (int frame_threads : {1, 0}) {
    auto cost = [&](std::chrono::milliseconds gap, std::size_t count) -> std::optional<double> {
      EncoderConfig config = small_config();
      config.frame_threads = frame_threads;
      auto encoder = Encoder::make(config);
      if (!encoder || !(*encoder)->prime()) return std::nullopt;
      (void)(*encoder)->take_busy();
      for (std::size_t i = 0; i < count; ++i) {
        if (!(*encoder)->encode(pictures[i], false, [](auto) {})) return std::nullopt;
        std::this_thread::sleep_for(gap);
      }
      if (!(*encoder)->complete_frames()) return std::nullopt;
      if ((*encoder)->stats().second != static_cast<std::int64_t>(count)) return std::nullopt;
      return std::chrono::duration<double, std::milli>((*encoder)->take_busy()).count() /
             static_cast<double>(count);
    };
    // Other work on the machine can stretch the at-once figure alone; it is the least of up to
    // three tries.
    std::optional<double> at_once, slow;
    for (int attempt = 0; attempt < 3 && !(at_once && slow && *slow > *at_once / 8); ++attempt) {
      const auto a = cost(0ms, pictures.size());
      slow = cost(40ms, pictures.size());
      ASSERT_TRUE(a && slow) << frame_threads;
      at_once = at_once ? std::min(*at_once, *a) : *a;
    }
    const auto slower = cost(300ms, 8);
    ASSERT_TRUE(slower) << frame_threads;
    EXPECT_GT(*slow, *at_once / 8) << frame_threads << ": " << *slow << " ms, " << *at_once;
    EXPECT_LT(*slower, *slow + 130) << frame_threads << ": " << *slower << " ms, " << *slow;
  }
}

TEST(EncoderIo, RateChangesAndRefusals) {
  auto c = small_config();
  c.quality = 0;
  c.peak_bitrate = 1150000;
  auto encoder = Encoder::make(c);
  ASSERT_TRUE(encoder) << encoder.error().text();
  EXPECT_EQ((*encoder)->bitrate(), 1000000);
  ASSERT_TRUE((*encoder)->set_rate(1000, 1150));
  EXPECT_EQ((*encoder)->bitrate(), 1000000);
  ASSERT_TRUE((*encoder)->set_rate(600, 690));
  EXPECT_EQ((*encoder)->bitrate(), 600000);
  Picture p = Picture::blank(kWidth, kHeight);
  int done = 0;
  ASSERT_TRUE((*encoder)->encode(p, true, [&](auto pic) { done += pic ? 1 : 0; }));
  ASSERT_TRUE((*encoder)->complete_frames());
  EXPECT_EQ(done, 1);

  auto odd = small_config();
  odd.width = 255;
  EXPECT_FALSE(Encoder::make(odd));
  auto preset = small_config();
  preset.preset = "warp-speed";
  ASSERT_FALSE(Encoder::make(preset));
  auto encoder2 = Encoder::make(small_config());
  ASSERT_TRUE(encoder2);
  EXPECT_FALSE((*encoder2)->encode(Picture::blank(128, 72), false, {}));
}

TEST(EncoderIo, HdrStreamCarriesItsLightLevels) {
  auto c = small_config();
  c.color = SourceColor::nclx(9, 16, 9);
  c.hdr10 = HDR10Metadata{1000, 400};
  auto encoder = Encoder::make(c);
  ASSERT_TRUE(encoder) << encoder.error().text();
  auto format = (*encoder)->prime();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mastering_display, c.hdr10->mastering_display());
  EXPECT_EQ(format->content_light_level, c.hdr10->content_light_level());
}

}  // namespace
}  // namespace sheenvale
