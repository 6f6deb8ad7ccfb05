#pragma once

// Title cleaning: readable titles from name stems, download-site prefixes, and folder names
// that may serve as a title. Pure functions over characters (Unicode scalar values). This
// module holds no word lists: which words are release tags is the name analysis' business; it
// hands `clean_title` the span to cut.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keel::core::rules::title {

/// A span of character positions, end exclusive, as `tokenize::Token` positions.
struct CharSpan {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const CharSpan&, const CharSpan&) = default;
};

/// A readable title from a name stem. When `cut` is given, that span and the separators
/// directly before it are replaced by one space. A stem without spaces has its "_" and
/// non-decimal "." turned into spaces; empty bracket pairs and spaces just inside brackets go;
/// stray dash words at the start, the end and in runs go; spaces collapse. When nothing is
/// left the stem is returned exactly as passed in (so is a stem that is not valid UTF-8).
std::string clean_title(std::string_view stem, std::optional<CharSpan> cut = std::nullopt);

/// The name without the download-site addresses in front of it ("www.site.com@Film.mkv" gives
/// "Film.mkv"; several in a row all go). `loose` also removes a code between two at signs
/// ("My Site@ABC123@Film" gives "Film"). When nothing but separators would remain, or the name
/// is not valid UTF-8, the name comes back unchanged. Leading separators of the rest stay.
std::string strip_site_prefix(std::string_view name, bool loose);

/// The words concatenated without separators, every maximal run of ASCII digits written
/// without its leading zeros ("0" for a run of zeros): film, 02, x gives "film2x".
std::string compact_key(std::span<const std::string> words);

/// The folder's own name (after the last "/" of `folder_path`), cleaned, when it names the same
/// as a member file: the `compact_key` of the `unicode::key` of its tokens equals the
/// `compact_key` of `member_words` (the keys of the file's title tokens). With `strip` (the
/// library setting "strip_site_prefix") the folder name loses its site prefixes first (loose).
/// None when the folder name has no words or says something else.
std::optional<std::string> folder_title(std::string_view folder_path,
                                        std::span<const std::string> member_words, bool strip);

}  // namespace keel::core::rules::title
