#pragma once

#include <map>
#include <set>
#include <span>
#include <utility>

#include "keel/core/dto/ids.hpp"

namespace keel::core::library {

/// A title and the set of its part ids.
using TitleParts = std::pair<dto::ItemId, std::set<dto::PartId>>;

/// Where the titles before a rules change went.
struct RemapResult {
  /// Old id -> new id, for titles whose whole part set lives on under another id.
  std::map<dto::ItemId, dto::ItemId> moved;
  /// Old ids without a successor.
  std::set<dto::ItemId> gone;

  friend bool operator==(const RemapResult&, const RemapResult&) = default;
};

/// Matches the titles before a rules change (`old_titles`) with those after it by their part
/// sets. A title that kept its id is in neither result. Pure.
RemapResult remap_item_keys(std::span<const TitleParts> old_titles,
                            std::span<const TitleParts> new_titles);

}  // namespace keel::core::library
