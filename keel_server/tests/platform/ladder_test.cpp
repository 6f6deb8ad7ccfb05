/*
 * These tests fix how the bit rates and picture heights offered to a screen are chosen from the
 * title's height, its own rate and the link speed. The tables kRungs and kSteps hold the possible
 * values, and the fit functions say what link each one needs. rungs picks up to three table rows,
 * one_rung picks a single height with a ceiling and a starting rate, and decide says whether a
 * title needs converting at all and with which of the two forms. Table rates are in kbit/s, while
 * links and sources are in bit/s.
 */
#include "keel/server/platform/ladder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace keel::server::platform::ladder {
namespace {

using R = std::vector<Rung>;

TEST(Ladder, TablesAreBestFirst) {
  // Walking backwards must give ascending values, which means the tables descend; picking the
  // first row that fits relies on that order.
  EXPECT_TRUE(std::is_sorted(kSteps.rbegin(), kSteps.rend()));
  EXPECT_TRUE(std::is_sorted(kRungs.rbegin(), kRungs.rend(), [](const Rung& a, const Rung& b) {
    return a.video_kbps < b.video_kbps;
  }));
}

TEST(Ladder, TableFitNeedsOfEveryRow) {
  // The smallest link for each row, in table order; one bit/s less must fail. They come to about
  // 1.15 times the video rate plus 192 kbit/s: 16000 x 1.15 + 192 = 18,592. The 25000 and 12000
  // rows lie 1 kbit/s lower.
  const std::uint64_t needs[] = {28'941'000, 18'592'000, 13'991'000, 9'392'000, 5'942'000,
                                 4'217'000,  3'067'000,  2'262'000,  1'572'000};
  for (std::size_t i = 0; i < kRungs.size(); ++i) {
    EXPECT_TRUE(table_fits(kRungs[i].video_kbps, needs[i])) << kRungs[i].video_kbps;
    EXPECT_FALSE(table_fits(kRungs[i].video_kbps, needs[i] - 1)) << kRungs[i].video_kbps;
  }
}

TEST(Ladder, StepFitAndBestStep) {
  // Steps carry the same 192 kbit/s but no margin: 10000 + 192 = 10,192.
  EXPECT_TRUE(step_fits(10000, 10'192'000));
  EXPECT_FALSE(step_fits(10000, 10'191'999));
  // A link speed that is not a number fits nothing, and best_step then falls back to the lowest
  // step, as it does for a link of 0.
  EXPECT_FALSE(step_fits(1200, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(best_step(10'384'000, 16000), 10000u);
  EXPECT_EQ(best_step(1e12, 16000), 16000u);
  // The second argument is a ceiling, so 15999 already rules out the 16000 step however fast the
  // link is.
  EXPECT_EQ(best_step(1e12, 15999), 12000u);
  EXPECT_EQ(best_step(0, 25000), 1200u);
  EXPECT_EQ(best_step(std::numeric_limits<double>::quiet_NaN(), 25000), 1200u);
}

TEST(Ladder, Rungs) {
  struct Case {
    const char* name;
    std::uint32_t max_height;
    std::uint64_t source, link;
    R expected;
  };
  // The top is the best row that fits the link, the bottom the best that fits a third of it, and
  // the middle the best row above the bottom and no higher than halfway. For 15 Mbit/s at 1080
  // lines, 12000 fits, a third is 5 Mbit/s and allows 3500, and halfway is 7750, which gives 5000.
  // Rungs that coincide are listed once.
  const Case cases[] = {
      // Every row is a candidate; nothing lies above 16000 and at most 20500.
      {"FastLink4K", 2160, 30'000'000, 60'000'000, R{{2160, 25000}, {2160, 16000}}},
      {"ThreeRungs1080", 1080, 20'000'000, 15'000'000,
       R{{1080, 12000}, {1080, 5000}, {1080, 3500}}},
      {"TooSlowForAnyRow", 2160, 30'000'000, 1'000'000, R{{540, 1200}}},
      // The floor row is the only candidate and the bottom: one rung.
      {"OnlyTheFloor", 2160, 30'000'000, 1'600'000, R{{540, 1200}}},
      // Nothing fits a third of the link: the floor is the bottom though not a candidate.
      {"BottomIsTheFloor", 2160, 30'000'000, 4'000'000, R{{1080, 2500}, {720, 1800}, {540, 1200}}},
      // Low pictures still reach 540 lines.
      {"ShortPictureKeeps540", 360, 30'000'000, 60'000'000, R{{540, 1200}}},
      // The source's own rate caps the rows.
      {"SourceCaps", 2160, 8'000'000, 60'000'000, R{{1080, 5000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rungs(c.max_height, c.source, c.link), c.expected) << c.name;
  }
}

TEST(Ladder, OneRung) {
  struct Case {
    std::uint32_t max_height;
    std::uint64_t source, link;
    OneRung expected;
  };
  // The expected values are height, ceiling and starting rate. The start is the best step for a
  // third of the link, kept within the ceiling: 12 Mbit/s gives 4, and 3500 + 192 fits that.
  // Height 2160 needs a link that carries a 2160 row, so 18.6 Mbit/s keeps it and 12 does not, but
  // a link of 0 still leaves 1080.
  const Case cases[] = {
      {2160, 30'000'000, 60'000'000, {2160, 25000, 16000}},
      {2160, 30'000'000, 12'000'000, {1080, 12000, 3500}},
      {2160, 30'000'000, 18'600'000, {2160, 25000, 5000}},
      {720, 30'000'000, 60'000'000, {720, 5000, 5000}},
      {480, 30'000'000, 60'000'000, {540, 2500, 2500}},
      {1080, 1'000'000, 60'000'000, {1080, 1200, 1200}},  // no step below the source
      {1080, 30'000'000, 0, {1080, 12000, 1200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_rung(c.max_height, c.source, c.link), c.expected)
        << c.max_height << " " << c.source << " " << c.link;
  }
}

// The plain title that other tests start from: it has a file, video and no HDR, so a test can
// change one fact and know that the outcome comes from it.
TitleFacts sdr_title(std::uint64_t rate, std::uint32_t width = 1920, std::uint32_t height = 1080) {
  TitleFacts f;
  f.bit_rate_bps = rate;
  VideoFacts v;
  v.codec = "h264";
  v.width = width;
  v.height = height;
  f.video = v;
  f.has_file = true;
  return f;
}

TEST(Ladder, DecideRefusals) {
  struct Case {
    const char* name;
    TitleFacts facts;
  };
  TitleFacts three_d = sdr_title(8'000'000);
  three_d.three_d = true;
  TitleFacts no_video = sdr_title(8'000'000);
  no_video.video.reset();
  TitleFacts hlg = sdr_title(8'000'000);
  hlg.video->hdr = HdrKind::Hlg;
  TitleFacts dv = sdr_title(8'000'000);
  dv.video->hdr = HdrKind::DolbyVision;
  TitleFacts no_rate = sdr_title(8'000'000);
  no_rate.bit_rate_bps.reset();
  // The link of 1 Mbit/s is far too slow for an 8 Mbit/s title, so it gives no reason to refuse;
  // each refusal comes from the one changed fact.
  const Case cases[] = {{"ThreeD", three_d},
                        {"NoVideo", no_video},
                        {"Hlg", hlg},
                        {"DolbyVisionWithoutBase", dv},
                        {"UnknownRate", no_rate}};
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.facts, false, 1'000'000, 2160, false), std::nullopt) << c.name;
  }
}

TEST(Ladder, DecideThresholdsAndHeights) {
  // 1.2 x 8,000,000 = 9,600,000.
  EXPECT_EQ(decide(sdr_title(8'000'000), false, 9'700'000, 2160, false), std::nullopt);
  // A link exactly at the threshold counts as fast enough.
  EXPECT_EQ(decide(sdr_title(8'000'000), false, 9'600'000, 2160, false), std::nullopt);
  const auto fitted = decide(sdr_title(8'000'000), false, 9'500'000, 2160, false);
  ASSERT_TRUE(fitted);
  // The 8000 row would fit 9.5 Mbit/s but is ruled out by the source's own 8 Mbit/s, so 5000
  // leads. A third of the link allows 2500, and 3500 lies below the halfway mark of 3750.
  EXPECT_EQ(fitted->rungs, (R{{1080, 5000}, {1080, 3500}, {1080, 2500}}));
  EXPECT_EQ(fitted->first_kbps, 0u);
  EXPECT_FALSE(fitted->hdr);

  // The fixed threshold of 48 Mbit/s, whatever the title's rate.
  EXPECT_TRUE(decide(sdr_title(100'000'000), true, 47'999'999, 2160, false));
  EXPECT_EQ(decide(sdr_title(100'000'000), true, 48'000'000, 2160, false), std::nullopt);
  // With the second argument true, even a 1 Mbit/s title is converted on a 20 Mbit/s link, because
  // the title's rate plays no part in the threshold.
  EXPECT_TRUE(decide(sdr_title(1'000'000), true, 20'000'000, 2160, false));

  // Portrait 1080 x 1920: the height limit is min(max height, 1920).
  const auto portrait = decide(sdr_title(30'000'000, 1080, 1920), false, 12'000'000, 2160, false);
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->rungs, (R{{1080, 8000}, {1080, 5000}, {1080, 2500}}));
  const auto tall = decide(sdr_title(30'000'000, 3840, 2160), false, 30'000'000, 2160, true);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->rungs, (R{{2160, 25000}}));
  // With the last argument true there is one rung and a starting rate: a third of 30 Mbit/s is 10,
  // which is short of the 10,192 kbit/s that step 10000 needs, so 8000 is chosen.
  EXPECT_EQ(tall->first_kbps, 8000u);
  const auto capped = decide(sdr_title(30'000'000, 3840, 2160), false, 30'000'000, 1080, false);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->rungs.front(), (Rung{1080, 12000}));

