/*
 * Verifies the Unicode layer from the bottom up. The case folding table is checked for its shape,
 * for selected rows and against ICU for each code point. UTF-8 checking, decoding and encoding
 * come next, and then the functions that map UTF-8 text to UTF-8 text: nfc, casefold, key, fold
 * and lower. These differ in how much they erase: casefold removes case, key also unifies composed
 * and decomposed accents, and fold drops the accents too.
 */
#include "keel/core/rules/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/unicode/case_folding_table.hpp"

namespace keel::core::rules::unicode {
namespace {

TEST(CaseFoldingTable, HasTheRowsOfStatusCAndF) {
  const auto table = detail::case_fold_table();
  ASSERT_EQ(table.size(), 1530u);
  EXPECT_EQ(table.front().from, 0x41u);
  EXPECT_EQ(table.back().from, 0x1E921u);
  // This check lets equal neighbours pass, so the adjacent_find below it rules out duplicates; in
  // a sorted table equal values are always side by side. Together they ensure one row at most per
  // code point.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.from < b.from; }));
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.from == b.from; }),
            table.end());
  // Rows that fold to more than one character, such as U+00DF, which becomes "ss".
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& r) { return r.length > 1; }),
            104);
}

TEST(CaseFoldingTable, TellingRows) {
  struct Case {
    char32_t from;
    std::u32string to;
  };
  const std::vector<Case> cases = {
      {0x41, U"a"},
      {0x5A, U"z"},
      {0xB5, U"\u03BC"},
      {0xDF, U"ss"},
      {0x130, U"i\u0307"},
      {0x149, U"\u02BCn"},
      {0x3A3, U"\u03C3"},
      {0x3C2, U"\u03C3"},
      {0x1E9E, U"ss"},
      {0x1F88, U"\u1F00\u03B9"},
      {0x212A, U"k"},
      {0xFB03, U"ffi"},
      {0x1E921, U"\U0001E943"},
  };
  for (const auto& c : cases) {
    // The lookup returns a pointer, null for a character that folds to itself, so it has to be
    // asserted before the row is read.
    const auto* row = detail::find_case_fold(c.from);
    ASSERT_NE(row, nullptr) << std::hex << static_cast<unsigned>(c.from);
    // The text is built from the row's length, so the comparison doesn't depend on a terminator in
    // the row.
    EXPECT_EQ(std::u32string(row->to, row->length), c.to) << std::hex << unsigned(c.from);
  }
  // Simple (S) and Turkic (T) rows are not used; letters without a row fold to themselves.
  EXPECT_EQ(detail::find_case_fold(0x1E9E)->length, 2);  // F kept, S dropped
  EXPECT_EQ(detail::find_case_fold(0x61), nullptr);
  EXPECT_EQ(detail::find_case_fold(0x3C3), nullptr);
  EXPECT_EQ(detail::find_case_fold(0x4E00), nullptr);
}

