/*
 * Checks how the facts about a title are derived from its stored record. TitleFacts::from_item
 * turns an ItemRecord into bit rate, video, 3D and file facts, and the free functions in `title`
 * are tested directly over tables of edge cases. Values that are missing or make no sense must
 * come out as no value, and large ones must not wrap around.
 */
#include "keel/server/platform/title.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/items.hpp"

namespace keel::server::platform {
namespace {

using core::dto::ItemRecord;
using core::dto::Layout;
using core::dto::Projection;
using core::dto::VideoRecord;

// Sets only size and duration on the stock item, the two inputs of the bit rate.
ItemRecord item_with(std::uint64_t bytes, std::optional<double> duration) {
  ItemRecord item = testing::make_item();
  item.total_bytes = bytes;
  item.duration_sec = duration;
  return item;
}

// The rate is bytes x 8 / seconds: 1,000,000,000 x 8 / 8000 = 1,000,000. A missing, zero,
// negative, NaN or infinite duration gives no rate. With the largest size, half a second is held
// at the 64-bit maximum, but 1e-300 seconds counts as no usable duration.
TEST(TitleFacts, BitRateFromBytesAndSeconds) {
  struct Case {
    std::uint64_t bytes;
    std::optional<double> duration;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {1'000'000'000, 8000.0, 1'000'000},
      {1'000'000'000, std::nullopt, std::nullopt},
      {1'000'000'000, 0.0, std::nullopt},
      {1'000'000'000, -5.0, std::nullopt},
      {0, 10.0, std::nullopt},  // a rate of 0 is no rate
      {1000, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {1000, std::numeric_limits<double>::infinity(), std::nullopt},
      // Far above 64 bits: no cast of an out-of-range double.
      {std::numeric_limits<std::uint64_t>::max(), 1e-300, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), 0.5, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleFacts::from_item(item_with(c.bytes, c.duration)).bit_rate_bps, c.rate)
        << c.bytes;
  }
}

// With milliseconds the formula is bytes x 8000 / ms, so 1,000,000 bytes in 8000 ms are 1,000,000
// bit/s. Zero milliseconds give no rate instead of a division by zero.
TEST(TitleFacts, RemoteRateUsesWideArithmetic) {
  EXPECT_EQ(title::rate_from_size_ms(1'000'000, 8000), 1'000'000u);
  EXPECT_EQ(title::rate_from_size_ms(1'000'000, 0), std::nullopt);
  // 2^62 bytes x 8000 overflows 64 bits; the quotient does not.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  EXPECT_EQ(title::rate_from_size_ms(huge, 8'000'000), huge / 1000);
  // Here the quotient itself is 8000 times too large for 64 bits, so the result stays at the
  // maximum instead of wrapping to a small rate.
  EXPECT_EQ(title::rate_from_size_ms(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(TitleFacts, FromItemVideoAndStereo) {
  ItemRecord item = item_with(100, 10.0);
  // The part is what makes has_file true; the stock item without one gives false in the next test.
  item.parts.push_back(testing::make_part());
  VideoRecord v;
  v.codec = "h264";
  v.profile = "High 10";
  v.width = 1920;
  v.height = 1080;
  v.fps = 23.976;
  v.bit_depth = 10;
  v.pix_fmt = "yuv420p10le";
  v.interlaced = true;
  v.hdr = core::dto::HdrFormat::Hlg;
  item.video = v;
  item.stereo.layout = Layout::SbsHalf;
  const TitleFacts f = TitleFacts::from_item(item);
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->fps, 23.976);
  EXPECT_EQ(f.video->codec, "h264");
  // The profile is lower-cased on the way in, so later comparisons must use lower case.
  EXPECT_EQ(f.video->profile, "high 10");
  EXPECT_EQ(f.video->chroma, "4:2:0");
  EXPECT_EQ(f.video->bit_depth, 10);
  EXPECT_TRUE(f.video->interlaced);
  EXPECT_TRUE(f.video->colour_known);
  EXPECT_EQ(f.video->hdr, HdrKind::Hlg);
  EXPECT_TRUE(f.three_d);
  EXPECT_TRUE(f.frame_packed);
  EXPECT_TRUE(f.has_file);
  EXPECT_FALSE(f.dv_hdr10_base);
  EXPECT_EQ(f.source, TitleSource::Folders);
  EXPECT_EQ(f.bit_rate_bps, 80u);

  auto one_fps = *item.video;
  one_fps.fps = 1.0;  // exactly 1 is no frame rate
  item.video = one_fps;
  EXPECT_EQ(TitleFacts::from_item(item).video->fps, std::nullopt);
}

// The stereo record is read even when there is no video record. A 180 degree projection makes the
// title 3D although its layout is mono, while frame packing depends on the layout alone.
TEST(TitleFacts, WithoutVideoTheStereoRecordStillCounts) {
  ItemRecord item = testing::make_item();
  item.stereo.projection = Projection::Equirect180;
  item.stereo.layout = Layout::Mono;
  const TitleFacts f = TitleFacts::from_item(item);
  EXPECT_FALSE(f.video);
  EXPECT_TRUE(f.three_d);
  EXPECT_FALSE(f.frame_packed);
  EXPECT_FALSE(f.has_file);
}

// Either a stereo layout or a curved projection is enough for 3D. Packed means that both eyes
// share one picture, side by side or over-under; MV-HEVC codes the second view separately, so it
// is 3D but not packed. Unknown counts as neither stereo nor curved.
TEST(TitleFacts, ThreeDAndFramePackedOverLayoutsAndProjections) {
  struct Case {
    Layout layout;
    Projection projection;
    bool three_d;
    bool packed;
  };
  const Case cases[] = {
      {Layout::SbsHalf, Projection::Flat, true, true},
      {Layout::SbsFull, Projection::Flat, true, true},
      {Layout::OuHalf, Projection::Flat, true, true},
      {Layout::OuFull, Projection::Unknown, true, true},
      {Layout::MvHevc, Projection::Flat, true, false},
      {Layout::Mono, Projection::Equirect360, true, false},
      {Layout::Mono, Projection::Fisheye, true, false},
      {Layout::Unknown, Projection::Equirect180, true, false},
      {Layout::Mono, Projection::Flat, false, false},
      {Layout::Unknown, Projection::Unknown, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title::is_three_d(c.layout, c.projection), c.three_d)
        << to_text(c.layout) << " " << to_text(c.projection);
    EXPECT_EQ(title::is_frame_packed(c.layout), c.packed) << to_text(c.layout);
  }
}

// `yuv` and `yuvj` names carry the subsampling in their digits, the nv and p0/p2 families are
// known by name, and RGB kinds count as 4:4:4. Grey and alpha formats give nothing. Names as short
// as `ab`, `yuv` or the empty string must also end in no value.
TEST(TitleFacts, ChromaOfPixelFormats) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"yuv420p10le", "4:2:0"}, {"yuvj444p", "4:4:4"}, {"nv12", "4:2:0"},
      {"gray", std::nullopt},   {"p010le", "4:2:0"},   {"p016le", "4:2:0"},
      {"yuv422p", "4:2:2"},     {"yuvj422p", "4:2:2"}, {"nv16", "4:2:2"},
      {"p210le", "4:2:2"},      {"gbrp10le", "4:4:4"}, {"rgb24", "4:4:4"},
      {"ab", std::nullopt},     {"yuv", std::nullopt}, {"yuva420p", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, chroma] : cases) {
    EXPECT_EQ(title::chroma_of_pix_fmt(name), chroma) << name;
  }
}

// The label follows the larger of the height and width x 9 / 16, so films with cropped bars keep
// their class: 1920x800 counts as 1080 and 3556x1600 as 2000. The lowest label is 480p, which even
// 640x360 and 0x0 get.
TEST(VideoFacts, Labels) {
  struct Case {
    std::uint32_t width, height;
    const char* label;
  };
  const Case cases[] = {
      {1920, 800, "1080p"},   {1280, 536, "720p"},   {720, 576, "576p"},
      {640, 360, "480p"},     {3840, 2160, "4K"},    {3556, 1600, "4K"},
      {2560, 1440, "1440p"},  {1080, 1920, "1440p"},  // portrait: the height counts
      {4294967295u, 0, "4K"},                         // width x 9 is held in range
      {0, 0, "480p"},
  };
  for (const auto& c : cases) {
    VideoFacts v;
    v.width = c.width;
    v.height = c.height;
    EXPECT_EQ(v.label(), c.label) << c.width << "x" << c.height;
  }
  // The product width x 9 is capped at the 32-bit maximum before the division, so this expects
  // 268,435,455 and not the exact 2,415,919,103. That is still far above the 4K limit.
  EXPECT_EQ(title::height_169(4294967295u, 0), 4294967295u / 16);
}

// Only `jf_` with exactly 32 hex digits is Jellyfin. Everything else falls to Plex, including near
// misses with 31 or 33 digits or a `g` at the end; no error is reported.
TEST(TitleFacts, RemoteSourceAndDolbyVisionBase) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  EXPECT_EQ(title::remote_source("jf_" + hex32), TitleSource::Jellyfin);
  EXPECT_EQ(title::remote_source("jf_" + hex32.substr(1)), TitleSource::Plex);
  EXPECT_EQ(title::remote_source("jf_" + hex32 + "0"), TitleSource::Plex);
  EXPECT_EQ(title::remote_source("jf_0123456789abcdef0123456789abcdeg"), TitleSource::Plex);
  EXPECT_EQ(title::remote_source("12345"), TitleSource::Plex);
  EXPECT_EQ(to_text(TitleSource::Folders), "folders");
  EXPECT_EQ(to_text(TitleSource::Plex), "plex");
  EXPECT_EQ(to_text(TitleSource::Jellyfin), "jellyfin");

  // The flag and both numbers have to fit together: 8 with 1 and 7 with 6 pass, while 5 with 1 and
  // 8 with 2 do not. A missing number also means no HDR10 base.
  EXPECT_TRUE(title::dolby_vision_hdr10_base(true, 8, 1));
  EXPECT_TRUE(title::dolby_vision_hdr10_base(true, 7, 6));
  EXPECT_FALSE(title::dolby_vision_hdr10_base(false, 8, 1));
  EXPECT_FALSE(title::dolby_vision_hdr10_base(true, 5, 1));
  EXPECT_FALSE(title::dolby_vision_hdr10_base(true, 8, 2));
  EXPECT_FALSE(title::dolby_vision_hdr10_base(true, std::nullopt, 1));
}

}  // namespace
}  // namespace keel::server::platform
