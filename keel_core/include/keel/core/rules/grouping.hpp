#pragma once

// Grouping the tracked files of the library into titles (items) and their files (parts).
// Files of one folder whose names differ only in a part marker (Part 1, cd2, 2 of 3) or in a
// numbered suffix after a release code (abc-123-1, abc-123-2) become the parts of one item;
// every other candidate file is an item of its own. Identifiers come from names alone and are
// unique in the result, also where folders differ only by case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/shared_text.hpp"

namespace keel::core::rules::group {

/// One tracked file, as the library catalogue hands it in on every rebuild. Its texts are the
/// catalogue's own, shared: a regroup of a large folder copies no name.
struct GroupInput {
  /// The probed duration in seconds; absent when the file has no probe result with one.
  std::optional<double> duration_sec;
  /// The tracked file's folder text (its canonical folder).
  SharedText dir;
  /// The file name, the last path component. Any bytes; names that are not UTF-8 are never
  /// titles.
  SharedText name;
  /// Size in bytes.
  std::uint64_t size = 0;
  /// When the catalogue counts the file as added, milliseconds since the Unix epoch.
  std::int64_t added_ms = 0;
  /// The file system's hidden flag.
  bool hidden = false;

  friend bool operator==(const GroupInput&, const GroupInput&) = default;
};

/// One file as a part of an item.
struct GroupedPart {
  /// The input's duration when it is a finite number that is not negative; else absent.
  std::optional<double> duration_sec;
  dto::PartId id;
  SharedText file_name;
  SharedText dir;
  /// The part or suffix number from the name; absent in every `Plain` item.
  std::optional<std::uint32_t> number;
  std::uint64_t size = 0;
  std::int64_t added_ms = 0;
  /// Position within the item, from 0.
  std::uint32_t index = 0;

  friend bool operator==(const GroupedPart&, const GroupedPart&) = default;
};

/// How an item came about.
enum class GroupKind {
  /// Two or more files grouped by their markers.
  Group,
  /// One file that carries a part marker and has no siblings of the same group.
  MarkedSingle,
  /// One file on its own.
  Plain,
};

/// One title.
struct GroupedItem {
  /// The sum of the parts' durations when every part has one; else absent.
  std::optional<double> duration_sec;
  dto::ItemId id;
  /// Display title.
  std::string title;
  /// The folder of the item's files.
  SharedText dir;
  /// In part order; never empty.
  std::vector<GroupedPart> parts;
  /// The numbers from 1 to the highest part number that no part carries, ascending.
  std::vector<std::uint32_t> missing_parts;
  /// The largest `added_ms` of the parts.
  std::int64_t added_ms = 0;
  /// True exactly when `kind` is `MarkedSingle`.
  bool marked_single = false;
  /// The threshold is on, the duration is known and below it.
  bool short_clip = false;
  GroupKind kind = GroupKind::Plain;

  friend bool operator==(const GroupedItem&, const GroupedItem&) = default;
};

/// The items of the tracked files, in display order: newest `added_ms` first, then natural
/// order of titles, then identifier. Inputs with the same folder and name count once (the
/// newest, then largest, then probed, then not hidden); files that are not candidates are left
/// out. `threshold_sec` is the setting `hide_short_clips_under_sec` (0 or not a number turns
/// short clips off); `strip_site_prefix` the library setting of that name. Pure: the result does
/// not depend on the order of `inputs`; it never fails.
std::vector<GroupedItem> build_library_with_threshold(std::span<const GroupInput> inputs,
                                                      bool strip_site_prefix, double threshold_sec);

/// True for a duration that is present, finite and not negative (0 and -0 count).
bool is_valid_duration(std::optional<double> d) noexcept;

}  // namespace keel::core::rules::group
