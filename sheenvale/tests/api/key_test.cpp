/*
 * Pins how parse_key turns a title id and query values into a Key, and how carried_query writes
 * that key back as query text. Numbers out of range are pulled to a limit, unreadable ones take a
 * default, and some settings count only beside another, as abr does beside tv. The last tests fix
 * which settings make two keys equal and what a key keeps when it is written out and read again.
 */
#include "sheenvale/api/key.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

TEST(Key, QueryValuesAreLimitedNotRefused) {
  // The step runs from 1 to 4, so 9 becomes 4 and 0 becomes 1, while a word is no number and gives
  // the default 2.
  EXPECT_EQ(parse_key("i", {{"q", "9"}}).quality, 4);
  EXPECT_EQ(parse_key("i", {{"q", "0"}}).quality, 1);
  EXPECT_EQ(parse_key("i", {{"q", "x"}}).quality, 2);
  Key fi2 = parse_key("i", {{"fi", "2"}, {"fx", "30"}});
  EXPECT_TRUE(fi2.fi && fi2.fi_first);
  EXPECT_EQ(fi2.fx, 25);
  // The ceiling of fx depends on fi: with fi=2 above, 30 is cut to 25, but without fi even 25 is
  // cut to 20.
  EXPECT_EQ(parse_key("i", {{"fx", "25"}}).fx, 20);
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}}).tone.peak, 406);
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}, {"tv", "1"}}).tone.peak, 1000);
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}, {"peak", "1"}}).tone.peak, 400);
  // A peak of 0 is neither raised to the floor of 400 nor replaced by the TV default of 1000: it
  // selects 406.
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}, {"peak", "0"}, {"tv", "1"}}).tone.peak, 406);
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}, {"sat", "150"}}).tone.saturation, 1.5);
  EXPECT_EQ(parse_key("i", {{"hdr", "1"}, {"sat", "-5"}}).tone.saturation, 0);
  EXPECT_EQ(parse_key("i", {{"up", "0"}}).up, "");
}

// Tone values are whole numbers: a decimal, a space or a word counts as absent.
TEST(Key, ToneValuesThatAreNotWholeNumbersTakeTheirDefaults) {
  struct Case {
    Query query;
    double peak, contrast, middle_grey, saturation, strength;
  } cases[] = {
      {{{"mid", "50.5"}}, 406, 100, 50, 1.0, 100},
      {{{"mid", "60"}}, 406, 100, 60, 1.0, 100},
      {{{"mid", " 60"}}, 406, 100, 50, 1.0, 100},
      {{{"con", "120.5"}}, 406, 100, 50, 1.0, 100},
      {{{"con", "+120"}}, 406, 120, 50, 1.0, 100},
      {{{"sat", "150.5"}}, 406, 100, 50, 1.0, 100},
      {{{"str", "80.0"}}, 406, 100, 50, 1.0, 100},
      {{{"str", "1e2"}}, 406, 100, 50, 1.0, 100},
      {{{"str", "80"}}, 406, 100, 50, 1.0, 80},
      {{{"peak", "800.5"}}, 406, 100, 50, 1.0, 100},
      {{{"peak", "800.5"}, {"tv", "1"}}, 1000, 100, 50, 1.0, 100},
      {{{"peak", "inf"}}, 406, 100, 50, 1.0, 100},
      {{{"peak", "800"}}, 800, 100, 50, 1.0, 100},
  };
  for (const auto& c : cases) {
    // The case is const, so hdr is added to a copy.
    Query q = c.query;
    q["hdr"] = "1";
    const Key k = parse_key("i", q);
    const std::string which = c.query.begin()->first + "=" + c.query.begin()->second;
    EXPECT_EQ(k.tone.peak, c.peak) << which;
    EXPECT_EQ(k.tone.contrast, c.contrast) << which;
    EXPECT_EQ(k.tone.middle_grey, c.middle_grey) << which;
    EXPECT_EQ(k.tone.saturation, c.saturation) << which;
    EXPECT_EQ(k.tone.strength, c.strength) << which;
  }
}

TEST(Key, LadderRungsCarryNoEnhancement) {
  Key k = parse_key(
      "i", {{"tv", "1"}, {"abr", "3000"}, {"rate", "9000"}, {"hdr", "1"}, {"up", "bicubic"}});
  EXPECT_EQ(k.seg, 4);
  // The rung caps the live rate: 9000 asked on abr=3000 gives 3000.
  EXPECT_EQ(k.rate, 3000);
  EXPECT_FALSE(k.hdr);
  EXPECT_EQ(k.up, "");
  // Without tv the ladder and its companions are ignored, so maxh=720 leaves the height at 2160.
  Key headset = parse_key("i", {{"abr", "3000"}, {"maxh", "720"}, {"pgs", "1"}});
  EXPECT_EQ(headset.abr, 0);
  EXPECT_EQ(headset.max_height, 2160);
  EXPECT_FALSE(headset.pgs);
}

TEST(Key, EqualityLeavesOutLiveValues) {
  // The keys differ in con and first yet are equal; peak, 406 against 800 below, does separate
  // keys.
  Key a = parse_key("i", {{"hdr", "1"}, {"con", "50"}, {"first", "3000"}});
  Key b = parse_key("i", {{"hdr", "1"}, {"con", "150"}});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == parse_key("i", {{"hdr", "1"}, {"peak", "800"}}));
}

TEST(Key, CarriedQueryReadsBackAndKeepsFirst) {
  Query q{{"q", "3"},     {"hdr", "1"},    {"peak", "800"}, {"fi", "2"},
          {"fx", "25"},   {"up", "a&b=c"}, {"blacks", "1"}, {"tv", "1"},
          {"audio", "2"}, {"snd", "aac"},  {"pgs", "0"},    {"first", "3000"}};
  Key k = parse_key("i", q);
  std::string text = carried_query(k);
  EXPECT_EQ(text,
            "?q=3&hdr=1&sat=100&con=100&mid=50&peak=800&str=100&fi=2&fx=25&up=a%26b%3Dc&blacks=1"
            "&tv=1&audio=2&snd=aac&maxh=2160&pgs=0&first=3000");
  // The same values as the text above, already unescaped and typed by hand, so a change to one
  // list needs the other changed too.
  Query back{{"q", "3"},      {"hdr", "1"},     {"sat", "100"}, {"con", "100"}, {"mid", "50"},
             {"peak", "800"}, {"str", "100"},   {"fi", "2"},    {"fx", "25"},   {"up", "a&b=c"},
             {"blacks", "1"}, {"tv", "1"},      {"audio", "2"}, {"snd", "aac"}, {"maxh", "2160"},
             {"pgs", "0"},    {"first", "3000"}};
  Key again = parse_key("i", back);
  EXPECT_EQ(again, k);
  // Equality passes over first, so it needs a check of its own.
  EXPECT_EQ(again.first, 3000);
}

}  // namespace
}  // namespace sheenvale
