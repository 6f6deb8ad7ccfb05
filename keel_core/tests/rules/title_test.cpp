/*
 * Pins the rules that turn a file or folder name into a readable title and decide whether two
 * names mean the same one. clean_title tidies a stem and can leave out a span of it,
 * strip_site_prefix removes a leading site name ending in "@", and compact_key joins words into a
 * comparison key. folder_title shows these rules together: it takes the last part of a path, can
 * drop the site prefix, and returns the tidied title if it matches the given words. The tests are
 * independent tables of input and expected output.
 */
#include "keel/core/rules/title.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keel::core::rules::title {
namespace {

TEST(CleanTitle, WithoutCut) {
  struct Case {
    std::string stem;
    std::string title;
  };
  // Dots and underscores turn into spaces when the stem has no space of its own, so "My
  // Movie.Name" keeps its dot; U+3000 counts as such a space. A decimal point survives, as in
  // "5.1", but "10.5" splits because two digits precede the dot. Emptied brackets go from the
  // inside out: "[ ( ) ]" loses the round pair, then the square one. A run of dashes shrinks to
  // its first. If nothing would be left, as with "---", the stem comes back unchanged.
  const std::vector<Case> cases = {
      {"The.Movie.Name", "The Movie Name"},
      {"The.Movie.Name_5.1", "The Movie Name 5.1"},
      {"My Movie.Name", "My Movie.Name"},
      {"My_Movie Name", "My_Movie Name"},
      {"Film ( ) [x]", "Film [x]"},
      {"Film ( 2019 )", "Film (2019)"},
      {"Film \u3010 \u3011", "Film"},
      {"Film (-.-) end", "Film end"},
      {"Film [ ( ) ]", "Film"},
      {"Film\uFF08 \uFF09x", "Film x"},
      {"---", "---"},
      {"( )", "( )"},
      {"", ""},
      {"- Film -", "Film"},
      {"Film - - - Cut", "Film - Cut"},
      {"Film \u2013 \u2014 Cut \u2010", "Film \u2013 Cut"},
      {"Film\u00A0\u00A0Name", "Film Name"},
      {"Film\u3000Name.mkv", "Film Name.mkv"},
      {"Audio.7.1.2.Mix", "Audio 7.1.2 Mix"},
      {"H.264.10.5", "H 264 10 5"},
      {"  spaced   out  ", "spaced out"},
      {"Film ]", "Film]"},
      {"Film\xFF", "Film\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.stem), c.title) << c.stem;
}

TEST(CleanTitle, WithCut) {
  struct Case {
    std::string stem;
    CharSpan cut;
    std::string title;
  };
  // The cut is half open and counts characters, not bytes. In the last row "cd2" is at 6 to 9,
  // although its first byte is at offset 8, because each accented letter takes two bytes. Tidying
  // follows the cut: removing 7 to 13 from the first row leaves two dashes in a row, which become
  // one.
  const std::vector<Case> cases = {
      {"Film - Part 2 - Extended", {7, 13}, "Film - Extended"},
      {"Film - Part 2", {7, 13}, "Film"},
      {"Film.Part.2.Extended", {5, 11}, "Film Extended"},
      {"Film.cd1", {5, 8}, "Film"},
      {"ABC-123-2", {8, 9}, "ABC-123"},
      {"Part 2", {0, 6}, "Part 2"},            // nothing left: the stem
      {"Film part2", {5, 99}, "Film"},         // end beyond the text is clamped
      {"Film part2", {40, 50}, "Film part2"},  // start beyond the text cuts nothing
      {"\u00C9t\u00E9 - cd2", {6, 9}, "\u00C9t\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_title(c.stem, c.cut), c.title)
        << c.stem << " [" << c.cut.start << "," << c.cut.end << ")";
  }
}

TEST(StripSitePrefix, Strict) {
  struct Case {
    std::string name;
    std::string result;
  };
  // The text before "@" must look like a host name: at least two labels, none empty, longer than
  // 63 characters or with a hyphen at either end, and a last label of 2 to 24 letters. Prefixes
  // are removed repeatedly, so two hosts in a row both go. When nothing but trim characters would
  // follow, the name stays whole.
  const std::vector<Case> cases = {
      {"www.example.com@Film.mkv", "Film.mkv"},
      {"www.example.com@site.org@Film.mkv", "Film.mkv"},
      {"www.example.com@ Film.mkv", " Film.mkv"},  // leading separators stay
      {"my-site.tv@Film", "Film"},
      {"caf\u00E9.fr@Film", "Film"},
      {"example@Film.mkv", "example@Film.mkv"},                  // one label
      {"www.example.c@Film.mkv", "www.example.c@Film.mkv"},      // last label one letter
      {"www.example.c0m@Film.mkv", "www.example.c0m@Film.mkv"},  // digit in last label
      {"@Film.mkv", "@Film.mkv"},
      {"www.example.com@", "www.example.com@"},          // nothing after
      {"www.example.com@-_. ", "www.example.com@-_. "},  // only trim characters after
      {"-site.com@Film", "-site.com@Film"},
      {"site-.com@Film", "site-.com@Film"},
      {"site..com@Film", "site..com@Film"},
      {"my site.com@Film", "my site.com@Film"},
      {"my_site.com@Film", "my_site.com@Film"},
      {"my\u3000site.com@Film", "my\u3000site.com@Film"},
      {"site.abcdefghijklmnopqrstuvwx@Film", "Film"},                                  // 24 letters
      {"site.abcdefghijklmnopqrstuvwxy@Film", "site.abcdefghijklmnopqrstuvwxy@Film"},  // 25
      {std::string(63, 'a') + ".com@Film", "Film"},
      {std::string(64, 'a') + ".com@Film", std::string(64, 'a') + ".com@Film"},
      {"Film.mkv", "Film.mkv"},
      {"www.example.com@My Site@ABC123@Film", "My Site@ABC123@Film"},  // strict form only
  };
  for (const auto& c : cases) EXPECT_EQ(strip_site_prefix(c.name, false), c.result) << c.name;
}

TEST(StripSitePrefix, Loose) {
  struct Case {
    std::string name;
    std::string loose;
    std::string strict;
  };
  // The loose form also accepts free text, "@", an id and another "@". The id needs a digit, so
  // "ABCDEF" fails; it takes no hyphen and at most 32 characters. After a loose prefix, a host
  // prefix is still removed, as the row with both shows.
  const std::vector<Case> cases = {
      {"My Site@ABC123@Film", "Film", "My Site@ABC123@Film"},
      {"My Site@ABCDEF@Film", "My Site@ABCDEF@Film", "My Site@ABCDEF@Film"},
      {"x@123@Film", "Film", "x@123@Film"},
      {"x@12-3@Film", "x@12-3@Film", "x@12-3@Film"},
      {"x@" + std::string(32, '1') + "@Film", "Film", "x@" + std::string(32, '1') + "@Film"},
      {"x@" + std::string(33, '1') + "@Film", "x@" + std::string(33, '1') + "@Film",
       "x@" + std::string(33, '1') + "@Film"},
      {"My Site@ABC123@www.example.com@Film", "Film", "My Site@ABC123@www.example.com@Film"},
      {"My Site@ABC123@", "My Site@ABC123@", "My Site@ABC123@"},
  };
  // Both modes run on the same name, so a difference between the columns can come from the flag
  // alone.
  for (const auto& c : cases) {
    EXPECT_EQ(strip_site_prefix(c.name, true), c.loose) << c.name;
    EXPECT_EQ(strip_site_prefix(c.name, false), c.strict) << c.name;
  }
}

TEST(CompactKey, Digits) {
  struct Case {
    std::vector<std::string> words;
    std::string key;
  };
  // Words are joined without a separator and each run of digits loses its leading zeros, so "02"
  // and "2" give the same key. A run of zeros keeps one: "000" becomes "0", not nothing.
  const std::vector<Case> cases = {
      {{"film", "02", "x"}, "film2x"},
      {{"part", "02"}, "part2"},
      {{"part", "2"}, "part2"},
      {{"a", "000"}, "a0"},
      {{"007"}, "7"},
      {{"0", "05"}, "5"},  // digits of neighbouring words form one run
      {{}, ""},
      {{"r2d2"}, "r2d2"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_key(c.words), c.key);
}

TEST(FolderTitle, NamesTheSameTitle) {
  struct Case {
    std::string folder;
    std::vector<std::string> words;
    bool strip;
    std::optional<std::string> title;
  };
  // The comparison ignores case, zero padding and how accents are composed, but the title returned
  // keeps the folder's own spelling: "Part 02" matches the words "part", "2" and stays "Part 02".
  // With strip set, the loose site prefix is removed as well. An empty word list never matches
  // here, even for "---", which has no words either.
  const std::vector<Case> cases = {
      {"/movies/Film (2019)", {"film", "2019"}, false, "Film (2019)"},
      {"/movies/Film (2019)", {"film", "2020"}, false, std::nullopt},
      {"/movies/Part 02", {"part", "2"}, false, "Part 02"},
      {"/movies/The.Movie.Name", {"the", "movie", "name"}, false, "The Movie Name"},
      {"/movies/\u00C9t\u00E9", {"\u00E9t\u00E9"}, false, "\u00C9t\u00E9"},
      {"/movies/E\u0301te\u0301", {"\u00E9t\u00E9"}, false, "E\u0301te\u0301"},
      {"/movies/Ete", {"\u00E9t\u00E9"}, false, std::nullopt},  // keys keep accents
      {"/movies/www.site.com@Film", {"film"}, true, "Film"},
      {"/movies/www.site.com@Film", {"film"}, false, std::nullopt},
      {"/movies/My Site@ABC123@Film", {"film"}, true, "Film"},
      {"/movies/---", {}, false, std::nullopt},  // no words
      {"Film", {"film"}, false, "Film"},         // no slash: the whole text
      {"/", {}, false, std::nullopt},
      {"C:/Films/Film", {"film"}, false, "Film"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_title(c.folder, c.words, c.strip), c.title) << c.folder;
  }
}

}  // namespace
}  // namespace keel::core::rules::title
