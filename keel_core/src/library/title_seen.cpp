#include "keel/core/library/title_seen.hpp"

#include <algorithm>

#include "keel/core/library/snapshot.hpp"

namespace keel::core::library {

std::optional<TitleChange> title_change(const LibrarySnapshot& snapshot, const dto::ItemId& item,
                                        const TitleSeen& seen) {
  const dto::ItemRecord* record = snapshot.item(item);
  if (record == nullptr) return TitleChange::Gone;
  if (seen.revision == snapshot.revision()) return std::nullopt;
  // A title is never shown without parts: an empty list is a command that saw nothing.
  const bool same_parts =
      !seen.part_ids.empty() &&
      std::equal(record->parts.begin(), record->parts.end(), seen.part_ids.begin(),
                 seen.part_ids.end(),
                 [](const dto::PartRecord& part, const dto::PartId& id) { return part.id == id; });
  if (same_parts) return std::nullopt;
  return TitleChange::Regrouped;
}

}  // namespace keel::core::library
