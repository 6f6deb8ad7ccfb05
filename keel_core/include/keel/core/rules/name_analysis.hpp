#pragma once

// Name analysis: what the grouping needs to know of one video file name. A display title, the
// extension as a key, and, when the name ends in a part marker ("Part 2", "cd1", "2 of 3",
// "disc3") or in a numbered suffix after a release code ("abc-123-2", "abc123_b"), the marker's
// number and a group key that every file of the same title shares.
//
// Markers are looked for among the comparison keys of the name's words, directly before the
// trailing technical tokens (resolution, codecs, stereo words), so case does not matter and
// "Movie.Part2.1080p.mkv" is part 2 of "Movie". Digits are ASCII digits only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::core::rules::markers {

/// A part marker at the end of a name (Part 2, cd1, 2 of 3).
struct PartMarker {
  /// The group key: the keys of all words but the marker's, joined with one space. Words after
  /// the marker (trailing tags) stay in it, so parts with different tags never share a key.
  std::string key;
  /// 1 to 99.
  std::uint32_t number = 0;

  friend bool operator==(const PartMarker&, const PartMarker&) = default;
};

/// A numbered suffix after a release code (abc-123-2, abc123_b).
struct SuffixMarker {
  /// The group key: the keys of all words but the suffix, joined with one space.
  std::string key;
  /// 1 to 99; a letter a to d counts as 1 to 4.
  std::uint32_t number = 0;
  /// The suffix was a letter rather than digits; letter and digit suffixes never group.
  bool letter = false;

  friend bool operator==(const SuffixMarker&, const SuffixMarker&) = default;
};

/// What `analyze_name` found in a file name.
struct NameAnalysis {
  /// The key of the text after the last "."; empty when the name has no extension.
  std::string ext;
  /// The display title of the whole name, nothing cut out.
  std::string title;
  /// The part marker at the end of the name.
  std::optional<PartMarker> part;
  /// The numbered suffix; looked for only when there is no part marker.
  std::optional<SuffixMarker> suffix;
  /// The display title with the marker cut out; present exactly when a marker is.
  std::optional<std::string> base_title;
  /// The keys of the words before the marker; empty without a marker.
  std::vector<std::string> title_tokens;

  friend bool operator==(const NameAnalysis&, const NameAnalysis&) = default;
};

/// Analyses one file name (the last path component, extension included). With
/// `strip_site_prefix` (the library setting) a download-site address in front of the stem is
/// removed first (strict form). Pure; never fails.
NameAnalysis analyze_name(std::string_view name, bool strip_site_prefix);

/// The number that a marker word followed by a separate word stands for ("part" "2" gives 2,
/// "cd" "b" gives 2): 1 to 99 in one to three digits, or a single letter a to d. "dvd" with 5
/// or 9 is a disc type, not a number. Both arguments are keys.
std::optional<std::uint32_t> separated_part_number(std::string_view word, std::string_view token);

/// The number of a word that glues a marker word to its digits ("part2", "cd01", "dvd3"): 1 to
/// 99 in one to three digits; "dvd5" and "dvd9" are disc types. The argument is a key.
std::optional<std::uint32_t> glued_part_number(std::string_view token);

}  // namespace keel::core::rules::markers
