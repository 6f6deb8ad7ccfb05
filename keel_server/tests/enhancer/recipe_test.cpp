/*
 * Pins down the exact text that Recipe writes for a query and for debugging. The query cases start
 * from the same plain recipe, change a few fields and compare the whole string, so a piece that is
 * missing, added or out of order fails. Many cases give just the tail that follows an unchanged
 * head, and the loop puts the two together. Several cases exist to show that a field is left out
 * unless another one allows it.
 */
#include "keel/server/enhancer/recipe.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace keel::server::enhancer {
namespace {

/// Every flag false, quality 0, 2160 lines, audio track 1, an all-zero look, nothing optional.
Recipe plain() {
  Recipe r;
  r.max_height = 2160;
  r.audio = 1;
  // With zeros here, the look part of an SDR query is sat=0&hue=0, which the short tails below
  // repeat.
  r.look = core::PictureLook{0, 0, 0, 0, 0, 0, 0};
  return r;
}

TEST(RecipeQuery, PlainRecipe) {
  EXPECT_EQ(plain().query(), "tv=0&q=0&hdr=0&dv=0&blacks=0&maxh=2160&audio=1&sat=0&hue=0");
}

TEST(RecipeQuery, Pieces) {
  struct Case {
    const char* name;
    std::function<void(Recipe&)> edit;
    const char* query;
  };
  // The head stops after audio because the snd and pass pieces are written between audio and sat.
  // A case that changes something up to this point must spell out its whole query.
  const std::string head = "tv=0&q=0&hdr=0&dv=0&blacks=0&maxh=2160&audio=1";
  const Case cases[] = {
      {"Head",
       [](Recipe& r) {
         r.tv = true;
         r.quality = 4;
         r.dolby_vision = true;
         r.deepen_blacks = true;
         r.max_height = 1080;
         // The largest unsigned 64-bit number; a signed conversion on the way to the text would
         // print -1.
         r.audio = 18446744073709551615u;
       },
       "tv=1&q=4&hdr=0&dv=1&blacks=1&maxh=1080&audio=18446744073709551615&sat=0&hue=0"},
      {"HdrLookWithoutGamut",
       [](Recipe& r) {
         r.hdr = true;
         // The values go out as sat, con, mid, peak, hue, gamut and str. The sixth is 0 here, so
         // no gamut piece appears, while the negative hue is written as it is.
         r.look = core::PictureLook{100, 90, 50, 1000, -3, 0, 80};
       },
       "tv=0&q=0&hdr=1&dv=0&blacks=0&maxh=2160&audio=1&sat=100&con=90&mid=50&peak=1000&hue=-3"
       "&str=80"},
      {"HdrLookWithGamut",
       [](Recipe& r) {
         r.hdr = true;
         r.hdr_network_first = true;
         // Seven different values make a swapped pair visible. The 6 is not zero, so gamut appears
         // between hue and str, and hn=1 is written because hdr is on too.
         r.look = core::PictureLook{1, 2, 3, 4, 5, 6, 7};
       },
       "tv=0&q=0&hdr=1&dv=0&blacks=0&maxh=2160&audio=1&sat=1&con=2&mid=3&peak=4&hue=5&gamut=6"
       "&str=7&hn=1"},
      {"BothSoundsGiveAac",
       [](Recipe& r) {
         // There is a single snd piece, and AAC wins when both flags are set.
         r.aac_audio = true;
         r.lossless_audio = true;
       },
       "&snd=aac&sat=0&hue=0"},
      {"Lossless", [](Recipe& r) { r.lossless_audio = true; }, "&snd=flac&sat=0&hue=0"},
      {"Passthrough", [](Recipe& r) { r.audio_passthrough = 5; }, "&pass=5&sat=0&hue=0"},
      {"InterpolateTwice", [](Recipe& r) { r.interpolate = true; }, "&sat=0&hue=0&fi=1"},
      {"InterpolateTwoAndAHalf",
       [](Recipe& r) {
         // fx counts in tenths, so 25 stands for 2.5 times. It is an extra piece after fi=1 and is
         // dropped when interpolate is off, as a later case shows.
         r.interpolate = true;
         r.interpolate_tenths = 25;
       },
       "&sat=0&hue=0&fi=1&fx=25"},
      {"InterpolateInsist",
       [](Recipe& r) {
         // Insisting adds no piece of its own but raises fi from 1 to 2.
         r.interpolate = true;
         r.interpolate_insist = true;
       },
       "&sat=0&hue=0&fi=2"},
      {"TenthsWithoutInterpolation", [](Recipe& r) { r.interpolate_tenths = 25; }, "&sat=0&hue=0"},
      {"FieldRate", [](Recipe& r) { r.field_rate = true; }, "&sat=0&hue=0&di=1"},
      {"NetworkFirstNeedsHdr", [](Recipe& r) { r.hdr_network_first = true; }, "&sat=0&hue=0"},
      {"Burn", [](Recipe& r) { r.burn_subtitle = 3; }, "&sat=0&hue=0&pgs=3"},
      {"TwoViews", [](Recipe& r) { r.two_views = true; }, "&sat=0&hue=0&mv=1"},
      {"TwoViewsOnTv",
       [](Recipe& r) {
         // A TV recipe drops mv=1 even with the flag set. The full string is needed because tv=1
         // changes the head.
         r.two_views = true;
         r.tv = true;
       },
       "tv=1&q=0&hdr=0&dv=0&blacks=0&maxh=2160&audio=1&sat=0&hue=0"},
      {"Av1", [](Recipe& r) { r.av1 = true; }, "&sat=0&hue=0&av1=1"},
      {"ShaderUpscale",
       [](Recipe& r) {
         // up=1 needs both upscale and shader; the next case has upscale alone and writes nothing.
         // neural leaves no trace in the query.
         r.upscale = true;
         r.shader = true;
         r.neural = true;
       },
       "&sat=0&hue=0&up=1"},
      {"UpscaleWithoutShader", [](Recipe& r) { r.upscale = true; }, "&sat=0&hue=0"},
      {"ClientUpscale", [](Recipe& r) { r.client_upscale = 2160; }, "&sat=0&hue=0&cup=2160"},
      {"ClientLift", [](Recipe& r) { r.client_lift = true; }, "&sat=0&hue=0&chdr=1"},
      {"ClientLiftWithHdr",
       [](Recipe& r) {
         // hdr suppresses chdr=1. It also brings in con, mid, peak and str even at 0, whereas a
         // zero gamut stays out.
         r.client_lift = true;
         r.hdr = true;
       },
       "tv=0&q=0&hdr=1&dv=0&blacks=0&maxh=2160&audio=1&sat=0&con=0&mid=0&peak=0&hue=0&str=0"},
      {"Compare", [](Recipe& r) { r.compare = true; }, "&sat=0&hue=0&cmp=1"},
      {"Ladder",
       [](Recipe& r) {
         // A rung holds height first and bit rate second, but the text turns them round: {1080,
         // 8000} becomes 8000x1080. An underscore joins the rungs.
         r.ladder = {{1080, 8000}, {540, 1200}};
       },
       "&sat=0&hue=0&ladder=8000x1080_1200x540"},
      {"First", [](Recipe& r) { r.first_kbps = 3500; }, "&sat=0&hue=0&first=3500"},
      {"SourcePq", [](Recipe& r) { r.source_pq = true; }, "&sat=0&hue=0&src=pq"},
      {"Cpu", [](Recipe& r) { r.cpu = true; }, "&sat=0&hue=0&cpu=1"},
      {"SlotIsNotWritten", [](Recipe& r) { r.slot = 1; }, "&sat=0&hue=0"},
      {"AllTailsInOrder",
       [](Recipe& r) {
         r.interpolate = true;
         r.field_rate = true;
         // Track 0 is a real choice, so pgs=0 must be written; testing the number instead of the
         // optional would lose it.
         r.burn_subtitle = 0;
         r.two_views = true;
         r.av1 = true;
         r.upscale = r.shader = true;
         r.client_upscale = 1440;
         r.client_lift = true;
         r.compare = true;
         r.ladder = {{540, 1200}};
         r.first_kbps = 1200;
         r.source_pq = true;
         r.cpu = true;
       },
       "&sat=0&hue=0&fi=1&di=1&pgs=0&mv=1&av1=1&up=1&cup=1440&chdr=1&cmp=1&ladder=1200x540"
       "&first=1200&src=pq&cpu=1"},
  };
  for (const auto& c : cases) {
    Recipe r = plain();
    c.edit(r);
    std::string expected = c.query;
    // "&sat=0&hue=0&di=1" is a tail and gets the head in front; a text starting with "tv=" is
    // compared as it stands.
    if (expected.starts_with("&")) expected = head + expected;
    EXPECT_EQ(r.query(), expected) << c.name;
  }
}

TEST(RecipeDebug, NamesEveryFieldInOrder) {
  Recipe r = plain();
  r.burn_subtitle = 2;
  r.ladder = {{1080, 8000}};
  const std::string d = r.debug();
  // The debug text also names fields at their default, such as shader and source_pq, which the
  // query leaves out. Its start, two middle parts and its end are checked, not the whole text.
  EXPECT_TRUE(d.starts_with("Recipe { tv: false, quality: 0, shader: false, ")) << d;
  EXPECT_NE(d.find("burn_subtitle: Some(2), two_views: false"), std::string::npos) << d;
  EXPECT_NE(d.find("ladder: [Rung { height: 1080, video_kbps: 8000 }], first_kbps: 0"),
            std::string::npos)
      << d;
  EXPECT_TRUE(d.ends_with("source_pq: false, cpu: false }")) << d;
}

}  // namespace
}  // namespace keel::server::enhancer