  TitleFacts hdr10 = sdr_title(30'000'000);
  hdr10.video->hdr = HdrKind::Hdr10;
  EXPECT_TRUE(decide(hdr10, false, 1'000'000, 2160, false)->hdr);
  TitleFacts dv = sdr_title(30'000'000);
  dv.video->hdr = HdrKind::DolbyVision;
  dv.dv_hdr10_base = true;
  // The HDR10 base makes the difference here: the same kind of title without it is refused above.
  EXPECT_TRUE(decide(dv, false, 1'000'000, 2160, false)->hdr);

  // A rate so large that 1.2 x it leaves 64 bits saturates instead of wrapping.
  EXPECT_TRUE(decide(sdr_title(std::numeric_limits<std::uint64_t>::max()), false,
                     std::numeric_limits<std::uint64_t>::max() - 1, 2160, false));
}

TEST(Ladder, Encode) {
  // The rate comes before the height in the text, the reverse of the order in Rung, and the list
  // order is kept.
  EXPECT_EQ(encode({{2160, 16000}, {1080, 5000}}), "16000x2160_5000x1080");
  EXPECT_EQ(encode({{1080, 8000}, {540, 1200}}), "8000x1080_1200x540");
  EXPECT_EQ(encode({{540, 1200}}), "1200x540");
  EXPECT_EQ(encode({}), "");
}

}  // namespace
}  // namespace keel::server::platform::ladder