// ICU 72 carries the same Unicode 15 folding; the generated table must agree with it on every
// code point (full folding, default options).
TEST(CaseFoldingTable, AgreesWithIcuEverywhere) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs and not characters in their own right, so there is
    // nothing to compare for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // One code point needs at most two UTF-16 units.
    UChar src[2];
    int32_t len = 0;
    UBool err = false;
    U16_APPEND(src, len, 2, c, err);
    ASSERT_FALSE(err);
    // A full folding has at most three characters, so eight units are enough. A result that didn't
    // fit would set an error status and fail the assertion below.
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strFoldCase(dst, 8, src, len, U_FOLD_CASE_DEFAULT, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::u32string icu;
    // U16_NEXT moves k on by one unit, or by two for a surrogate pair, which is why the loop
    // header has no increment.
    for (int32_t k = 0; k < n;) {
      UChar32 x;
      U16_NEXT(dst, k, n, x);
      icu.push_back(static_cast<char32_t>(x));
    }
    const auto* row = detail::find_case_fold(c);
    // A missing row means the character folds to itself, so the table can leave out unchanged
    // characters and still agree with ICU.
    const std::u32string ours = row ? std::u32string(row->to, row->length) : std::u32string(1, c);
    ASSERT_EQ(ours, icu) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x8E\xAC", true},   // 🎬
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // invalid lead
      {"\xFF", false},
      {std::string("film\xFF.mkv"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, DecodeReplacesEachMaximalIllFormedPart) {
  // E2 82 is the correct start of a three-byte sequence, so the two bytes together become one
  // U+FFFD, and the "z" that broke the sequence is kept.
  EXPECT_EQ(decode_utf8("a\xE2\x82z"), U"a\uFFFDz");
  // C0 can't start any sequence and 80 can't stand alone, so each byte gets its own replacement.
  EXPECT_EQ(decode_utf8("\xC0\x80"), U"\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8("\xF0\x9F\x8E"), U"\uFFFD");
  EXPECT_EQ(decode_utf8("\xC3\xA9\xF0\x9F\x8E\xAC"), U"\u00E9\U0001F3AC");
  EXPECT_EQ(encode_utf8(U"\u00E9\U0001F3AC"), "\xC3\xA9\xF0\x9F\x8E\xAC");
  // A lone surrogate can't be written in UTF-8, so encoding puts out the bytes of U+FFFD instead.
  EXPECT_EQ(encode_utf8(std::u32string(1, char32_t{0xD800})), "\xEF\xBF\xBD");
}

struct MapCase {
  std::string in;
  std::string out;
};

TEST(TextKeys, Nfc) {
  // The row with U+1E9B comes back unchanged although it is taken apart on the way: the dot below
  // sorts before the dot above, no composed long s with a dot below exists, and the dot above then
  // joins the long s again.
  const std::vector<MapCase> cases = {
      {"Film.MKV", "Film.MKV"},
      {"e\u0301", "\u00E9"},
      {"\u00E9", "\u00E9"},
      {"A\u030A", "\u00C5"},
      {"\u212B", "\u00C5"},  // angstrom sign is a canonical singleton
      {"\u1E9B\u0323", "\u1E9B\u0323"},
      {"q\u0307\u0323", "q\u0323\u0307"},  // canonical reordering
  };
  for (const auto& c : cases) EXPECT_EQ(nfc(c.in), c.out) << c.in;
}

TEST(TextKeys, CasefoldKeyFold) {
  struct Case {
    std::string in;
    std::string casefold;
    std::string key;
    std::string fold;
  };
  // casefold doesn't compose, so a decomposed accent stays in two characters until key joins it.
  // For U+0130 the dot left by folding is a combining mark, which fold drops. For U+1F88 the iota
  // has become a full letter, so it survives even fold.
  const std::vector<Case> cases = {
      {"Stra\u00DFe", "strasse", "strasse", "strasse"},
      {"STRASSE", "strasse", "strasse", "strasse"},
      {"\u00C9mile", "\u00E9mile", "\u00E9mile", "emile"},
      {"E\u0301mile", "e\u0301mile", "\u00E9mile", "emile"},
      {"\uFB03", "ffi", "ffi", "ffi"},
      {"\u0130", "i\u0307", "i\u0307", "i"},
      {"\u212A", "k", "k", "k"},
      {"\u00B5", "\u03BC", "\u03BC", "\u03BC"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3", "\u03C3\u03B1\u03C3", "\u03C3\u03B1\u03C3"},
      {"\u1F88", "\u1F00\u03B9", "\u1F00\u03B9", "\u03B1\u03B9"},
      {"ABC-123 [x]", "abc-123 [x]", "abc-123 [x]", "abc-123 [x]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casefold(c.in), c.casefold) << c.in;
    EXPECT_EQ(key(c.in), c.key) << c.in;
    EXPECT_EQ(fold(c.in), c.fold) << c.in;
  }
  // Composed and decomposed forms have one key.
  EXPECT_EQ(key("\u00E9"), key("e\u0301"));
  EXPECT_EQ(key("\u00E9"), "\u00E9");
  // key keeps accents, fold does not.
  EXPECT_NE(key("\u00C9mile"), key("Emile"));
  EXPECT_EQ(fold("\u00C9mile"), fold("Emile"));
}

TEST(TextKeys, LowerIsPerCharacterWithoutContext) {
  // Each character is mapped without looking at its neighbours, so a capital sigma at the end of a
  // word gives the ordinary small one. The result can be longer than the input: U+0130 becomes two
  // characters.
  const std::vector<MapCase> cases = {
      {"ABC xyz", "abc xyz"}, {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // no final sigma
      {"\u0130", "i\u0307"},  {"\u00C9MILE", "\u00E9mile"},
      {"\u1E9E", "\u00DF"},  // lower, unlike casefold, keeps sharp s
      {"\u212A", "k"},        {"SBS \u0414", "sbs \u0434"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(TextKeys, AsciiFastPathLowersOnlyLetters) {
  std::string all;
  // Starts at 0, so the string holds a NUL byte, and a function that stopped at it would return
  // too little.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string expected = all;
  for (char& c : expected) {
    // Small ASCII letters lie 32 above the capitals; the limits keep neighbours such as "@" and
    // "[" unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  EXPECT_EQ(casefold(all), expected);
  EXPECT_EQ(key(all), expected);
  EXPECT_EQ(fold(all), expected);
  EXPECT_EQ(lower(all), expected);
  EXPECT_EQ(nfc(all), all);
  // The slow path (one non-ASCII character) treats the ASCII part the same way.
  EXPECT_EQ(key(all + "\u00E9"), expected + "\u00E9");
}

// Unlike tokenize, which gives no words for such input, these functions carry on with U+FFFD.
// Different bad bytes can therefore end up as the same text.
TEST(TextKeys, IllFormedInputReadsAsReplacementCharacter) {
  EXPECT_EQ(nfc("a\xFF"), "a\uFFFD");
  EXPECT_EQ(key("A\xFF"), "a\uFFFD");
  EXPECT_EQ(fold("A\xC3"), "a\uFFFD");
  EXPECT_EQ(lower("A\x80"), "a\uFFFD");
}

}  // namespace
}  // namespace keel::core::rules::unicode
