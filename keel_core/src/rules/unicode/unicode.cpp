/*
 * Builds the normalized, folded and lower-cased forms of UTF-8 text from ICU and the case-folding
 * table. The public conversions first take a shortcut for pure ASCII and otherwise repair
 * ill-formed input before ICU or the table sees it. One form keeps accents for exact keys, another
 * drops them for loose comparison. Failures inside ICU normalization are thrown as runtime_error.
 */
#include "keel/core/rules/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "keel/core/ascii.hpp"
#include "rules/unicode/case_folding_table.hpp"

namespace keel::core::rules::unicode {

namespace detail {

// Relies on the table being sorted by `from`. lower_bound gives the first row not below `c`, which
// may belong to a later character, hence the equality check.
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

using ascii::lowered;

// `text` when valid, else its repaired form (ill-formed parts as U+FFFD).
std::string_view well_formed(std::string_view text, std::string& storage) {
  // The view points into either `text` or `storage`, so both must outlive it.
  if (is_valid_utf8(text)) return text;
  storage = core::text::to_valid_utf8(text);
  return storage;
}

const icu::Normalizer2& nfc_instance() {
  // ICU functions do nothing when handed a failure code, so the status has to start at
  // U_ZERO_ERROR. The instance belongs to ICU and must not be deleted.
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
  // The check may have left a failure code, which would turn the next call into a no-op.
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
      out.push_back(ascii::to_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    const std::size_t start = i;
    // decode_next moves `i` past the character, so start to i are its bytes, copied as they are
    // when no row exists.
    const char32_t c = core::text::decode_next(text, i);
    if (const auto* row = detail::find_case_fold(c)) {
      // One character can fold to several: "ß" becomes "ss".
      for (std::uint8_t k = 0; k < row->length; ++k) append_utf8(out, row->to[k]);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Full lower-case mapping of one non-ASCII code point, appended to `out`. The root locale and a
// one-character input leave no room for context rules (final sigma, language tailorings).
void append_lower(std::string& out, char32_t c) {
  // A code point above U+FFFF takes two UTF-16 units.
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
  // A result too long for `dst` is reported as a failure too; the character then stays as it was.
  if (U_FAILURE(status) || len > 8) {
    append_utf8(out, c);
    return;
  }
  // One character may lower to several, such as "İ" to "i" and a combining dot, and a unit pair
  // has to be joined again before it is written as UTF-8.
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

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string storage;
  return normalize(nfc_instance(), well_formed(text, storage));
}

std::string casefold(std::string_view text) {
  if (is_ascii(text)) return lowered(text);
  std::string storage;
  return casefold_utf8(well_formed(text, storage));
}

// Normalizes a second time because folding can leave text that is no longer NFC. Accents are kept,
// so "É" and "é" share a key but "e" has another.
std::string key(std::string_view text) {
  if (is_ascii(text)) return lowered(text);
  std::string storage;
  const auto& n = nfc_instance();
  return normalize(n, casefold_utf8(normalize(n, well_formed(text, storage))));
}

// Decomposes after folding so that marks stand alone and can be dropped: "É" becomes "é", then "e"
// and U+0301, then "e". Marks of combining class 0 stay, and the result is not composed again.
std::string fold(std::string_view text) {
  if (is_ascii(text)) return lowered(text);
  std::string storage;
  const std::string decomposed = normalize(
      nfd_instance(), casefold_utf8(normalize(nfc_instance(), well_formed(text, storage))));
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t i = 0; i < decomposed.size();) {
    const std::size_t start = i;
    const char32_t c = core::text::decode_next(decomposed, i);
    if (c < 0x80 || u_getCombiningClass(static_cast<UChar32>(c)) == 0) {
      out.append(decomposed, start, i - start);
    }
  }
  return out;
}

// Changes case only: unlike key and fold it does not normalize, so composed and decomposed
// spellings remain different.
std::string lower(std::string_view text) {
  if (is_ascii(text)) return lowered(text);
  std::string storage;
  const std::string_view s = well_formed(text, storage);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii::to_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    append_lower(out, core::text::decode_next(s, i));
  }
  return out;
}

}  // namespace keel::core::rules::unicode
