/*
 * Checks what is derived from one Plex metadata answer: picture facts, bit rate, source and 3D
 * layout. Each test parses JSON text with title_from, hands the result and default NamingOptions
 * to TitleFacts::from_plex or title::plex_stereo, and compares the outcome. No server is involved,
 * so a failure points at the parsing or at the derivation.
 */
#include <gtest/gtest.h>

#include <string>

#include "keel/server/platform/title.hpp"
#include "plex/map_support.hpp"

namespace keel::server::platform {
namespace {

using core::dto::HdrFormat;
using core::dto::Layout;
using core::dto::Projection;
using plex::testing::title_from;

TEST(PlexTitleFacts, FromTheFirstPart) {
  // The key is "jf_" plus 32 hex digits in mixed case, which is what makes the source Jellyfin
  // below. The padded chroma text and the capital in "Main 10" are deliberate: the facts must come
  // out trimmed and in lower case.
  const auto m = title_from(R"({"ratingKey":"jf_0123456789abcdef0123456789ABCDEF","Media":[
      {"Part":[{"id":1,"size":1000000000,"duration":8000000,"file":"/m/Film.mkv","Stream":[
        {"streamType":1,"codec":"hevc","width":3840,"height":2160,"frameRate":23.976,
         "profile":"Main 10","chromaSubsampling":" 4:2:0 ","bitDepth":10,"scanType":"interlaced",
         "colorTrc":"smpte2084","DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":1}]}]}]})");
  const TitleFacts f = TitleFacts::from_plex(m, NamingOptions{});
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->codec, "hevc");
  EXPECT_EQ(f.video->fps, 23.976);
  EXPECT_EQ(f.video->profile, "main 10");
  EXPECT_EQ(f.video->chroma, "4:2:0");
  EXPECT_EQ(f.video->bit_depth, 10);
  EXPECT_TRUE(f.video->interlaced);
  EXPECT_TRUE(f.video->colour_known);
  // The transfer is smpte2084, yet the Dolby Vision flag wins; the HDR10 base layer is reported
  // separately in dv_hdr10_base.
  EXPECT_EQ(f.video->hdr, HdrFormat::DolbyVision);
  // Size is in bytes and duration in milliseconds: 1,000,000,000 * 8 bits over 8000 s gives
  // 1,000,000 bits per second.
  EXPECT_EQ(f.bit_rate_bps, 1'000'000u);
  EXPECT_TRUE(f.has_file);
  EXPECT_TRUE(f.dv_hdr10_base);
  EXPECT_FALSE(f.three_d);
  EXPECT_EQ(f.source, TitleSource::Jellyfin);
}

TEST(PlexTitleFacts, MissingFields) {
  // The only stream is not a video stream, so the picture has to come from the width and height of
  // the Media entry. The key has just four digits after "jf_" and therefore counts as Plex.
  const auto version_only = title_from(R"({"ratingKey":"jf_0123","Media":[{"width":720,
      "height":576,"Part":[{"id":1,"size":5,"Stream":[{"streamType":2}]}]}]})");
  const TitleFacts f = TitleFacts::from_plex(version_only, NamingOptions{});
  ASSERT_TRUE(f.video);
  EXPECT_EQ(f.video->profile, std::nullopt);
  EXPECT_EQ(f.video->chroma, std::nullopt);
  EXPECT_FALSE(f.video->colour_known);
  // A size without a duration gives no rate, rather than zero or a division by zero.
  EXPECT_EQ(f.bit_rate_bps, std::nullopt);
  EXPECT_FALSE(f.dv_hdr10_base);
  EXPECT_EQ(f.source, TitleSource::Plex);

  const TitleFacts none = TitleFacts::from_plex(title_from(R"({"Media":[{}]})"), NamingOptions{});
  EXPECT_EQ(none.video, std::nullopt);
  EXPECT_FALSE(none.has_file);
}

TEST(PlexTitleFacts, StereoFromFileAndFolderNames) {
  struct Case {
    std::string file;
    std::string size;
    Layout layout;
    Projection projection;
  };
  // The names are raw strings pasted into JSON, so the doubled backslashes reach the parser as
  // escapes and decode to single ones.
  const Case cases[] = {
      {R"(/vr/Canyon_180_SBS.mp4)", R"("width":3840,"height":1920)", Layout::SbsFull,
       Projection::Equirect180},
      {R"(D:\\Films\\Heat.mkv)", R"("width":1920,"height":1080)", Layout::Unknown,
       Projection::Flat},
      {R"(Beach.3D.HSBS.mkv)", R"("width":1920,"height":1080)", Layout::SbsHalf, Projection::Flat},
  };
  for (const auto& c : cases) {
    const auto m = title_from(R"({"Media":[{"Part":[{"id":1,"file":")" + c.file +
                              R"(","Stream":[{"streamType":1,)" + c.size + "}]}]}]}");
    const auto s = title::plex_stereo(m, NamingOptions{});
    EXPECT_EQ(s.layout, c.layout) << c.file;
    EXPECT_EQ(s.projection, c.projection) << c.file;
    const TitleFacts f = TitleFacts::from_plex(m, NamingOptions{});
    // Expectations come from the table's layout through the same helpers, so this checks that the
    // facts agree with plex_stereo, not what the helpers answer.
    EXPECT_EQ(f.three_d, title::is_three_d(c.layout, c.projection)) << c.file;
    EXPECT_EQ(f.frame_packed, title::is_frame_packed(c.layout)) << c.file;
  }
  // No file: the names are empty and the picture decides alone.
  const auto no_file = title_from(R"({"Media":[{"width":1920,"height":1080,"Part":[{"id":1}]}]})");
  EXPECT_EQ(title::plex_stereo(no_file, NamingOptions{}).layout, Layout::Unknown);
}

}  // namespace
}  // namespace keel::server::platform
