#pragma once

// File-name tokenizer: cuts a name (or a stem or title) into words at separator characters and
// keeps each word's position, counted in characters (Unicode scalar values), not bytes.
//
// Separators: space, U+00A0, U+3000; ( ) [ ] { }; "-" and "_"; U+2010, U+2011, U+2013, U+2014;
// U+3010, U+3011; the fullwidth brackets U+FF08, U+FF09, U+FF3B, U+FF3D, U+FF5B, U+FF5D; and
// "." except where it is a decimal point (5.1, 7.1, the parts of 7.1.2). Everything else,
// including tabs, commas, apostrophes, "+" and "&", belongs to words.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keel::core::rules::tokenize {

/// One word of a name.
struct Token {
  /// The word's characters as they are in the name (case and normalization form unchanged).
  std::string text;
  /// Index of the word's first character.
  std::size_t start = 0;
  /// Index one past the word's last character.
  std::size_t end = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

/// True for a character of the separator set, full stop included.
bool is_separator(char32_t c) noexcept;

/// Whether the full stop at `index` of `chars` is a decimal point: exactly one ASCII digit
/// before it, an ASCII digit after it, and after that digit the end, a separator or a full
/// stop. An index at or past the end gives false.
bool is_decimal_point(std::span<const char32_t> chars, std::size_t index) noexcept;

/// The words of `name`, in order; runs of separators produce no empty words. A name that is
/// not valid UTF-8 has no words (such names are ignored everywhere), so the result is empty.
std::vector<Token> tokenize(std::string_view name);

}  // namespace keel::core::rules::tokenize
