#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// UTF-8 and character helpers shared by every component that cleans or measures text.
/// Characters are Unicode scalar values.
namespace keel::core::text {

/// Decodes the character at `pos` (below bytes.size()) and moves `pos` past it. An ill-formed
/// sequence gives U+FFFD and `pos` moves past its maximal subpart (the longest prefix that could
/// still begin a valid sequence): "\xE2\x82" is one U+FFFD, "\xFF\xFE" two, "\xC0\x80" two.
char32_t decode_next(std::string_view bytes, std::size_t& pos) noexcept;
/// Decodes UTF-8; every invalid sequence (each maximal ill-formed subpart) becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
/// Encodes scalar values as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
std::string encode_utf8(std::u32string_view chars);
/// Appends one character as UTF-8.
void append_utf8(std::string& out, char32_t c);
/// `bytes` with every invalid sequence replaced by U+FFFD (valid input comes back unchanged).
std::string to_valid_utf8(std::string_view bytes);
/// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
/// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes) noexcept;
/// Percent-decodes `s` (a "+" stays a "+"); none when an escape is malformed or the result is
/// not UTF-8.
std::optional<std::string> percent_decode(std::string_view s);
/// Number of characters of the lossy decoding.
std::size_t char_count(std::string_view bytes);

/// The Unicode White_Space property.
bool is_white_space(char32_t c);
/// C0 and C1 control characters: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);
/// Characters that break a line or hide or reorder text without showing: the controls above,
/// the bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069),
/// the line and paragraph separators (U+2028, U+2029), the zero-width space, joiners and
/// direction marks (U+200B..U+200F), the Arabic letter mark (U+061C) and the byte order
/// mark / zero-width no-break space (U+FEFF).
bool is_hidden_or_control(char32_t c);

/// Single-line text: decodes lossily and drops every character for which
/// `is_hidden_or_control` holds. Nothing else changes (no trimming).
std::string strip_hidden_and_control(std::string_view utf8);

/// Removes White_Space characters from both ends (lossy decoding; result is valid UTF-8).
std::string trim_white_space(std::string_view utf8);
/// Removes White_Space characters from the end only.
std::string trim_white_space_end(std::string_view utf8);
/// The same on decoded characters: the part of `chars` without White_Space at either end.
std::u32string_view trim_white_space(std::u32string_view chars);
/// The part of `chars` without White_Space at the end.
std::u32string_view trim_white_space_end(std::u32string_view chars);
/// Whether the text holds nothing but White_Space characters (true for empty text).
bool is_blank(std::string_view utf8);

}  // namespace keel::core::text
