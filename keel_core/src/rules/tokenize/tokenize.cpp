/*
 * Splits a name into words at separators and records for each word both its exact bytes and its
 * range in code points. A dot is normally a separator, but the decimal test, which looks at its
 * neighbours, can keep it inside a word.
 */
#include "keel/core/rules/tokenize.hpp"

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::tokenize {

namespace {

constexpr auto is_ascii_digit = ascii::is_digit;

}  // namespace

bool is_separator(char32_t c) noexcept {
  switch (c) {
    case U' ':
    case U'\u00A0':
    case U'\u3000':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'-':
    case U'_':
    case U'\u2010':
    case U'\u2011':
    case U'\u2013':
    case U'\u2014':
    case U'\u3010':
    case U'\u3011':
    case U'\uFF08':
    case U'\uFF09':
    case U'\uFF3B':
    case U'\uFF3D':
    case U'\uFF5B':
    case U'\uFF5D':
    case U'.':
      return true;
    default:
      return false;
  }
}

// True for one digit on each side, followed by the end or a separator: the dot in "v1.5" counts,
// those in "10.5" and "1.55" do not. In "1.5.2" both dots pass, so it stays one word.
bool is_decimal_point(std::span<const char32_t> c, std::size_t i) noexcept {
  const std::size_t n = c.size();
  if (i == 0 || i + 1 >= n || c[i] != U'.') return false;
  if (!is_ascii_digit(c[i - 1]) || !is_ascii_digit(c[i + 1])) return false;
  if (i >= 2 && is_ascii_digit(c[i - 2])) return false;
  return i + 2 >= n || is_separator(c[i + 2]);
}

std::vector<Token> tokenize(std::string_view name) {
  std::vector<Token> tokens;
  if (!unicode::is_valid_utf8(name)) return tokens;
  const std::u32string chars = unicode::decode_utf8(name);

  // Byte offset of every character, so a word's text is a slice of the name itself.
  std::vector<std::size_t> offsets;
  offsets.reserve(chars.size() + 1);
  std::size_t byte = 0;
  for (char32_t c : chars) {
    offsets.push_back(byte);
    // The UTF-8 length of the character; the sums match the name's bytes because it was checked as
    // valid.
    byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  // One extra entry, so a word that ends the name can read offsets[end].
  offsets.push_back(byte);

  bool open = false;
  std::size_t start = 0;
  // `end` is exclusive. In "é_b" the word "b" has range 2 to 3 but takes bytes 3 to 4.
  auto close = [&](std::size_t end) {
    tokens.push_back(
        Token{std::string(name.substr(offsets[start], offsets[end] - offsets[start])), start, end});
    open = false;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const bool word_char = !is_separator(chars[i]) || is_decimal_point(chars, i);
    if (word_char) {
      if (!open) {
        open = true;
        start = i;
      }
    } else if (open) {
      close(i);
    }
  }
  // No separator follows the last word, so it is closed here.
  if (open) close(chars.size());
  return tokens;
}

}  // namespace keel::core::rules::tokenize
