/*
 * Checks the ASCII helpers for hex digits, spaces and case-free comparison with tables of inputs
 * and expected answers. The tables lean on the characters just outside each accepted range and on
 * non-ASCII input, where a loose range check or a locale-aware one would answer differently.
 */
#include "keel/core/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace keel::core::ascii {
namespace {

// '/' and ':' sit directly around the digits, '@' and '`' directly before 'A' and 'a', and 'G' and
// 'g' directly after the last hex letters.
TEST(Ascii, HexDigitsAndTheirValues) {
  // Each character with its value; -1 for none.
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},       {U'9', 9},  {U'a', 10},  {U'f', 15},      {U'A', 10}, {U'F', 15},
      {U'g', -1},      {U'G', -1}, {U'/', -1},  {U':', -1},      {U'@', -1}, {U'`', -1},
      {U' ', -1},      {U'x', -1}, {U'\0', -1}, {U'\u0661', -1},  // ARABIC-INDIC DIGIT ONE
      {U'\uFF21', -1},                                            // FULLWIDTH A
  };
  for (const auto& [c, value] : cases) {
    EXPECT_EQ(hex_value(c), value) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(is_hex_digit(c), value >= 0) << static_cast<std::uint32_t>(c);
  }
  // A byte above 0x7F is negative as a char and no digit.
  EXPECT_FALSE(is_hex_digit('\xC3'));
  EXPECT_EQ(hex_value('\xC3'), -1);
}

TEST(Ascii, SpaceIsTheSixBytesOfTheCLocale) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r'}) {
    EXPECT_TRUE(is_space(c)) << static_cast<std::uint32_t>(c);
  }
  // '\b' and U+000E are the direct neighbours of the range from '\t' to '\r'; U+0085, U+00A0 and
  // U+3000 are spaces in Unicode but not here.
  for (char32_t c : {U'\0', U'\b', U'\x0E', U'\x1F', U'!', U'_', U'\u0085', U'\u00A0', U'\u3000'}) {
    EXPECT_FALSE(is_space(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(is_space('\xA0'));
}

// Only A-Z and a-z meet; every other byte, UTF-8 ones included, must match exactly.
TEST(Ascii, CaseFreeComparisonsFoldOnlyAsciiLetters) {
  // `starts` and `ends` say whether `text` begins or ends with `other`, not the reverse.
  struct Case {
    std::string_view text;
    std::string_view other;
    bool equal;
    bool starts;
    bool ends;
  };
  // '[' and '{' (0x5B, 0x7B), '@' and '`', and the last bytes of the two accented letters (0x89,
  // 0xA9) differ only in bit 0x20, so folding by that bit without a letter check would match them.
  const Case cases[] = {
      {"Content-Length", "content-length", true, true, true},
      {"MacOS", "macos", true, true, true},
      {"766F726C-rest", "766f726c", false, true, false},
      {"x-766F726C", "766f726c", false, false, true},
      {"INF", "inf", true, true, true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false, false, false},
      {"[", "{", false, false, false},
      {"@", "`", false, false, false},
      {"ab", "abc", false, false, false},
      {"", "", true, true, true},
      {"abc", "", false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.text, c.other), c.equal) << c.text;
    EXPECT_EQ(starts_with_ci(c.text, c.other), c.starts) << c.text;
    EXPECT_EQ(ends_with_ci(c.text, c.other), c.ends) << c.text;
  }
  EXPECT_EQ(lowered("Reason PHRASE \xC3\x89 [Z]"), "reason phrase \xC3\x89 [z]");
  // Compiles only while the function stays usable in constant expressions.
  static_assert(starts_with_ci("Vorelan", "VOR"));
}

}  // namespace
}  // namespace keel::core::ascii
