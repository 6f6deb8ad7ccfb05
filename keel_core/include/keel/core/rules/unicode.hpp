#pragma once

// Text keys of names: normalization, case folding and the UTF-8 helpers every naming rule uses.
//
// All functions are pure and thread-safe. They take UTF-8 and return UTF-8. Input that is not
// valid UTF-8 is read as if each ill-formed sequence were U+FFFD; callers that must ignore such
// names (candidates, folders, identifiers) test `is_valid_utf8` first.

#include <cstddef>
#include <string>
#include <string_view>

#include "keel/core/text.hpp"

namespace keel::core::rules::unicode {

/// True when every byte is below 0x80.
bool is_ascii(std::string_view text) noexcept;

// The UTF-8 helpers are the core's (keel/core/text.hpp), under the names the rules use.
using core::text::append_utf8;
using core::text::encode_utf8;
using core::text::is_valid_utf8;

/// The code points of `text`. Each maximal ill-formed subsequence becomes one U+FFFD.
inline std::u32string decode_utf8(std::string_view text) {
  return core::text::decode_utf8_lossy(text);
}

/// Unicode Normalization Form C (Unicode 15). Pure ASCII is copied unchanged.
std::string nfc(std::string_view text);

/// Every code point replaced by its full case folding (statuses C and F of CaseFolding.txt);
/// no normalization.
std::string casefold(std::string_view text);

/// The comparison key: two names are the same up to case and normalization form exactly when
/// their keys are equal. nfc, then casefold, then nfc again.
std::string key(std::string_view text);

/// The loose ordering key: like `key`, but also blind to accents and other combining marks.
/// The result stays canonically decomposed.
std::string fold(std::string_view text);

/// Full lower-case mapping of each character, without context (capital sigma always becomes
/// U+03C3, never the final sigma) and without locale tailoring.
std::string lower(std::string_view text);

}  // namespace keel::core::rules::unicode
