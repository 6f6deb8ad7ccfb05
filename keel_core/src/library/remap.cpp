#include "keel/core/library/remap.hpp"

namespace keel::core::library {

RemapResult remap_item_keys(std::span<const TitleParts> old_titles,
                            std::span<const TitleParts> new_titles) {
  std::set<dto::ItemId> new_ids;
  std::map<std::set<dto::PartId>, const dto::ItemId*> by_parts;
  for (const auto& [id, parts] : new_titles) {
    new_ids.insert(id);
    by_parts.insert_or_assign(parts, &id);  // a later equal set wins
  }
  RemapResult out;
  for (const auto& [id, parts] : old_titles) {
    if (new_ids.contains(id)) continue;
    auto it = parts.empty() ? by_parts.end() : by_parts.find(parts);
    if (it != by_parts.end()) {
      out.moved.insert_or_assign(id, *it->second);
    } else {
      out.gone.insert(id);
    }
  }
  return out;
}

}  // namespace keel::core::library
