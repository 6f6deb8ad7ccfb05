/*
 * Decodes, checks, cleans and trims UTF-8. Code that walks bytes as characters rests on
 * decode_next, which turns malformed input into U+FFFD and moves forward on each call, so the
 * loops end. Trimming works on decoded characters; its byte versions decode, trim and encode
 * again, so malformed bytes come back as U+FFFD. Validation and percent decoding refuse bad input
 * instead of repairing it.
 */
#include "keel/core/text.hpp"

#include <unicode/uchar.h>

#include "keel/core/ascii.hpp"

namespace keel::core::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) f(decode_next(s, i));
}

}  // namespace

// Reads the character at i and moves i past it; i must be below s.size(). For E2 82 AC, c starts
// as 0x2, becomes 0x82 and ends as 0x20AC.
char32_t decode_next(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch, as stray
  // continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // With a second byte below A0 the value would fit in two bytes, an overlong form. The F0 bound
    // below does the same for values that fit in three.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed, as it may begin a character of its own: E2 82 41 gives
      // U+FFFD and then A.
      i = j;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  return c;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  // An upper bound, since a decoded character uses up at least one byte.
  out.reserve(bytes.size());
  for_each_char(bytes, [&](char32_t c) { out.push_back(c); });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range have no UTF-8 form; replacing them keeps the
  // output valid.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_char(bytes, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must be there: for "%4", i + 2 is 2 and so is the size, so the text is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = ascii::hex_value(s[i + 1]);
    const int lo = ascii::hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, because one character may span several escapes, as in "%C3%A9". A
  // plus sign stays a plus.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The length consumed helps tell a written U+FFFD from an error, but the lead byte is needed
    // too: F0 9F 98 41 also uses three bytes before it fails.
    const std::size_t start = i;
    const char32_t c = decode_next(bytes, i);
    // A decoded U+FFFD is genuine only when it was written as its three bytes.
    if (c == kReplacement && !(i - start == 3 && b == 0xEF)) return false;
  }
  return true;
}

std::size_t char_count(std::string_view bytes) {
  std::size_t n = 0;
  for_each_char(bytes, [&](char32_t) { ++n; });
  return n;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Tab and line feed count as control characters, and the zero-width joiner lies in 200B to 200F,
// so stripping by this test joins lines and splits combined emoji.
bool is_hidden_or_control(char32_t c) {
  return is_control(c) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) || c == 0x061C || c == 0xFEFF;
}

std::string strip_hidden_and_control(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for_each_char(utf8, [&](char32_t c) {
    if (!is_hidden_or_control(c)) append_utf8(out, c);
  });
  return out;
}

std::u32string_view trim_white_space_end(std::u32string_view chars) {
  std::size_t e = chars.size();
  while (e > 0 && is_white_space(chars[e - 1])) --e;
  return chars.substr(0, e);
}

std::u32string_view trim_white_space(std::u32string_view chars) {
  std::size_t b = 0;
  while (b < chars.size() && is_white_space(chars[b])) ++b;
  return trim_white_space_end(chars.substr(b));
}

std::string trim_white_space(std::string_view utf8) {
  // The decoded temporary lives until the whole expression ends, so the trimmed view into it is
  // still valid while encode_utf8 reads it.
  return encode_utf8(trim_white_space(std::u32string_view(decode_utf8_lossy(utf8))));
}

std::string trim_white_space_end(std::string_view utf8) {
  return encode_utf8(trim_white_space_end(std::u32string_view(decode_utf8_lossy(utf8))));
}

// Empty text is blank. Text with a malformed byte is not, because U+FFFD is not white space.
bool is_blank(std::string_view utf8) {
  bool blank = true;
  for_each_char(utf8, [&](char32_t c) { blank = blank && is_white_space(c); });
  return blank;
}

}  // namespace keel::core::text
