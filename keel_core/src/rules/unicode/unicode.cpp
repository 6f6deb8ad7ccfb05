#include "keel/core/rules/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "rules/unicode/case_folding_table.hpp"

namespace keel::core::rules::unicode {

namespace detail {

const CaseFoldRow* find_case_fold(char32_t c) noexcept {
  const auto table = case_fold_table();
  const auto it = std::lower_bound(table.begin(), table.end(), c,
                                   [](const CaseFoldRow& row, char32_t v) { return row.from < v; });
  if (it == table.end() || it->from != c) return nullptr;
  return &*it;
}

}  // namespace detail

namespace {

constexpr char32_t kReplacement = 0xFFFD;

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes one code point at `i`. Returns the number of bytes consumed (at least 1) and stores
// the code point, or U+FFFD for the maximal ill-formed subpart starting at `i` (then `valid`
// is cleared).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, bool& valid) noexcept {
  valid = true;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    out = kReplacement;
    valid = false;
    return 1;
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + used >= s.size()) {
      out = kReplacement;
      valid = false;
      return used;
    }
    const auto b = static_cast<unsigned char>(s[i + used]);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      out = kReplacement;
      valid = false;
      return used;
    }
    cp = (cp << 6) | (b & 0x3F);
    ++used;
  }
  out = cp;
  return used;
}

std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) noexcept {
  bool valid = true;
  return decode_one(s, i, out, valid);
}

// `text` when valid, else its repaired form (ill-formed parts as U+FFFD).
std::string_view well_formed(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage = encode_utf8(decode_utf8(text));
  return storage;
}

const icu::Normalizer2& nfc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFC data unavailable");
  return *n;
}

const icu::Normalizer2& nfd_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFD data unavailable");
  return *n;
}

// Normalizes well-formed UTF-8.
std::string normalize(const icu::Normalizer2& norm, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (norm.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  norm.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return out;
}

// Case folding of well-formed UTF-8.
std::string casefold_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_one(text, i, c);
    if (const auto* row = detail::find_case_fold(c)) {
      for (std::uint8_t k = 0; k < row->length; ++k) append_utf8(out, row->to[k]);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Full lower-case mapping of one non-ASCII code point, appended to `out`. The root locale and a
// one-character input leave no room for context rules (final sigma, language tailorings).
void append_lower(std::string& out, char32_t c) {
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) {
    append_utf8(out, kReplacement);
    return;
  }
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || len > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < len;) {
    UChar32 cp = 0;
    U16_NEXT(dst, k, len, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    bool valid = true;
    i += decode_one(text, i, c, valid);
    if (!valid) return false;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += decode_one(text, i, c);
    out.push_back(c);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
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

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string storage;
  return normalize(nfc_instance(), well_formed(text, storage));
}

std::string casefold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_copy(text);
  std::string storage;
  return casefold_utf8(well_formed(text, storage));
}

std::string key(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_copy(text);
  std::string storage;
  const auto& n = nfc_instance();
  return normalize(n, casefold_utf8(normalize(n, well_formed(text, storage))));
}

std::string fold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_copy(text);
  std::string storage;
  const std::string decomposed = normalize(
      nfd_instance(), casefold_utf8(normalize(nfc_instance(), well_formed(text, storage))));
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t i = 0; i < decomposed.size();) {
    char32_t c = 0;
    const std::size_t n = decode_one(decomposed, i, c);
    if (c < 0x80 || u_getCombiningClass(static_cast<UChar32>(c)) == 0) {
      out.append(decomposed, i, n);
    }
    i += n;
  }
  return out;
}

std::string lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower_copy(text);
  std::string storage;
  const std::string_view s = well_formed(text, storage);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_one(s, i, c);
    append_lower(out, c);
    i += n;
  }
  return out;
}

}  // namespace keel::core::rules::unicode
