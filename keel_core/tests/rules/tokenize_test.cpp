/*
 * Checks how a name is split into words and where each word lies. tokenize returns the text of
 * each word with its start and its exclusive end, counted in characters. is_separator tells which
 * characters split, and is_decimal_point makes the exception that keeps the dot in "5.1" inside a
 * word. The tests cover the three functions separately, and also names that aren't valid UTF-8.
 */
#include "keel/core/rules/tokenize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::tokenize {
namespace {

// Drops the positions, so that tables about splitting can list plain words.
std::vector<std::string> texts(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

TEST(Tokenize, Examples) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
  };
  // A dot stays inside a word when it has a single digit on each side and no letter follows. So
  // "7.1.2" is one word, while "10.5" gives "10" and "5", and "5.1ch" gives "5" and "1ch". Tabs
  // and punctuation such as "&" or "," don't split.
  const std::vector<Case> cases = {
      {"", {}},
      {" .-_()[]{}", {}},
      {"Film DD5.1 x264", {"Film", "DD5.1", "x264"}},
      {"Film.DTS-HD.MA.7.1-GRP", {"Film", "DTS", "HD", "MA", "7.1", "GRP"}},
      {"Show_S01E02_(720p)", {"Show", "S01E02", "720p"}},
      {"Titel\u3010"
       "4K\u3011Teil\u3000"
       "2",
       {"Titel", "4K", "Teil", "2"}},
      {"Audio 7.1.2 mix", {"Audio", "7.1.2", "mix"}},
      {"Audio.2.0", {"Audio", "2.0"}},
      {"Clip 10.5 H.264 5.1ch", {"Clip", "10", "5", "H", "264", "5", "1ch"}},
      {"Tom & Jerry's, Best+", {"Tom", "&", "Jerry's,", "Best+"}},
      {"a\tb", {"a\tb"}},
      {".5.1", {"5.1"}},
      {"5.", {"5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(tokenize(c.name)), c.words) << c.name;
}

TEST(Tokenize, PositionsCountCharacters) {
  EXPECT_EQ(
      tokenize("Movie.Name.2019.1080p.mkv"),
      (std::vector<Token>{
          {"Movie", 0, 5}, {"Name", 6, 10}, {"2019", 11, 15}, {"1080p", 16, 21}, {"mkv", 22, 25}}));
  // The first word takes three bytes but two characters, so it ends at 2. Byte offsets would shift
  // the words after it.
  EXPECT_EQ(tokenize("\u00C7a va-3D"),
            (std::vector<Token>{{"\u00C7a", 0, 2}, {"va", 3, 5}, {"3D", 6, 8}}));
  // Decomposed text: the combining mark is a character of its own.
  EXPECT_EQ(tokenize("C\u0327a 3D"), (std::vector<Token>{{"C\u0327a", 0, 3}, {"3D", 4, 6}}));
  EXPECT_EQ(tokenize("\U0001F3AC-x"), (std::vector<Token>{{"\U0001F3AC", 0, 1}, {"x", 2, 3}}));
}

TEST(Tokenize, SeparatorSet) {
  const std::vector<char32_t> separators = {
      U' ',      U'\u00A0', U'\u3000', U'(',      U')',      U'[',      U']',      U'{',
      U'}',      U'-',      U'_',      U'\u2010', U'\u2011', U'\u2013', U'\u2014', U'\u3010',
      U'\u3011', U'\uFF08', U'\uFF09', U'\uFF3B', U'\uFF3D', U'\uFF5B', U'\uFF5D', U'.'};
  // Letters on both sides keep "." from being read as a decimal point. The second word starts at 3
  // for each separator, however many bytes that separator takes in UTF-8.
  for (char32_t c : separators) {
    const std::string name = "ab" + unicode::encode_utf8(std::u32string(1, c)) + "cd";
    EXPECT_EQ(tokenize(name), (std::vector<Token>{{"ab", 0, 2}, {"cd", 3, 5}}))
        << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(is_separator(c));
  }
  // Close neighbours of the separators that must not split: U+2012 and U+2015 are dashes next to
  // listed ones, and U+FF0E is the full-width form of the dot.
  const std::vector<char32_t> word_chars = {U'\u2012', U'\t',     U'\n',     U',', U'\'',
                                            U'+',      U'&',      U'!',      U'@', U'#',
                                            U'~',      U'\u2015', U'\uFF0E', U'/', U'\\'};
  for (char32_t c : word_chars) {
    const std::string name = "ab" + unicode::encode_utf8(std::u32string(1, c)) + "cd";
    EXPECT_EQ(tokenize(name).size(), 1u) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(is_separator(c));
  }
}

TEST(Tokenize, DecimalPoint) {
  struct Case {
    std::u32string chars;
    std::size_t index;
    bool decimal;
  };
  // The index must be that of the dot; other positions, even past the end, give false. The digit
  // after the dot must be followed by the end or a separator: U+3011 qualifies, U+2012 doesn't.
  // Before the dot a letter may precede the single digit, as in "a5.1", but another digit may not.
  const std::vector<Case> cases = {
      {U"5.1", 1, true},    {U"x 7.1", 3, true},     {U"2.0-GRP", 1, true},    {U"7.1.2", 1, true},
      {U"7.1.2", 3, true},  {U"a5.1 x", 2, true},    {U"10.5", 2, false},      {U"H.264", 1, false},
      {U"5.1ch", 1, false}, {U".5", 0, false},       {U"5.", 1, false},        {U"5.x", 1, false},
      {U"5,1", 1, false},   {U"5.12", 1, false},     {U"5.1", 0, false},       {U"5.1", 3, false},
      {U"5.1", 99, false},  {U"5.1\u3011", 1, true}, {U"5.1\u2012", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_decimal_point(c.chars, c.index), c.decimal)
        << unicode::encode_utf8(c.chars) << " @" << c.index;
  }
}

TEST(Tokenize, NamesThatAreNotUtf8HaveNoWords) {
  // One bad byte discards the whole name, including the readable "Film" before it.
  EXPECT_TRUE(tokenize("Film\xFF.mkv").empty());
  EXPECT_TRUE(tokenize("\xC3").empty());
}

}  // namespace
}  // namespace keel::core::rules::tokenize
