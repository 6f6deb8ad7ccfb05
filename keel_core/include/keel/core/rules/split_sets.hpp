#pragma once

// Split sets: the user's choice that the parts of one grouped title are separate videos. The
// catalogue keeps each choice as the sorted part identifiers of that title; since a file keeps
// its part identifier whether it stands alone or in a group, the choice matches again on every
// rebuild for as long as the same files form the same group.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/rules/grouping.hpp"

namespace keel::core::rules::group {

/// The user's split sets (user.json "split_sets"): each list holds the part identifier texts of
/// one title in ascending byte order. A list in any other order never matches.
using SplitSets = std::set<std::vector<std::string>>;

/// The library settings the split step needs.
struct RulesOptions {
  /// Items shorter than this many seconds are short clips; 0 turns that off.
  std::uint32_t hide_short_clips_under_sec = 0;
  /// The library setting "strip_site_prefix", for the titles of split-off parts.
  bool strip_site_prefix = false;

  friend bool operator==(const RulesOptions&, const RulesOptions&) = default;
};

/// What `apply_split_sets` gives back.
struct SplitResult {
  /// The items in the order they came in, every split title replaced by its parts.
  std::vector<GroupedItem> items;
  /// For every item made by splitting: the split set of the title it came from.
  std::map<dto::ItemId, std::vector<std::string>> split_origins;

  friend bool operator==(const SplitResult&, const SplitResult&) = default;
};

/// Undoes the grouping of every item of two or more parts whose sorted part identifiers are
/// one of `split_sets`: each part becomes a `Plain` item of its own, titled from its file name,
/// standing where the title stood. Other items pass unchanged, identifiers included: when a
/// new item would share an identifier with another item, only the new items are disambiguated
/// (by the grouping's rule, among themselves), so identifiers stay unique. Without split sets the
/// items come back unchanged. Pure; never fails.
SplitResult apply_split_sets(std::vector<GroupedItem> items, const SplitSets& split_sets,
                             const RulesOptions& options);

}  // namespace keel::core::rules::group
