#pragma once

// Which files of a library folder become library entries, and which folders the scanner skips.
// Names arrive as the raw bytes of the OS name; a name that is not valid UTF-8 is never a
// candidate and its folder is always skipped, so such names never reach the other rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core::rules::candidates {

/// The 21 video extensions, as keys.
inline constexpr std::array<std::string_view, 21> kVideoExtensions = {
    "mp4", "m4v", "mov",  "mkv", "mk3d", "ts",   "m2ts", "mts",  "avi", "wmv", "asf",
    "flv", "3gp", "webm", "ogv", "divx", "rmvb", "mpg",  "mpeg", "iso", "bdmv"};

/// Suffixes of files that are still being downloaded, in the order they are tried.
inline constexpr std::array<std::string_view, 12> kPartialDownloadSuffixes = {
    ".part", ".crdownload", ".tmp",      ".temp",     ".!qb",     ".!ut",
    ".bc!",  ".aria2",      ".download", ".filepart", ".partial", ".opdownload"};

/// File names that are never titles, as keys.
inline constexpr std::array<std::string_view, 4> kJunkNames = {"thumbs.db", "ehthumbs.db",
                                                               "ehthumbs_vista.db", "desktop.ini"};

/// Folder names the scanner never enters, as keys.
inline constexpr std::array<std::string_view, 15> kIgnoredFolders = {"@tmp",
                                                                     "bdmv",
                                                                     "@eadir",
                                                                     "#recycle",
                                                                     "@recycle",
                                                                     "recycler",
                                                                     "__macosx",
                                                                     "#snapshot",
                                                                     "lost+found",
                                                                     "certificate",
                                                                     "$recycle.bin",
                                                                     "temporary items",
                                                                     "@recently-snapshot",
                                                                     "network trash folder",
                                                                     "system volume information"};

/// The normalised form of a file name on which all naming rules work: NFC, without full stops
/// and spaces at the end (unless nothing else is left). Expects valid UTF-8.
std::string rule_name(std::string_view name);

/// A rule name split at its last full stop.
struct StemExt {
  /// Everything before the last full stop.
  std::string stem;
  /// The `unicode::key` of everything after it; empty when the name ends in a full stop.
  std::string ext;

  friend bool operator==(const StemExt&, const StemExt&) = default;
};

/// Stem and extension key of a rule name; none when it has no full stop, or its only full
/// stop is its first character.
std::optional<StemExt> split_extension(std::string_view rule_name);

/// The keys of the rule names of every name in one folder (files and folders), against which
/// a candidate checks for an unfinished download of itself. Built once per folder listing.
class SiblingSet {
 public:
  SiblingSet() = default;

  /// Adds one OS name of the folder; a name that is not valid UTF-8 is left out.
  void add_name(std::string_view name);

  /// Whether the set holds `key` (a `unicode::key` of a rule name).
  bool contains_key(std::string_view key) const;

  std::size_t size() const noexcept { return keys_.size(); }

  /// The set of all names of a listing, e.g. of `FsEntry::name` values.
  template <class Range, class Proj>
  static SiblingSet from(const Range& entries, Proj name_of) {
    SiblingSet set;
    for (const auto& e : entries) set.add_name(name_of(e));
    return set;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
};

/// Whether a regular file becomes a library entry. `name` is the raw OS name, `size` its size
/// when known, `siblings` the set of its folder, `hidden` the file system's hidden attribute.
/// Refused: names that are not valid UTF-8, hidden files, "~" lock files, dot-files (but not
/// names that begin with ".."), junk names, partial downloads, names without a video
/// extension, known empty files, and files whose partial download lies beside them.
bool is_candidate(std::string_view name, std::optional<std::uint64_t> size,
                  const SiblingSet& siblings, bool hidden);

/// The same for a listed directory entry: its name, known size and hidden attribute.
bool is_candidate(const FsEntry& entry, const SiblingSet& siblings);

/// Whether the scanner skips a folder: names that are not valid UTF-8, the ignored folder
/// names, names beginning with "." or "~", and "_unpack_..." / "_failed_..." folders of
/// download tools.
bool is_ignored_dir(std::string_view name);

}  // namespace keel::core::rules::candidates
