/*
 * Table tests for reading a part number out of a file name. Two small matchers take a marker word
 * and its number, either as separate tokens or glued together. analyze_name is then checked on
 * whole names, where it reports a part marker, a release-code suffix or neither. A name with a
 * marker also gets a key that is the same for the parts of one title, and a base title from which
 * the marker is gone. The last tests show what the key depends on: the site prefix setting, but
 * not letter case or Unicode form.
 */
#include "keel/core/rules/name_analysis.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keel::core::rules::markers {
namespace {

using Words = std::vector<std::string>;

TEST(SeparatedPartNumber, Table) {
  struct Case {
    std::string word;
    std::string token;
    std::optional<std::uint32_t> number;
  };
  const std::vector<Case> cases = {
      {"part", "2", 2},        {"part", "02", 2},    {"part", "099", 99}, {"part", "0", {}},
      {"part", "100", {}},     {"part", "0001", {}}, {"cd", "a", 1},      {"cd", "d", 4},
      {"cd", "e", {}},         {"cd", "ab", {}},     {"dvd", "5", {}},    {"dvd", "9", {}},
      {"dvd", "05", {}},       {"dvd", "2", 2},      {"disc", "5", 5},    {"part", "", {}},
      {"part", "\u00e91", {}},  // a letter that is not a digit
      {"pt", "\u00e9", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(separated_part_number(c.word, c.token), c.number) << c.word << " " << c.token;
  }
}

TEST(GluedPartNumber, Table) {
  struct Case {
    std::string token;
    std::optional<std::uint32_t> number;
  };
  // The same number rules as for separate tokens, except that a glued letter is no number: "cdb"
  // gives nothing although "cd" with "b" gives 2. The token has to match from start to end, which
  // rules out "part2x" and "xpart2".
  const std::vector<Case> cases = {
      {"part2", 2}, {"pt3", 3},   {"cd1", 1},    {"disc4", 4},   {"disk12", 12},  {"dvd2", 2},
      {"dvd5", {}}, {"dvd9", {}}, {"dvd09", {}}, {"part001", 1}, {"part100", {}}, {"part0", {}},
      {"part", {}}, {"cdb", {}},  {"parta", {}}, {"part2x", {}}, {"xpart2", {}},  {"part0012", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(glued_part_number(c.token), c.number) << c.token;
}

TEST(AnalyzeName, PartMarkers) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> number;  // absent: no part marker
    std::string key;
    Words title_tokens;
  };
  // A bare number counts only with "of" and a total, as in "2 of 3"; a number above the total or a
  // total of 1 gives no marker. Some words must stand before the marker, so "part1.mkv" has none.
  // In "Movie.Part2.1080p.x264.DTS-HD.MA.mkv" the tags are cut back to "part2", which is then the
  // last word; the key joins "movie" with those tags, so versions with different tags get
  // different keys.
  const std::vector<Case> cases = {
      {"movie part 2 of 3.mkv", 2, "movie", {"movie"}},
      {"movie part 4 of 3.mkv", {}, "", {}},
      {"movie 2 of 3.mkv", 2, "movie", {"movie"}},
      {"movie 2of3.mkv", 2, "movie", {"movie"}},
      {"movie part2 of 3.mkv", 2, "movie", {"movie"}},
      {"movie 1 of 1.mkv", {}, "", {}},
      {"movie cd b.mkv", 2, "movie", {"movie"}},
      {"movie cdb.mkv", {}, "", {}},
      {"movie cd1.mkv", 1, "movie", {"movie"}},
      {"movie part001.mkv", 1, "movie", {"movie"}},
      {"movie part100.mkv", {}, "", {}},
      {"movie dvd 5.mkv", {}, "", {}},
      {"movie dvd9.mkv", {}, "", {}},
      {"movie dvd 2.mkv", 2, "movie", {"movie"}},
      {"movie dvd2.mkv", 2, "movie", {"movie"}},
      {"part1.mkv", {}, "", {}},
      {"part 2 of 3.mkv", {}, "", {}},
      // Trailing tags are cut before the search but stay in the key.
      {"movie part1 sbs.mkv", 1, "movie sbs", {"movie"}},
      {"Movie.Part2.1080p.x264.DTS-HD.MA.mkv", 2, "movie 1080p x264 dts hd ma", {"movie"}},
      {"MOVIE.PART1.MKV", 1, "movie", {"movie"}},
      {"The Big Film - Disc 3.iso", 3, "the big film", {"the", "big", "film"}},
      // Marker not at the end of the words: none.
      {"Film - Part 2 - Extended.mkv", {}, "", {}},
  };
  for (const auto& c : cases) {
    const NameAnalysis a = analyze_name(c.name, false);
    // Rows without a number check only that no part was found; their key and title_tokens are
    // placeholders and are not compared.
    if (!c.number) {
      EXPECT_FALSE(a.part) << c.name;
      continue;
    }
    // ASSERT leaves the test here, since the lines below dereference a.part.
    ASSERT_TRUE(a.part) << c.name;
    EXPECT_EQ(a.part->number, *c.number) << c.name;
    EXPECT_EQ(a.part->key, c.key) << c.name;
    EXPECT_EQ(a.title_tokens, c.title_tokens) << c.name;
    EXPECT_FALSE(a.suffix) << c.name;
    EXPECT_TRUE(a.base_title) << c.name;
  }
}

TEST(AnalyzeName, SuffixMarkers) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> number;  // absent: no suffix
    // True when the number was written as a letter, as "b" for 2.
    bool letter;
    std::string key;
    std::string base_title;
  };
  // A suffix needs a release code before it: at least two letters, then at least three digits that
  // do not read as a year, so 2019 is refused and 1899 passes. In "ABC-123-1.1080p.mp4" the tag is
  // set aside first, the suffix 1 is removed, and the tag returns in both results. The key is in
  // lower case with the hyphen as a space; the base title keeps "ABC-123" as written.
  const std::vector<Case> cases = {
      {"ABC-123-2.mp4", 2, false, "abc 123", "ABC-123"},
      {"abc123_b.mp4", 2, true, "abc123", "abc123"},
      {"ABC-123-12.mp4", 12, false, "abc 123", "ABC-123"},
      {"ABC-123-1.1080p.mp4", 1, false, "abc 123 1080p", "ABC-123 1080p"},
      {"abc123.d.mp4", 4, true, "abc123", "abc123"},
      {"ABC-123 2.mp4", {}, false, "", ""},    // a space before the suffix
      {"Show-2019-2.mp4", {}, false, "", ""},  // a year, not a release code
      {"x-123-2.mp4", {}, false, "", ""},      // one letter is too few
      {"ABC-12-2.mp4", {}, false, "", ""},     // two digits are too few
      {"ABC-123-e.mp4", {}, false, "", ""},    // letters only a to d
      {"ABC-123-05.mp4", {}, false, "", ""},   // no leading zero
      {"ABC-123-100.mp4", {}, false, "", ""},
      {"AB1-123-2.mp4", {}, false, "", ""},  // the word before the digits has a digit
      {"abc-1900x-2.mp4", {}, false, "", ""},
      {"abc-1899-2.mp4", 2, false, "abc 1899", "abc-1899"},
      {"\u00e9t\u00e9-123-2.mp4", {}, false, "", ""},  // letters must be a to z
  };
  for (const auto& c : cases) {
    const NameAnalysis a = analyze_name(c.name, false);
    EXPECT_FALSE(a.part) << c.name;
    if (!c.number) {
      // Without any marker the base title and the title tokens stay empty, so a caller cannot take
      // them for a found title.
      EXPECT_FALSE(a.suffix) << c.name;
      EXPECT_FALSE(a.base_title) << c.name;
      EXPECT_TRUE(a.title_tokens.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(a.suffix) << c.name;
    EXPECT_EQ(a.suffix->number, *c.number) << c.name;
    EXPECT_EQ(a.suffix->letter, c.letter) << c.name;
    EXPECT_EQ(a.suffix->key, c.key) << c.name;
    EXPECT_EQ(a.base_title, c.base_title) << c.name;
  }
}

TEST(AnalyzeName, TitlesAndExtensions) {
  struct Case {
    std::string name;
    bool strip;
    std::string ext;
    std::string title;
    std::optional<std::string> base_title;
  };
  // The title keeps its letter case and turns dots into spaces, while the extension is put in
  // lower case. The base title drops the marker together with a hyphen left dangling before it, so
  // "Film - Part 2" becomes "Film", but it keeps tags such as "1080p". Trailing dots and spaces go
  // before the extension is read. With stripping off, the site prefix keeps its dots.
  const std::vector<Case> cases = {
      {"Movie.Part2.1080p.mkv", false, "mkv", "Movie Part2 1080p", "Movie 1080p"},
      {"Film - Part 2.MKV", false, "mkv", "Film - Part 2", "Film"},
      {"The.Movie.Name.mkv", false, "mkv", "The Movie Name", std::nullopt},
      {"README", false, "", "README", std::nullopt},
      {".hidden", false, "", "hidden", std::nullopt},  // no extension: the dot is a word gap
      {"Film.mkv. ", false, "mkv", "Film", std::nullopt},
      {"www.site.com@Movie Part 1.mkv", true, "mkv", "Movie Part 1", "Movie"},
      {"www.site.com@Movie Part 1.mkv", false, "mkv", "www.site.com@Movie Part 1",
       "www.site.com@Movie"},
  };
  for (const auto& c : cases) {
    const NameAnalysis a = analyze_name(c.name, c.strip);
    EXPECT_EQ(a.ext, c.ext) << c.name;
    EXPECT_EQ(a.title, c.title) << c.name;
    EXPECT_EQ(a.base_title, c.base_title) << c.name;
  }
}

TEST(AnalyzeName, SitePrefixLeavesTheGroupKey) {
  const NameAnalysis stripped = analyze_name("www.site.com@Movie Part 1.mkv", true);
  ASSERT_TRUE(stripped.part);
  EXPECT_EQ(stripped.part->key, "movie");
  const NameAnalysis kept = analyze_name("www.site.com@Movie Part 1.mkv", false);
  ASSERT_TRUE(kept.part);
  // The dots of the prefix separate words but "@" does not, so "com@movie" stays one word of the
  // key.
  EXPECT_EQ(kept.part->key, "www site com@movie");
}

TEST(AnalyzeName, CaseAndFormDoNotMatter) {
  // Decomposed and composed forms, upper and lower case: one key.
  const NameAnalysis a = analyze_name("E\u0301te\u0301 Part 1.mkv", false);
  const NameAnalysis b = analyze_name("\u00c9T\u00c9 part 1.mkv", false);
  ASSERT_TRUE(a.part && b.part);
  EXPECT_EQ(a.part->key, b.part->key);
  EXPECT_EQ(a.part->key, "\u00e9t\u00e9");
}

}  // namespace
}  // namespace keel::core::rules::markers
