/*
 * Checks the enhancement planner through its public functions: whether a title is enhanced, played
 * directly or refused on a given screen, and what recipe, label and reason come out. Small
 * builders return a fresh baseline title, screen and level by value, and most tests are tables
 * whose rows change that baseline and compare the result. The planner tests go from the order of
 * decisions, through formats, sizes, rates and costs, to complete recipes and user-facing texts.
 * The last group hands finished outcomes to fit_connection, which may rewrite them in place for a
 * slower link. Row names are streamed into the assertions, so a failure names its row.
 */
#include "keel/server/enhancer/planner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace keel::server::enhancer {
namespace {

using platform::DeviceClass;
using platform::DeviceProfile;
using platform::HdrKind;
using platform::TitleFacts;
using platform::TitleSource;
using platform::VideoFacts;
using K = Why::Kind;

/// A flat 8-bit H.264 1080p title at 23.976 frames per second.
TitleFacts flat_title() {
  TitleFacts f;
  f.has_file = true;
  // The connection tests depend on this rate: 1.2 x 8 Mbit/s is 9.6 Mbit/s, so a link of 9.5 is
  // too slow for direct play and one of 20 is enough.
  f.bit_rate_bps = 8'000'000;
  VideoFacts v;
  v.codec = "h264";
  v.profile = "high";
  v.chroma = "4:2:0";
  v.width = 1920;
  v.height = 1080;
  v.fps = 23.976;
  v.bit_depth = 8;
  // With the colour known, the ColourUnknown refusal stays out of the way unless a row clears this
  // flag.
  v.colour_known = true;
  f.video = v;
  return f;
}

// Built from the flat title so that only the 3D flags differ; codec, size and rate stay
// acceptable, and a different outcome comes from the flags alone.
TitleFacts sbs_title() {
  TitleFacts f = flat_title();
  f.three_d = true;
  f.frame_packed = true;
  return f;
}

// Everything not set here keeps its default. The tests rely on those defaults meaning no HDR,
// enhancement switched on, and no wish to interpolate flat titles.
DeviceProfile screen(DeviceClass c) {
  DeviceProfile p;
  p.id = "screen-1";
  p.name = "Den";
  p.device_class = c;
  return p;
}

// A shader level on a computer whose measured costs keep up with a 4K picture at 24 fps.
EnhanceLevel shader(bool tv, bool hdr, bool upscale, bool neural, bool interpolate) {
  // The five flags follow the parameter order; two neighbouring flags swapped would still compile
  // and quietly test another computer.
  EnhanceLevel l = EnhanceLevel::shader_path({tv, hdr, upscale, neural, interpolate});
  // Without measured costs the planner assumes 12 ms a megapixel, about 99.5 ms for a 4K frame,
  // and the upscaling tests would get Direct(FullSize). At 2 ms a megapixel the same 8.29
  // megapixels take about 16.6 ms, well within a 24 fps frame.
  l.costs = {1.0, 2.0};
  return l;
}
// With every ability on, a refusal in a test that uses this level comes from the title or the
// screen, not from a missing ability.
const EnhanceLevel kShaderAll = shader(true, true, true, true, true);

/// The outcome's kind and reason in one text: "Enhanced", "Direct(FullSize)", ...
std::string kind_of(const PlanOutcome& o) {
  // A recipe is reduced to one word because its debug text lists its fields, which would tie the
  // decision tables to details that other tests compare.
  if (o.plan.recipe()) return "Enhanced";
  return o.plan.debug();
}

// One row: the edit changes the baseline in place, and the expected text is what kind_of must
// return.
struct Case {
  const char* name;
  // The last argument is the name of the screen the GPU is already working for; empty means that
  // it is free.
  std::function<void(TitleFacts&, DeviceProfile&, EnhanceLevel&, std::optional<std::string>&)> edit;
  const char* expected;
};

// Many rows set two obstacles at once, and the expected text shows which one is reported. Moving a
// check in the planner therefore shows up here even when each check still works by itself.
TEST(Planner, DecisionOrder) {
  using T = TitleFacts;
  using D = DeviceProfile;
  using L = EnhanceLevel;
  using B = std::optional<std::string>;
  const Case cases[] = {
      {"NoFileFirst",
       [](T& t, D&, L&, B&) {
         // This title is both 3D on a TV and without a file; the missing file has to win.
         t = sbs_title();
         t.has_file = false;
       },
       "NoFile"},
      {"ThreeDOnTv", [](T& t, D&, L&, B&) { t = sbs_title(); }, "NotOnThisScreen"},
      {"ThreeDOnOtherScreen",
       [](T& t, D& d, L&, B&) {
         // Being something other than a TV is not enough for a 3D title; it needs the Immersive
         // class.
         t = sbs_title();
         d.device_class = DeviceClass::Handheld;
       },
       "NotOnThisScreen"},
      {"ThreeDOnHeadsetGoesOn",
       [](T& t, D& d, L&, B&) {
         t = sbs_title();
         d.device_class = DeviceClass::Immersive;
       },
       "Enhanced"},
      {"UnknownPicture", [](T& t, D&, L&, B&) { t.video.reset(); }, "Direct(UnknownPicture)"},
      {"RefusedFormatBeforeNoRtx",
       [](T& t, D&, L& l, B&) {
         // The codec is refused and the computer cannot enhance at all; the format is the reason
         // given.
         t.video->codec = "vp9";
         l = EnhanceLevel::off();
       },
       "Direct(Format)"},
      {"NoRtxEvenWhenTurnedOff",
       [](T&, D& d, L& l, B&) {
         // The computer's inability is reported before the viewer's own switch, since turning that
         // switch back on would change nothing.
         l = EnhanceLevel::off();
         d.prefs.off = true;
       },
       "Direct(NoRtx)"},
      {"TurnedOffBeforeGpuBusy",
       [](T&, D& d, L&, B& b) {
         // With the switch off, it does not matter that the GPU is working for another screen, so
         // the busy message must not appear.
         d.prefs.off = true;
         b = "Bedroom";
       },
       "Direct(TurnedOff)"},
      {"GpuBusyBeforeHeadsetOnly",
       [](T&, D&, L& l, B& b) {
         // This level cannot serve the TV even when idle, yet the busy GPU is reported first.
         l = shader(false, true, true, true, true);
         b = "Bedroom";
       },
       "Direct(GpuBusy(\"Bedroom\"))"},
      {"HeadsetOnlyForFlatTitles",
       [](T&, D& d, L& l, B&) {
         // The tv flag covers flat titles on a headset as well: without it they are refused there,
         // while the 3D title further down is accepted on the same kind of screen.
         l = shader(false, true, true, true, true);
         d.device_class = DeviceClass::Immersive;
       },
       "Direct(HeadsetOnly)"},
      {"HeadsetOnlyOnTv", [](T&, D&, L& l, B&) { l = shader(false, true, true, true, true); },
       "Direct(HeadsetOnly)"},
      {"ShaderWithoutTvServesThreeDOnHeadset",
       [](T& t, D& d, L& l, B&) {
         // The counterpart of the HeadsetOnly rows: a 3D title on a headset does not need the tv
         // flag.
         t = sbs_title();
         d.device_class = DeviceClass::Immersive;
         l = shader(false, false, true, false, false);
       },
       "Enhanced"},
      {"HdrOnly", [](T&, D&, L& l, B&) { l = shader(true, true, false, false, true); },
       "Direct(HdrOnly)"},
      {"HdrOnlyScreenWithHdrIsEnhanced",
       [](T&, D& d, L& l, B&) {
         // HDR is all this level can add, so the outcome depends on the screen: with hdr10 there
         // is something to do, without it the title plays directly.
         l = shader(true, true, false, false, false);
         d.hdr10 = true;
       },
       "Enhanced"},
      {"HdrWishOffGivesHdrOnly",
       [](T&, D& d, L& l, B&) {
         // A capable screen whose viewer declined HDR is treated like one without HDR.
         l = shader(true, true, false, false, false);
         d.hdr10 = true;
         d.prefs.rtx_hdr = false;
       },
       "Direct(HdrOnly)"},
  };
  // Each row gets new objects, so no edit reaches the next row. Unedited, this baseline of a flat
  // title, a TV, the RTX level and a free GPU is enhanced.
  for (const auto& c : cases) {
    TitleFacts t = flat_title();
    DeviceProfile d = screen(DeviceClass::Tv);
    EnhanceLevel l = EnhanceLevel::rtx();
    std::optional<std::string> busy;
    c.edit(t, d, l, busy);
    EXPECT_EQ(kind_of(plan(t, d, core::EnhanceSettings{}, l, busy, 0)), c.expected) << c.name;
  }
}

// Calls the format check directly, without a screen or level, so the two permissions that plan()
// works out from them can be set by hand.
TEST(Planner, TakesFormats) {
  struct FormatCase {
    const char* name;
    std::function<void(VideoFacts&)> edit;
    // broadcast admits MPEG-2, interlaced video and 10-bit H.264; av1 admits AV1. Refusal rows
    // often turn on permissions that do not help, to show that they do not lift the refusal.
    bool broadcast, av1;
    // Empty means that the format is accepted.
    std::optional<K> refusal;
  };
  const FormatCase cases[] = {
      {"H264", [](VideoFacts&) {}, false, false, std::nullopt},
      {"AlreadyHdr", [](VideoFacts& v) { v.hdr = HdrKind::Hdr10; }, true, true, K::AlreadyHdr},
      {"HlgIsHdr", [](VideoFacts& v) { v.hdr = HdrKind::Hlg; }, true, true, K::AlreadyHdr},
      {"Vp9", [](VideoFacts& v) { v.codec = "vp9"; }, true, true, K::Format},
      {"Mpeg2NeedsBroadcast", [](VideoFacts& v) { v.codec = "mpeg2video"; }, false, true,
       K::Format},
      {"Mpeg2Broadcast", [](VideoFacts& v) { v.codec = "mpeg2video"; }, true, false, std::nullopt},
      {"Av1NeedsFlag", [](VideoFacts& v) { v.codec = "av1"; }, true, false, K::Format},
      {"Av1",
       [](VideoFacts& v) {
         // The profile has to be replaced as well: the baseline says "high", which is right for
         // H.264 but is a refused profile for AV1, as the next row shows.
         v.codec = "av1";
         v.profile = "main";
       },
       false, true, std::nullopt},
      {"Av1High",
       [](VideoFacts& v) {
         v.codec = "av1";
         v.profile = "high";
       },
       false, true, K::Format},
      {"Av1Professional",
       [](VideoFacts& v) {
         v.codec = "av1";
         v.profile = "professional";
       },
       false, true, K::Format},
      {"Interlaced", [](VideoFacts& v) { v.interlaced = true; }, false, false, K::Interlaced},
      {"InterlacedBroadcast", [](VideoFacts& v) { v.interlaced = true; }, true, false,
       std::nullopt},
      {"H264High10",
       [](VideoFacts& v) {
         // Ten-bit H.264 passes only with the broadcast permission; the next row repeats the same
         // picture with it.
         v.profile = "high 10";
         v.bit_depth = 10;
       },
       false, false, K::Format},
      {"H264High10Broadcast",
       [](VideoFacts& v) {
         v.profile = "high 10";
         v.bit_depth = 10;
       },
       true, false, std::nullopt},
      {"H264TenBitsWithoutProfile",
       [](VideoFacts& v) {
         // With no profile to go by, the bit depth alone has to cause the refusal.
         v.profile.reset();
         v.bit_depth = 10;
       },
       false, false, K::Format},
      {"H264High422Broadcast", [](VideoFacts& v) { v.profile = "high 4:2:2"; }, true, false,
       K::Format},
      {"H264Twelve", [](VideoFacts& v) { v.profile = "high 12"; }, true, false, K::Format},
      {"HevcMain10",
       [](VideoFacts& v) {
         // Ten bits are fine for HEVC without any permission, unlike H.264.
         v.codec = "hevc";
         v.profile = "main 10";
         v.bit_depth = 10;
       },
       false, false, std::nullopt},
      {"HevcRext",
       [](VideoFacts& v) {
         // The same HEVC profile can be reported under a short or a long name; this row and the
         // next make sure that both are refused.
         v.codec = "hevc";
         v.profile = "rext";
       },
       false, false, K::Format},
      {"HevcRangeExtension",
       [](VideoFacts& v) {
         v.codec = "hevc";
         v.profile = "format range extension";
       },
       false, false, K::Format},
      {"HevcTwelveBits",
       [](VideoFacts& v) {
         // The profile looks acceptable, so the refusal has to come from the depth of 12 bits.
         v.codec = "hevc";
         v.profile = "main";
         v.bit_depth = 12;
       },
       true, true, K::Format},
      {"Mpeg2FourTwoTwo",
       [](VideoFacts& v) {
         // The chroma field still says 4:2:0 here, so the profile name alone must be enough to
         // refuse it. Chroma422 below is the reverse, with a good profile and bad chroma.
         v.codec = "mpeg2video";
         v.profile = "4:2:2";
       },
       true, false, K::Format},
      {"Chroma422", [](VideoFacts& v) { v.chroma = "4:2:2"; }, true, true, K::Format},
      {"EightBitsWithoutColour", [](VideoFacts& v) { v.colour_known = false; }, false, false,
       std::nullopt},
      {"UnknownDepth1080WithoutColour",
       [](VideoFacts& v) {
         // Missing colour facts matter only where HDR is plausible. Eight bits rule it out in the
         // row above; here the depth is unknown too, but a 1080p picture is still accepted.
         v.colour_known = false;
         v.bit_depth.reset();
       },
       false, false, std::nullopt},
      {"UnknownDepth3840x1600WithoutColour",
       [](VideoFacts& v) {
         // A wide film in 4K has far fewer than 2160 lines, so a test for full 4K height would
         // miss it. At 3840x1600 the doubt already counts.
         v.colour_known = false;
         v.bit_depth.reset();
         v.width = 3840;
         v.height = 1600;
       },
       false, false, K::ColourUnknown},
      {"UnknownDepth2844x1599WithoutColour",
       [](VideoFacts& v) {
         // Just under the limit in both directions: 1599 lines, and a width of 2844 that
         // corresponds to 1599.75 lines at 16:9.
         v.colour_known = false;
         v.bit_depth.reset();
         v.width = 2844;
         v.height = 1599;
       },
       false, false, std::nullopt},
      {"TenBitHevcWithoutColour",
       [](VideoFacts& v) {
         // A known depth of 10 bits leaves HDR possible, so the missing colour facts lead to a
         // refusal even though the codec and profile are accepted.
         v.codec = "hevc";
         v.profile = "main 10";
         v.colour_known = false;
         v.bit_depth = 10;
         v.width = 3840;
         v.height = 2160;
       },
       false, false, K::ColourUnknown},
      {"HugeWidthDoesNotWrap",
       [](VideoFacts& v) {
         // Any multiplication of this width overflows 32 bits. The picture has only 10 lines, so
         // the refusal also shows that width counts, not height alone.
         v.colour_known = false;
         v.bit_depth.reset();
         v.width = std::numeric_limits<std::uint32_t>::max();
         v.height = 10;
       },
       false, false, K::ColourUnknown},
  };
  for (const auto& c : cases) {
    // A copy of the baseline video, so the edits stay within one row.
    VideoFacts v = *flat_title().video;
    c.edit(v);
    const auto r = takes(v, c.broadcast, c.av1);
    if (c.refusal) {
      // An ASSERT, because error() may be read only when the result holds no value. A failure here
      // ends the whole test, and the remaining rows do not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.refusal) << c.name;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not
      // touched on an accepted format.
      EXPECT_TRUE(r) << c.name << " " << r.error().debug();
    }
  }
}

// Shows how plan() grants the broadcast permission: the RTX level on a TV has it for 10-bit H.264,
// while the shader level and a headset do not.
TEST(Planner, TenBitH264DependsOnLevelAndScreen) {
  TitleFacts t = flat_title();
  t.video->profile = "high 10";
  t.video->bit_depth = 10;
  const core::EnhanceSettings s;
  EXPECT_EQ(kind_of(plan(t, screen(DeviceClass::Tv), s, kShaderAll, {}, 0)), "Direct(Format)");
  EXPECT_EQ(kind_of(plan(t, screen(DeviceClass::Tv), s, EnhanceLevel::rtx(), {}, 0)), "Enhanced");
  EXPECT_EQ(kind_of(plan(t, screen(DeviceClass::Immersive), s, EnhanceLevel::rtx(), {}, 0)),
            "Direct(Format)");
  // On a headset only MPEG-2 is taken as broadcast.
  TitleFacts mpeg2 = flat_title();
  mpeg2.video->codec = "mpeg2video";
  mpeg2.video->profile = "main";
  // Interlacing would be refused without the broadcast permission, so being enhanced on the
  // headset proves that MPEG-2 receives it there.
  mpeg2.video->interlaced = true;
  EXPECT_EQ(kind_of(plan(mpeg2, screen(DeviceClass::Immersive), s, EnhanceLevel::rtx(), {}, 0)),
            "Enhanced");
  EXPECT_EQ(kind_of(plan(mpeg2, screen(DeviceClass::Tv), s, kShaderAll, {}, 0)), "Direct(Format)");
}

// Each limit is tested at its last accepted value and one pixel beyond, so changing a comparison
// from inclusive to exclusive breaks a row.
TEST(Planner, ShaderUpscaleLimits) {
  struct SizeCase {
    const char* name;
    DeviceClass device;
    bool browser;
    std::uint32_t width, height;
    bool upscaled;
  };
  // The height limit depends on the screen: 1728 lines for a TV, a browser or a headset, and 1152
  // for the plain handheld. The width limit of 3072 is tried on a TV at 1000 lines, where height
  // cannot interfere.
  const SizeCase cases[] = {
      {"Width3072", DeviceClass::Tv, false, 3072, 1000, true},
      {"Width3073", DeviceClass::Tv, false, 3073, 1000, false},
      {"TvHeight1728", DeviceClass::Tv, false, 1920, 1728, true},
      {"TvHeight1729", DeviceClass::Tv, false, 1920, 1729, false},
      {"OtherHeight1152", DeviceClass::Handheld, false, 1280, 1152, true},
      {"OtherHeight1153", DeviceClass::Handheld, false, 1280, 1153, false},
      {"BrowserHeight1728", DeviceClass::Handheld, true, 1920, 1728, true},
      {"HeadsetHeight1728", DeviceClass::Immersive, false, 1920, 1728, true},
  };
  for (const auto& c : cases) {
    TitleFacts t = flat_title();
    t.video->width = c.width;
    t.video->height = c.height;
    DeviceProfile d = screen(c.device);
    // The browser flag lifts the handheld's height limit from 1152 to the 1728 that a TV has.
    d.prefs.browser = c.browser;
    // Without interpolation in use a picture too large to upscale plays as it is.
    const PlanOutcome o =
        plan(t, d, core::EnhanceSettings{}, shader(true, true, true, false, false), {}, 0);
    EXPECT_EQ(kind_of(o), c.upscaled ? "Enhanced" : "Direct(FullSize)") << c.name;
    if (c.upscaled) {
      EXPECT_TRUE(o.plan.recipe()->upscale) << c.name;
    }
  }
  // With interpolation in use the stream is still made, without upscaling.
  TitleFacts big = flat_title();
  big.video->width = 3840;
  big.video->height = 2160;
  DeviceProfile d = screen(DeviceClass::Handheld);
  // A flat title is interpolated only on request, and without this wish nothing would be left to
  // do for a 4K source.
  d.prefs.interpolate_2d = true;
  const PlanOutcome o = plan(big, d, core::EnhanceSettings{}, kShaderAll, {}, 0);
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  EXPECT_FALSE(o.plan.recipe()->upscale);
  EXPECT_TRUE(o.plan.recipe()->interpolate);
  // The stream keeps the source's 2160 lines, and the label therefore names one size without an
  // arrow.
  EXPECT_EQ(o.plan.recipe()->max_height, 2160u);
  EXPECT_EQ(o.label, "4K");
}

TEST(Planner, InterpolationAndFieldRateLimits) {
  struct RateCase {
    const char* name;
    double fps;
    bool interpolate;
  };
  // The upper limit of 30.5 fps is included, while a rate of exactly 1 is already too low to
  // count.
  for (const RateCase& c : {RateCase{"At30.5", 30.5, true}, RateCase{"At30.51", 30.51, false},
                            RateCase{"At1", 1.0, false}, RateCase{"At24", 24.0, true}}) {
    TitleFacts t = flat_title();
    t.video->fps = c.fps;
    DeviceProfile d = screen(DeviceClass::Handheld);
    d.prefs.interpolate_2d = true;
    const PlanOutcome o = plan(t, d, core::EnhanceSettings{}, EnhanceLevel::rtx(), {}, 0);
    EXPECT_EQ(o.plan.recipe()->interpolate, c.interpolate) << c.name;
  }
  // These rows reuse the same struct, but its interpolate member now holds the expected
  // field_rate. The limit is 31 here, slightly above the one for interpolation.
  for (const RateCase& c : {RateCase{"Field31", 31.0, true}, RateCase{"Field31.01", 31.01, false},
                            RateCase{"Field1", 1.0, false}}) {
    TitleFacts t = flat_title();
    t.video->codec = "mpeg2video";
    t.video->profile = "main";
    t.video->interlaced = true;
    t.video->fps = c.fps;
    const PlanOutcome o =
        plan(t, screen(DeviceClass::Tv), core::EnhanceSettings{}, EnhanceLevel::rtx(), {}, 0);
    EXPECT_EQ(o.plan.recipe()->field_rate, c.interpolate) << c.name;
  }
  // TVs never interpolate flat titles; 3D titles follow the interpolate wish.
  DeviceProfile tv = screen(DeviceClass::Tv);
  // The wish is set on purpose, to show that a TV ignores it for a flat title.
  tv.prefs.interpolate_2d = true;
  EXPECT_FALSE(plan(flat_title(), tv, {}, EnhanceLevel::rtx(), {}, 0).plan.recipe()->interpolate);
  DeviceProfile headset = screen(DeviceClass::Immersive);
  EXPECT_TRUE(
      plan(sbs_title(), headset, {}, EnhanceLevel::rtx(), {}, 0).plan.recipe()->interpolate);
  // For 3D titles this is the wish that counts, not interpolate_2d, and the lines above show that
  // it is on by default.
  headset.prefs.interpolate = false;
  EXPECT_FALSE(
      plan(sbs_title(), headset, {}, EnhanceLevel::rtx(), {}, 0).plan.recipe()->interpolate);
}

// The factor is in tenths: 25 means 2.5 times the frame rate and 20 means double. In these rows 25
// appears only where 2.5 times the rate divides the refresh rate evenly.
TEST(Planner, InterpolationTenths) {
  struct TenthsCase {
    bool known;
    double fps, hz;
    std::uint8_t tenths;
  };
  // 24 fps x 2.5 is 60, which fits 120 Hz twice, so 25; in 72 Hz it fits 1.2 times, so 20. 23.976
  // at 60 Hz shows that a small deviation is tolerated. The first row would give 25 if its flag
  // were true, and zero or NaN also falls back to 20.
  const TenthsCase cases[] = {
      {false, 24.0, 60.0, 20}, {true, 23.976, 60.0, 25},
      {true, 30.0, 60.0, 20},  {true, 24.0, 120.0, 25},
      {true, 25.0, 50.0, 20},  {true, 0.0, 60.0, 20},
      {true, 24.0, 0.0, 20},   {true, 24.0, 72.0, 20},
      {true, 30.0, 75.0, 25},  {true, std::numeric_limits<double>::quiet_NaN(), 60.0, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpolation_tenths(c.known, c.fps, c.hz), c.tenths) << c.fps << "@" << c.hz;
  }
}

TEST(Planner, RtxOnAnHdrTvScreen) {
  DeviceProfile d = screen(DeviceClass::Tv);
  // The screen can do everything, so the choice between Dolby Vision and AV1 is left to the wishes
  // changed below.
  d.hdr10 = d.dolby_vision = d.av1 = d.av1_hdr10 = true;
  d.prefs.passthrough = 5;
  d.prefs.lossless_audio = true;
  const PlanOutcome o = plan(flat_title(), d, core::EnhanceSettings{}, EnhanceLevel::rtx(), {}, 1);
  // The expected recipe is written out in full and compared whole, so a field that changes
  // unexpectedly fails the test even if the query does not show it.
  Recipe r;
  r.tv = true;
  r.quality = 4;
  r.upscale = true;
  r.hdr = true;
  r.dolby_vision = true;
  r.deepen_blacks = true;
  r.max_height = 2160;
  r.audio = 1;
  r.lossless_audio = true;
  r.audio_passthrough = 5;
  // The values are, in order, saturation, contrast, brightness, peak, hue, gamut and strength;
  // brightness appears as mid in the query.
  r.look = core::PictureLook{100, 100, 50, 1000, 0, 100, 100};
  r.hdr_network_first = true;
  // Dolby Vision wished on a Dolby Vision screen: no AV1.
  r.av1 = false;
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  EXPECT_EQ(*o.plan.recipe(), r) << o.plan.recipe()->debug();
  EXPECT_EQ(o.label, "1080p → 4K");
  // The exact text matters, including the order of the keys. Contrast, mid, peak, gamut, strength
  // and hn appear here with hdr=1 and are absent from the queries with hdr=0.
  EXPECT_EQ(o.plan.recipe()->query(),
            "tv=1&q=4&hdr=1&dv=1&blacks=1&maxh=2160&audio=1&snd=flac&pass=5&sat=100&con=100"
            "&mid=50&peak=1000&hue=0&gamut=100&str=100&hn=1");
  EXPECT_EQ(reason(o, TitleSource::Folders), std::nullopt);

  // Without the Dolby Vision wish the AV1 screen gets AV1 with HDR.
  d.prefs.dolby_vision = false;
  const PlanOutcome av1 =
      plan(flat_title(), d, core::EnhanceSettings{}, EnhanceLevel::rtx(), {}, 1);
  EXPECT_TRUE(av1.plan.recipe()->av1);
  EXPECT_FALSE(av1.plan.recipe()->dolby_vision);
  // Plain AV1 support is not enough for this HDR stream; the screen must also take AV1 with HDR10.
  d.av1_hdr10 = false;
  EXPECT_FALSE(plan(flat_title(), d, {}, EnhanceLevel::rtx(), {}, 1).plan.recipe()->av1);
  // A browser gets no Dolby Vision.
  d.prefs.dolby_vision = true;
  // The screen and the wish both still allow Dolby Vision, so the browser flag alone removes it.
  d.prefs.browser = true;
  EXPECT_FALSE(plan(flat_title(), d, {}, EnhanceLevel::rtx(), {}, 1).plan.recipe()->dolby_vision);
}

TEST(Planner, ShaderOnAHeadsetWithAStereoPair) {
  DeviceProfile d = screen(DeviceClass::Immersive);
  d.prefs.two_views = true;
  // The refresh rate is in thousandths of a hertz: 60000 is 60 Hz, and against 23.976 fps that
  // gives the 25 tenths expected below.
  d.prefs.display_mhz = 60000;
  // The expected recipe has no passthrough, so this wish has to be dropped on a headset.
  d.prefs.passthrough = 5;
  d.prefs.aac_audio = true;
  d.prefs.hue = 45;
  d.prefs.peak = 200;
  const PlanOutcome o = plan(sbs_title(), d, core::EnhanceSettings{}, kShaderAll, {}, 0);
  Recipe r;
  r.tv = false;
  r.quality = 4;
  r.shader = true;
  r.upscale = true;
  r.neural = true;
  r.deepen_blacks = true;
  r.max_height = 4096;
  // Both wishes are out of range and come back clamped: the peak of 200 is raised to 400 and the
  // hue of 45 is lowered to 30.
  r.look = core::PictureLook{100, 100, 50, 400, 30, 100, 100};
  r.interpolate = true;
  r.interpolate_tenths = 25;
  r.two_views = true;
  r.hdr_network_first = true;
  ASSERT_TRUE(o.plan.recipe()) << o.plan.debug();
  EXPECT_EQ(*o.plan.recipe(), r) << o.plan.recipe()->debug();
  EXPECT_EQ(o.label, "1080p → 4K · AI upscale");
  // hdr_network_first is set in the recipe, yet no hn key appears because HDR is off. Unlike the
  // RTX query, this one carries up=1 for its upscaling.
  EXPECT_EQ(o.plan.recipe()->query(),
            "tv=0&q=4&hdr=0&dv=0&blacks=1&maxh=4096&audio=0&sat=100&hue=30&fi=1&fx=25&mv=1&up=1");
  // A browser on a headset is capped at 2160 lines.
  d.prefs.browser = true;
  EXPECT_EQ(plan(sbs_title(), d, {}, kShaderAll, {}, 0).plan.recipe()->max_height, 2160u);
}

// The worker upscales only where its frame costs keep up with the title's rate; the plan, its
// label and its reason say no more than that.
TEST(Planner, UpscalesOnlyWhereTheMeasuredCostsKeepUp) {
  using Costs = EnhanceLevel::Costs;
  struct Case {
    const char* name;
    // Milliseconds: the second value is the cost of encoding one output megapixel, and the
    // optional third is the upscaler's. The budgets quoted below are 87 percent of the frame time:
    // 41.7 ms becomes 36.3 at 23.976 fps, and 16.7 becomes 14.5 at 60.
    Costs costs;
    std::uint32_t height;
    std::optional<double> fps;
    bool interpolate;
    const char* outcome;
    const char* label;
  };
  // Unmeasured costs give 4K about 99.5 ms and 720p about 11.1 ms, against the budget of 36.3.
  // When upscaling drops out, the title plays directly unless interpolation still gives the stream
  // a purpose.
  const Case cases[] = {
      // The processor encoding a 4K frame in 940 ms: nothing upscaled keeps up at 23.976 fps
      // (36.3 ms a frame), so the title plays as it is.
      {"SlowEncoder", {1.0, 113.4}, 1080, 23.976, false, "Direct(FullSize)", "(none)"},
      {"SlowRest", {30.0, 2.0}, 1080, 23.976, false, "Direct(FullSize)", "(none)"},
      // The processor's bicubic upscaler at 124 ms a 1080p picture: the 1080p title is not
      // upscaled; a 480p picture (a fifth of the pixels) with the rest of its frame keeps up.
      {"SlowUpscaler", {1.0, 2.0, 124.3}, 1080, 23.976, false, "Direct(FullSize)", "(none)"},
      {"SlowUpscalerSmallPicture",
       {1.0, 2.0, 124.3},
       360,
       23.976,
       false,
       "Enhanced",
       "480p → 720p · Shader upscale"},
      {"QuickUpscaler",
       {1.0, 2.0, 20.0},
       1080,
       23.976,
       false,
       "Enhanced",
       "1080p → 4K · Shader upscale"},
      {"Fits", {1.0, 2.0}, 1080, 23.976, false, "Enhanced", "1080p → 4K · Shader upscale"},
      // Unmeasured, the worker takes 12 ms a megapixel: 4K does not fit, 720p does.
      {"UnmeasuredBig", {}, 1080, 23.976, false, "Direct(FullSize)", "(none)"},
      {"UnmeasuredSmall", {}, 360, 23.976, false, "Enhanced", "480p → 720p · Shader upscale"},
      // 60 fps leaves 14.5 ms a frame.
      {"FastRate", {1.0, 2.0}, 1080, 60.0, false, "Direct(FullSize)", "(none)"},
      // No rate known: nothing says it cannot.
      {"NoRate",
       {1.0, 113.4},
       1080,
       std::nullopt,
       false,
       "Enhanced",
       "1080p → 4K · Shader upscale"},
      // Interpolated, the stream is made at the source size, and its label says no more.
      {"InterpolatedSlow", {1.0, 113.4}, 1080, 23.976, true, "Enhanced", "1080p"},
      {"InterpolatedFits",
       {1.0, 2.0},
       1080,
       23.976,
       true,
       "Enhanced",
       "1080p → 1440p · Shader upscale"},
  };
  for (const auto& c : cases) {
    TitleFacts t = flat_title();
    t.video->height = c.height;
    // Keeps the picture at 16:9, as the cost depends on its area: 1080 gives 1920 and 360 gives
    // 640.
    t.video->width = c.height * 16 / 9;
    t.video->fps = c.fps;
    EnhanceLevel l = EnhanceLevel::shader_path({true, false, true, false, c.interpolate});
    l.costs = c.costs;
    // Interpolation of a flat title is for screens that are no TV.
    DeviceProfile d = screen(c.interpolate ? DeviceClass::Handheld : DeviceClass::Tv);
    d.prefs.interpolate_2d = c.interpolate;
    const PlanOutcome o = plan(t, d, core::EnhanceSettings{}, l, {}, 0);
    EXPECT_EQ(kind_of(o), c.outcome) << c.name;
    EXPECT_EQ(o.label.value_or("(none)"), c.label) << c.name;
    if (o.plan.recipe()) {
      // Ties the label to the recipe: the word "upscale" must appear exactly when the recipe
      // upscales, so viewers are not promised more than is done.
      EXPECT_EQ(o.plan.recipe()->upscale,
                std::string_view(c.label).find("upscale") != std::string_view::npos)
          << c.name;
    }
  }
  // The reason says why.
  TitleFacts t = flat_title();
  // This level can add HDR, but the screen used below has none, so slow upscaling leaves nothing
  // to do and FullSize is the reason.
  EnhanceLevel slow = EnhanceLevel::shader_path({true, true, true, false, false});
  slow.costs = {1.0, 113.4};
  const PlanOutcome o = plan(t, screen(DeviceClass::Tv), core::EnhanceSettings{}, slow, {}, 0);
  EXPECT_EQ(kind_of(o), "Direct(FullSize)");
  EXPECT_FALSE(o.label);
  EXPECT_EQ(reason(o, platform::TitleSource::Folders),
            "This title is already as sharp as this computer can make it.");
  // So does it where the upscaler alone is too slow for the title's rate.
  EnhanceLevel slow_upscaler = EnhanceLevel::shader_path({true, true, true, false, false});
  slow_upscaler.costs = {1.0, 2.0, 124.3};
  const PlanOutcome u =
      plan(t, screen(DeviceClass::Tv), core::EnhanceSettings{}, slow_upscaler, {}, 0);
  EXPECT_EQ(kind_of(u), "Direct(FullSize)");
  EXPECT_FALSE(u.label);
  EXPECT_EQ(reason(u, platform::TitleSource::Folders),
            "This title is already as sharp as this computer can make it.");

  // Asks the cost check directly. With no rate there is no deadline; at 23.976 fps the 4K frame
  // needs about 940 ms; a 640x360 output is 0.23 megapixels, about 26 ms, and fits into 36.3.
  EXPECT_TRUE(slow.upscale_keeps_up(std::nullopt, 1920, 1080, 3840, 2160));
  EXPECT_FALSE(slow.upscale_keeps_up(23.976, 1920, 1080, 3840, 2160));
  EXPECT_TRUE(slow.upscale_keeps_up(23.976, 320, 180, 640, 360));
}

TEST(Planner, Labels) {
  struct LabelCase {
    const char* name;
    EnhanceLevel level;
    DeviceClass device;
    std::uint32_t width, height;
    const char* label;
  };
  // Labels name standard sizes rather than exact heights: a source of 360 lines reads as 480p,
  // while its doubled output reads as 720p. A source already at 4K is called cleanup, as there is
  // no larger size to name.
  const LabelCase cases[] = {
      {"RtxCleanup", EnhanceLevel::rtx(), DeviceClass::Tv, 3840, 2160, "4K cleanup"},
      {"RtxUp", EnhanceLevel::rtx(), DeviceClass::Handheld, 1280, 720, "720p → 1440p"},
      {"ShaderTwiceTheSource", shader(true, false, true, false, true), DeviceClass::Tv, 640, 360,
       "480p → 720p · Shader upscale"},
      {"ShaderNeural", shader(true, false, true, true, true), DeviceClass::Tv, 1920, 1080,
       "1080p → 4K · AI upscale"},
      {"NotUpscaled", shader(true, true, false, false, true), DeviceClass::Tv, 1920, 1080, "1080p"},
  };
  for (const auto& c : cases) {
    TitleFacts t = flat_title();
    t.video->width = c.width;
    t.video->height = c.height;
    DeviceProfile d = screen(c.device);
    // Needed by the NotUpscaled row, whose level can only add HDR here; on a screen without HDR it
    // would get no recipe and so fail the assertion.
    d.hdr10 = true;
    const PlanOutcome o = plan(t, d, core::EnhanceSettings{}, c.level, {}, 0);
    ASSERT_TRUE(o.plan.recipe()) << c.name << " " << o.plan.debug();
    EXPECT_EQ(o.label, c.label) << c.name;
  }
}

TEST(Planner, ClientLiftAndHeadsetSound) {
  DeviceProfile d = screen(DeviceClass::Handheld);
  d.hdr10 = true;
  // The shader path adds no HDR here, so the client lifts the picture itself.
  const EnhanceLevel no_hdr = shader(true, false, true, false, false);
  EXPECT_TRUE(plan(flat_title(), d, {}, no_hdr, {}, 0).plan.recipe()->client_lift);
  // The RTX level adds the HDR itself, so a lift on the client as well would be one too many.
  EXPECT_FALSE(plan(flat_title(), d, {}, EnhanceLevel::rtx(), {}, 0).plan.recipe()->client_lift);
  d.prefs.browser = true;
  EXPECT_FALSE(plan(flat_title(), d, {}, no_hdr, {}, 0).plan.recipe()->client_lift);

  DeviceProfile headset = screen(DeviceClass::Immersive);
  headset.prefs.lossless_audio = true;
  headset.prefs.passthrough = 7;
  // Copied into a local value, because the outcome is a temporary that is gone at the end of this
  // statement.
  const Recipe r = *plan(flat_title(), headset, {}, EnhanceLevel::rtx(), {}, 3).plan.recipe();
  EXPECT_FALSE(r.lossless_audio);
  EXPECT_EQ(r.audio_passthrough, 0);
  // The chosen audio track still gets through, although the lossless and passthrough wishes are
  // dropped on a headset.
  EXPECT_EQ(r.audio, 3u);
  EXPECT_TRUE(r.tv);  // a flat title on a headset
  EXPECT_FALSE(r.two_views);
}

TEST(Planner, LookMergesPreferencesOverSettingsAndClamps) {
  core::EnhanceSettings s;
  // Each setting is just or far outside its range, to reach the limits: saturation ends at 200,
  // contrast and strength at 0, brightness at 10, peak at 1400, hue at -30 and gamut at 100.
  s.saturation = 250;
  s.contrast = -5;
  s.brightness = 5;
  s.peak = 5000;
  s.hue = -45;
  s.gamut = 101;
  s.strength = -1;
  DeviceProfile d = screen(DeviceClass::Tv);
  EXPECT_EQ(plan(flat_title(), d, s, EnhanceLevel::rtx(), {}, 0).plan.recipe()->look,
            (core::PictureLook{200, 0, 10, 1400, -30, 100, 0}));
  // The screen's own wishes replace the settings first, and the clamp comes after. Hue therefore
  // turns from -30 to 30 and peak from 1400 to 400, while the fields without a wish keep the
  // results from the settings.
  d.prefs.saturation = 120;
  d.prefs.hue = 45;
  d.prefs.peak = 200;
  EXPECT_EQ(plan(flat_title(), d, s, EnhanceLevel::rtx(), {}, 0).plan.recipe()->look,
            (core::PictureLook{120, 0, 10, 400, 30, 100, 0}));
}

TEST(Planner, WhyTextsAndReasons) {
  // These sentences are shown to viewers, so they are compared in full. Only the busy text has a
  // variable part, the name of the other screen.
  const std::pair<Why, const char*> texts[] = {
      {K::UnknownPicture, "The picture size of this title is not known yet."},
      {K::AlreadyHdr, "This title is already HDR."},
      {K::Format, "Vorelan cannot enhance this video format yet."},
      {K::Interlaced, "Vorelan cannot enhance interlaced video yet."},
      {K::ColourUnknown,
       "This title does not say whether it is HDR, so Vorelan does not enhance it."},
      {K::NoRtx, "This computer cannot enhance video."},
      {K::HeadsetOnly,
       "This computer enhances video for headsets only, so this title plays as it is."},
      {K::HdrOnly,
       "This computer can only add HDR, which this screen does not use, so this title plays as "
       "it is."},
      {K::FullSize, "This title is already as sharp as this computer can make it."},
      {Why::gpu_busy("Living Room TV"), "This computer is enhancing for Living Room TV."},
      {K::TurnedOff, "PC enhancement is off on this screen."},
  };
  for (const auto& [why, text] : texts) {
    EXPECT_EQ(why.text(), text) << why.debug();
    // For a direct plan the text comes from its Why; the title's source makes no difference,
    // unlike for a missing file below.
    const PlanOutcome o{std::nullopt, Plan{Plan::Direct{why}}};
    EXPECT_EQ(reason(o, TitleSource::Plex), text);
  }
  const PlanOutcome elsewhere{std::nullopt, Plan{Plan::NotOnThisScreen{}}};
  EXPECT_EQ(reason(elsewhere, TitleSource::Jellyfin), "3D and VR titles play on a headset.");
  const PlanOutcome no_file{std::nullopt, Plan{Plan::NoFile{}}};
  EXPECT_EQ(reason(no_file, TitleSource::Folders), "This title has no file.");
  EXPECT_EQ(reason(no_file, TitleSource::Plex), "Plex has no file for this title.");
  EXPECT_EQ(reason(no_file, TitleSource::Jellyfin), "Jellyfin has no file for this title.");
}

// The decision tables compare these texts, so a change of format here would break them as well.
TEST(Planner, DebugTexts) {
  EXPECT_EQ(EnhanceLevel::off().debug(), "Off");
  EXPECT_EQ(EnhanceLevel::rtx().debug(), "Rtx");
  EXPECT_EQ(shader(true, false, true, false, true).debug(),
            "Shader { tv: true, hdr: false, upscale: true, neural: false, interpolate: true }");
  EXPECT_EQ(Plan{Plan::NoFile{}}.debug(), "NoFile");
  // Quotes inside a name are escaped, which keeps the end of the name recognisable.
  EXPECT_EQ(Plan{Plan::Direct{Why::gpu_busy("A \"b\"")}}.debug(),
            "Direct(GpuBusy(\"A \\\"b\\\"\"))");
  // Only the beginning is checked, so fields added further on do not break this test.
  EXPECT_TRUE(Plan{Plan::Enhanced{Recipe{}}}.debug().starts_with("Enhanced(Recipe { tv: false"));
}

// A title that would have played directly becomes a stream with several bit rates when the link is
// too slow, and its label changes with it.
TEST(FitConnection, ReplacesPlansThatTheLinkCannotCarry) {
  const TitleFacts t = flat_title();  // 8 Mbit/s
  PlanOutcome direct{std::nullopt, Plan{Plan::Direct{K::FullSize}}};
  // The link's 9.5 Mbit/s is just under the 9.6 that direct play needs. The outcome is changed in
  // place.
  fit_connection(direct, t, 9'500'000, EnhanceLevel::rtx(), 2160, 2, false, false);
  Recipe r;
  r.tv = true;
  // Each rung is height first, then kbit/s. The query writes them the other way round: {1080,
  // 5000} becomes 5000x1080.
  r.ladder = {{1080, 5000}, {1080, 3500}, {1080, 2500}};
  r.client_upscale = 2160;
  r.audio = 2;
  // The height follows the highest rung, not the 2160 lines that the client scales up to.
  r.max_height = 1080;
  r.look = core::PictureLook{100, 100, 50, 1000, 0, 0, 100};
  ASSERT_TRUE(direct.plan.recipe()) << direct.plan.debug();
  EXPECT_EQ(*direct.plan.recipe(), r) << direct.plan.recipe()->debug();
  EXPECT_EQ(direct.label, "Adapting to your connection");
  EXPECT_EQ(direct.plan.recipe()->query(),
            "tv=1&q=0&hdr=0&dv=0&blacks=0&maxh=1080&audio=2&sat=100&hue=0&cup=2160"
            "&ladder=5000x1080_3500x1080_2500x1080");
}

TEST(FitConnection, KeepsWhatNeedsNoLadder) {
  const TitleFacts t = flat_title();
  for (Plan p : {Plan{Plan::NoFile{}}, Plan{Plan::NotOnThisScreen{}}}) {
    PlanOutcome o{std::nullopt, p};
    // At 1 kbit/s nothing could be carried, but neither plan has a stream to adapt, so both must
    // come back unchanged.
    fit_connection(o, t, 1'000, EnhanceLevel::rtx(), std::nullopt, 0, false, false);
    EXPECT_EQ(o.plan, p);
    EXPECT_EQ(o.label, std::nullopt);
  }
  // A direct plan is measured against 1.2 x the title's rate: 20 Mbit/s carries it.
  PlanOutcome direct{std::nullopt, Plan{Plan::Direct{K::NoRtx}}};
  fit_connection(direct, t, 20'000'000, EnhanceLevel::rtx(), std::nullopt, 0, false, false);
  EXPECT_EQ(kind_of(direct), "Direct(NoRtx)");
}

TEST(FitConnection, EnhancedPlansUseTheFixedThresholdAndRungOptions) {
  TitleFacts t = flat_title();
  t.video->width = 3840;
  t.video->height = 2160;
  // Direct play of this title would need 72 Mbit/s. That the enhanced plan is kept at 48 shows
  // that its threshold does not depend on the source's rate.
  t.bit_rate_bps = 60'000'000;
  // HDR10 uses the PQ curve, which the adapted recipe has to pass on; it is what sets source_pq
  // and src=pq below.
  t.video->hdr = HdrKind::Hdr10;
  const PlanOutcome enhanced =
      plan(flat_title(), screen(DeviceClass::Tv), {}, EnhanceLevel::rtx(), {}, 0);
  {
    PlanOutcome o = enhanced;
    // Exactly 48 Mbit/s still counts as enough. The last argument asks for a single rung.
    fit_connection(o, t, 48'000'000, EnhanceLevel::rtx(), std::nullopt, 0, false, true);
    EXPECT_EQ(o, enhanced);  // 48 Mbit/s carries any enhanced stream
  }
  {
    PlanOutcome o = enhanced;
    // Below the threshold the enhancement is replaced, not reduced: the query ends up with q=0,
    // hdr=0 and blacks=0, and one rung with a starting rate.
    fit_connection(o, t, 30'000'000, EnhanceLevel::rtx(), std::nullopt, 0, false, true);
    const Recipe& r = *o.plan.recipe();
    EXPECT_EQ(r.ladder, (std::vector<platform::ladder::Rung>{{2160, 25000}}));
    EXPECT_EQ(r.first_kbps, 8000u);
    EXPECT_EQ(r.max_height, 2160u);
    EXPECT_TRUE(r.source_pq);
    EXPECT_FALSE(r.cpu);
    EXPECT_EQ(r.query(),
              "tv=1&q=0&hdr=0&dv=0&blacks=0&maxh=2160&audio=0&sat=100&hue=0&ladder=25000x2160"
              "&first=8000&src=pq");
  }
  {
    // On the processor: at most 1080 lines and several rungs even when one was asked for.
    PlanOutcome o = enhanced;
    // Same link and same request as above; only the processor flag differs, and it overrides the
    // wish for a single rung.
    fit_connection(o, t, 30'000'000, EnhanceLevel::rtx(), std::nullopt, 0, true, true);
    const Recipe& r = *o.plan.recipe();
    EXPECT_EQ(r.ladder.front(), (platform::ladder::Rung{1080, 12000}));
    EXPECT_GT(r.ladder.size(), 1u);
    // A separate starting rate goes with the single rung above; with several rungs it stays at 0
    // and is left out of the query.
    EXPECT_EQ(r.first_kbps, 0u);
    EXPECT_TRUE(r.cpu);
    EXPECT_TRUE(r.query().ends_with("&src=pq&cpu=1"));
  }
  {
    // A shader path that cannot upscale is held at 1080 lines too.
    PlanOutcome o = enhanced;
    // The 4K source is reduced to 1080 lines as on the processor, but the request for a single
    // rung is still honoured.
    fit_connection(o, t, 30'000'000, shader(true, true, false, false, false), std::nullopt, 0,
                   false, true);
    EXPECT_EQ(o.plan.recipe()->ladder, (std::vector<platform::ladder::Rung>{{1080, 12000}}));
  }
}

}  // namespace
}  // namespace keel::server::enhancer
