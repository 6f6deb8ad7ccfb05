/*
 * Exercises strip_technical_tail, which returns how many leading words are left once technical
 * words at the end are discounted, and is_channel_token, which judges one word. Text goes through
 * words, which splits it, and keep, which returns the count that the tests compare. Removal is
 * tested for fixed single words, for phrases of two to four words and for patterns such as
 * resolutions or frame rates. The scan works back from the last word and ends at the first one it
 * can't remove, so a result of 1 for "film ..." means the whole tail went.
 */
#include "keel/core/rules/technical_tail.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace keel::core::rules::markers {
namespace {

// Splits on whitespace alone, so "ddp5.1" stays one word while "10 bit" becomes two and has to be
// matched as a phrase. Empty text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The result is a count of words kept, not of words removed: "film 4k hdr10 plus" has four words
// and gives 1.
std::size_t keep(const std::string& text) { return strip_technical_tail(words(text)); }

// An entry must be a single word without spaces, must be removable on its own, and must stop being
// technical when a "q" is added, because EverySingleToken tries all three.
const std::vector<std::string> kSingleTokens = {
    "180",          "180x180",    "2d",      "2k",      "360",       "360x180",     "3d",
    "3dfou",        "3dfsbs",     "3dftab",  "3dh",     "3dhou",     "3dhsbs",      "3dhtab",
    "3dou",         "3dsbs",      "3dtab",   "3dv",     "4k",        "5k",          "6k",
    "8k",           "aac",        "ac3",     "amzn",    "atmos",     "atvp",        "av1",
    "avc",          "bdremux",    "bdrip",   "bluray",  "brrip",     "bt",          "cross",
    "crosseyed",    "crossview",  "dd",      "ddp",     "divx",      "dolbyvision", "dovi",
    "dsnp",         "dts",        "dtshd",   "dtshdma", "dtsx",      "dv",          "dvdrip",
    "dvdscr",       "eac",        "eac3",    "er",      "fhd",       "fisheye",     "fisheye190",
    "flac",         "fou",        "fsbs",    "ftab",    "fullou",    "fullsbs",     "fulltab",
    "h264",         "h265",       "halfou",  "halfsbs", "halftab",   "hd",          "hddvd",
    "hdma",         "hdr",        "hdr10",   "hdr10+",  "hdr10plus", "hdrip",       "hdtv",
    "hevc",         "hi10",       "hi10p",   "hlg",     "hmax",      "hou",         "hsbs",
    "htab",         "internal",   "lpcm",    "lr",      "mkx200",    "mp3",         "mpeg2",
    "mpeg4",        "mvhevc",     "nf",      "opus",    "ou",        "overunder",   "parallel",
    "parallelview", "pcm",        "proper",  "remux",   "repack",    "rl",          "sbs",
    "sdr",          "sidebyside", "swapped", "tb",      "topbottom", "truehd",      "uhd",
    "uhdrip",       "vc1",        "vp9",     "vr",      "vr180",     "vr360",       "vrca220",
    "web",          "webdl",      "webrip",  "x264",    "x265",      "xvid"};

// Phrases may contain one another, and the longer one has to win. In "full over under", taking off
// just "over under" would leave "full", which isn't technical alone, and the count would be 2
// instead of 1.
const std::vector<std::string> kPhrases = {"10 bit",
                                           "8 bit",
                                           "blu ray",
                                           "cross eyed",
                                           "cross view",
                                           "dolby digital",
                                           "dolby vision",
                                           "dts hd",
                                           "dts hd ma",
                                           "dts x",
                                           "f ou",
                                           "f sbs",
                                           "f tab",
                                           "full ou",
                                           "full over under",
                                           "full sbs",
                                           "full side by side",
                                           "full tab",
                                           "full top bottom",
                                           "h 264",
                                           "h 265",
                                           "h ou",
                                           "h sbs",
                                           "h tab",
                                           "half ou",
                                           "half over under",
                                           "half sbs",
                                           "half side by side",
                                           "half tab",
                                           "half top bottom",
                                           "hd dvd",
                                           "hdr10 plus",
                                           "mv hevc",
                                           "ou full",
                                           "ou half",
                                           "over under",
                                           "sbs full",
                                           "sbs half",
                                           "side by side",
                                           "tab full",
                                           "tab half",
                                           "top bottom",
                                           "web dl",
                                           "web rip"};

TEST(TechnicalTail, EverySingleToken) {
  // The fixed size makes an entry lost or added by accident fail here. Change the number together
  // with the list.
  ASSERT_EQ(kSingleTokens.size(), 125u);
  for (const auto& t : kSingleTokens) {
    EXPECT_EQ(keep("film " + t), 1u) << t;
    // Nothing protects the first word: a text made up of technical words alone comes down to 0, so
    // a caller has to be ready for an empty remainder.
    EXPECT_EQ(keep(t), 0u) << t;
    // Compared exactly: case or extra characters make another word.
    EXPECT_EQ(keep("film " + t + "q"), 2u) << t;
  }
}

TEST(TechnicalTail, EveryPhrase) {
  ASSERT_EQ(kPhrases.size(), 44u);
  for (const auto& p : kPhrases) {
    EXPECT_EQ(keep("film " + p), 1u) << p;
    // A bare "2" in front of the phrase must survive. With "10 bit" the words end in "2 10 bit",
    // and the count has to stop at 3, after "2".
    EXPECT_EQ(keep("movie part 2 " + p), 3u) << p;
  }
  // The words that only phrases remove stay on their own.
  for (const std::string w :
       {"bit",  "ray", "eyed", "view",   "digital", "vision", "ma",   "x",
        "f",    "h",   "full", "half",   "plus",    "mv",     "over", "under",
        "side", "by",  "top",  "bottom", "dl",      "rip",    "tab",  "264"}) {
    // The word stands last, so the scan ends on it at once and both words are kept.
    EXPECT_EQ(keep("film " + w), 2u) << w;
  }
}

TEST(TechnicalTail, Shapes) {
  struct Case {
    std::string token;
    bool technical;
  };
  // Passing and failing rows sit close together to pin the number of digits. "480p" passes with
  // three digits, while "72p" with two and "10800p" with five fail. After the p, "60" and "120"
  // pass and "1200" fails. Frame rates pass with two or three digits, so "6fps" and "1000fps"
  // stay. Bare "2019" and "1080" stay too, which keeps a year at the end of a title.
  const std::vector<Case> cases = {
      {"720p", true},        {"1080i", true},      {"2160p60", true},   {"480p", true},
      {"1080p120", true},    {"2160p1200", false}, {"10800p", false},   {"72p", false},
      {"1080q", false},      {"1080pa", false},    {"1920x1080", true}, {"720x480", true},
      {"1920x10800", false}, {"1920x108", true},   {"19x1080", false},  {"10bit", true},
      {"8bit", true},        {"100bit", false},    {"10bits", false},   {"60fps", true},
      {"120fps", true},      {"6fps", false},      {"1000fps", false},  {"5.1", true},
      {"7.1", true},         {"2.0", true},        {"5.3", false},      {"0.1", false},
      {"ddp5.1", true},      {"ddp5.3", false},    {"atmos7.1", true},  {"aac2.0", true},
      {"x5.1", false},       {"2019", false},      {"1080", false},
  };
  // A technical token leaves just "film", hence 1; any other token ends the scan and leaves both
  // words, hence 2.
  for (const auto& c : cases) EXPECT_EQ(keep("film " + c.token), c.technical ? 1u : 2u) << c.token;
}

TEST(TechnicalTail, ChannelTokens) {
  // The loop variable is a std::string because the list holds character pointers, and a pointer
  // can't be joined to a literal with +. The empty prefix covers a bare "5.1".
  for (const std::string prefix :
       {"", "dd", "ddp", "aac", "ac3", "eac3", "dts", "dtshd", "flac", "truehd", "opus", "atmos"}) {
    EXPECT_TRUE(is_channel_token(prefix + "5.1")) << prefix;
    EXPECT_TRUE(is_channel_token(prefix + "9.2")) << prefix;
    EXPECT_FALSE(is_channel_token(prefix + "5.3")) << prefix;
    EXPECT_FALSE(is_channel_token(prefix + "0.1")) << prefix;
    // The dot is required, and exactly one digit may stand before it: "ddp51" has no dot, and in
    // "ddp15.1" the extra 1 belongs to neither the prefix nor the number.
    EXPECT_FALSE(is_channel_token(prefix + "51")) << prefix;
    EXPECT_FALSE(is_channel_token(prefix + "15.1")) << prefix;
  }
  // "mp3" is removable as a word of its own but isn't accepted as a channel prefix.
  EXPECT_FALSE(is_channel_token("mp35.1"));
  // Matching is case-sensitive, so text has to be in lower case before it gets here.
  EXPECT_FALSE(is_channel_token("DDP5.1"));
  EXPECT_FALSE(is_channel_token(""));
}

TEST(TechnicalTail, Examples) {
  // From the end, the phrase "dts hd ma" goes first, then "x264", then "1080p". The "2" ends the
  // scan, leaving 3 of 8 words.
  EXPECT_EQ(keep("movie part 2 1080p x264 dts hd ma"), 3u);
  EXPECT_EQ(keep("film 4k hdr10 plus"), 1u);  // the phrase, then 4k
  EXPECT_EQ(keep("film cut hdr10 plus"), 2u);
  EXPECT_EQ(keep("film 2160p1200"), 2u);
  EXPECT_EQ(keep("film ddp5.1"), 1u);
  EXPECT_EQ(keep("film ddp5.3"), 2u);
  EXPECT_EQ(keep("pel\u00EDcula hevc"), 1u);
  EXPECT_EQ(keep("sbs"), 0u);
  EXPECT_EQ(keep(""), 0u);
  EXPECT_EQ(keep("film 3d sbs 180"), 1u);
  // A non-ASCII word stops the scan even with technical words before it.
  EXPECT_EQ(keep("film 1080p \u00E9 hevc"), 3u);
  // Only the tail counts: technical words in the middle stay.
  EXPECT_EQ(keep("film 1080p cut"), 3u);
  // A phrase is still found after a single word has been removed behind it: "1080p" goes, then the
  // four words of "full side by side".
  EXPECT_EQ(keep("film full side by side 1080p"), 1u);

  // The function also accepts a vector of string_view. The views point at literals, which outlive
  // the call.
  const std::vector<std::string_view> views = {"film", "dts", "hd", "ma"};
  EXPECT_EQ(strip_technical_tail(views), 1u);
}

}  // namespace
}  // namespace keel::core::rules::markers
