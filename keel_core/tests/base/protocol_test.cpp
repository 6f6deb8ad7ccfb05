/*
 * Checks, mostly with tables of byte strings, how client names are cleaned and how UTF-8, well
 * formed or not, is decoded, encoded, counted and trimmed. A name loses its control and hidden
 * characters, is cut to 64 characters and trimmed at both ends, and becomes nullopt if nothing is
 * left. Malformed bytes turn into U+FFFD instead of being dropped. Some literals are split in two
 * because a hex escape would otherwise swallow a following letter such as "a" or "c".
 */
#include "keel/core/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keel/core/text.hpp"

namespace text = keel::core::text;
using keel::core::protocol::sanitize_client_name;

namespace {

// U+FFFD in UTF-8, the replacement for malformed input.
const std::string kFffd = "\xef\xbf\xbd";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeClientName, Cases) {
  // The limit counts characters, not bytes: 70 two-byte characters are cut to 64, which is 128
  // bytes. Trimming must also follow the cut: 63 letters and " more" are cut to 63 letters and a
  // space, and that space then goes. In the last case the hidden character is removed first, so
  // the 64th character is again the space.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Living Room\x07 TV  ", "Living Room TV"},
      {repeat("a", 70), repeat("a", 64)},
      {repeat("a", 63) + " more", repeat("a", 63)},
      {repeat("\xc3\xa9", 70), repeat("\xc3\xa9", 64)},
      {"\x01\x02\x1f\x7f", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", kFffd + kFffd},
      {"ab\xe2\x80\xae"
       "cd",
       "abcd"},  // U+202E
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa9",
       "ab"},  // U+2066, U+2069
      {"\xc2\x85"
       "TV\xc2\x9f",
       "TV"},  // C1 controls
      {"\xc2\xa0"
       "TV\xe3\x80\x80",
       "TV"},  // NBSP, ideographic space
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},                    // inner white space stays
      {"\xef\xbf\xbd", kFffd},  // U+FFFD itself stays
      // Line and paragraph separators, zero-width and direction marks, the Arabic letter mark
      // and the byte order mark are dropped too.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\x8b"
       "d\xe2\x80\x8c"
       "e\xe2\x80\x8d"
       "f\xe2\x80\x8e"
       "g\xe2\x80\x8f"
       "h\xd8\x9c"
       "i\xef\xbb\xbf"
       "j",
       "abcdefghij"},
      {"\xef\xbb\xbf\xe2\x80\x8b", std::nullopt},
      // A hidden character between a space and the cut does not hide the trailing space.
      {repeat("a", 63) + "\xe2\x80\x8b b", repeat("a", 63)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_client_name(in), want) << in;
}

TEST(Utf8, LossyDecoding) {
  // A sequence that starts correctly but breaks off gives one U+FFFD for all its bytes, as the two
  // bytes of "\xe2\x82" do. If the second byte is not allowed after the first, each byte is
  // replaced alone, so the three bytes of an encoded surrogate give three.
  const std::pair<std::string, std::u32string> cases[] = {
      {"a\xc3\xa9", U"a\u00e9"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xe2\x82", U"\uFFFD"},
      {"\xe2\x82"
       "a",
       U"\uFFFD"
       "a"},
      {"\xff\xfe", U"\uFFFD\uFFFD"},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xc0\xaf", U"\uFFFD\uFFFD"},                      // overlong
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xf0\x9f\x98", U"\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::decode_utf8_lossy(in), want) << in;
  // U+FFFD written out is valid input, so validity can't be judged by looking for U+FFFD in the
  // decoded text.
  EXPECT_TRUE(text::is_valid_utf8("\xef\xbf\xbd"));
  EXPECT_TRUE(text::is_valid_utf8("plain \xf0\x9f\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xef\xbf"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));
  EXPECT_EQ(text::to_valid_utf8("a\xff"
                                "b"),
            "a" + kFffd + "b");
  // Three characters from seven bytes: one, two and four bytes long.
  EXPECT_EQ(text::char_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(text::encode_utf8(U"a\U0001F600"), "a\xf0\x9f\x98\x80");
}

TEST(Text, WhiteSpaceAndCleaning) {
  EXPECT_TRUE(text::is_white_space(U'\u00a0'));
  EXPECT_TRUE(text::is_white_space(U'\u2003'));
  EXPECT_TRUE(text::is_white_space(U'\u0085'));
  EXPECT_FALSE(text::is_white_space(U'\u200b'));  // zero-width space is not White_Space
  EXPECT_FALSE(text::is_white_space(U'a'));
  EXPECT_EQ(text::trim_white_space("\t a b\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(text::trim_white_space_end("  a  "), "  a");
  EXPECT_TRUE(text::is_blank(" \t\xc2\xa0"));
  EXPECT_TRUE(text::is_blank(""));
  EXPECT_FALSE(text::is_blank(" x "));
  // The tab is removed, not turned into a space, so "a" and "b" join; the outer spaces stay
  // because this function does not trim.
  EXPECT_EQ(text::strip_hidden_and_control(" a\tb\xe2\x80\xae"
                                           "c\xe2\x80\xa8 "),
            " abc ");
  // U+009F is the last C1 control; U+00A0 right after it counts as white space instead.
  EXPECT_TRUE(text::is_control(U'\u009f'));
  EXPECT_FALSE(text::is_control(U'\u00a0'));
}

}  // namespace
