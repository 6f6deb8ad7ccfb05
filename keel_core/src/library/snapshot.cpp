#include "keel/core/library/snapshot.hpp"

#include <limits>

namespace keel::core::library {

void SnapshotCounts::count(const dto::ItemRecord& item, int sign) noexcept {
  const auto add = [sign](std::uint32_t& v, std::uint32_t n) {
    v = sign > 0 ? v + n : v - n;  // wraps like the 32-bit sums it mirrors
  };
  add(items, 1);
  const auto n = item.parts.size();
  add(parts, n > std::numeric_limits<std::uint32_t>::max()
                 ? std::numeric_limits<std::uint32_t>::max()
                 : static_cast<std::uint32_t>(n));
  switch (item.state) {
    case dto::ItemState::Settling:
      add(settling, 1);
      break;
    case dto::ItemState::Processing:
      add(processing, 1);
      break;
    case dto::ItemState::Unsupported:
      add(unsupported, 1);
      break;
    case dto::ItemState::Error:
      add(error, 1);
      break;
    case dto::ItemState::Ready:
      break;
  }
  if (item.short_clip) add(short_clips, 1);
}

LibrarySnapshot::LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms, ItemList items,
                                 ItemIndex item_index, PartIndex parts, ThumbIndex thumbs,
                                 SnapshotCounts counts)
    : revision_(revision),
      generated_ms_(generated_ms),
      items_(std::move(items)),
      item_index_(std::move(item_index)),
      parts_(std::move(parts)),
      thumbs_(std::move(thumbs)),
      counts_(counts) {}

LibrarySnapshot::LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms,
                                 std::vector<dto::ItemRecord> items)
    : revision_(revision), generated_ms_(generated_ms), items_(ItemList::from(std::move(items))) {
  ItemIndex::Editor index{ItemIndex{}};
  PartIndex::Editor parts{PartIndex{}};
  // The list shares its records with the indexes.
  items_.for_each_ptr([&](const std::shared_ptr<const dto::ItemRecord>& item) {
    counts_.count(*item);
    index.put(item->id, item);
    for (std::uint32_t i = 0; i < item->parts.size(); ++i) {
      parts.put(item->parts[i].id, PartSlot{item, i, nullptr});
    }
  });
  item_index_ = std::move(index).done();
  parts_ = std::move(parts).done();
}

std::shared_ptr<const LibrarySnapshot> LibrarySnapshot::empty_at(std::uint64_t revision,
                                                                 std::int64_t generated_ms) {
  return std::make_shared<const LibrarySnapshot>(revision, generated_ms,
                                                 std::vector<dto::ItemRecord>{});
}

const dto::ItemRecord* LibrarySnapshot::item(const dto::ItemId& id) const {
  const auto* found = item_index_.find(id);
  return found ? found->get() : nullptr;
}

const dto::ItemRecord* LibrarySnapshot::item(std::string_view id) const {
  auto parsed = dto::ItemId::parse(id);
  return parsed ? item(*parsed) : nullptr;
}

std::shared_ptr<const dto::ItemRecord> LibrarySnapshot::item_ptr(const dto::ItemId& id) const {
  const auto* found = item_index_.find(id);
  return found ? *found : nullptr;
}

std::optional<LibrarySnapshot::FoundPart> LibrarySnapshot::find_part(const dto::PartId& id) const {
  const PartSlot* slot = parts_.find(id);
  if (slot == nullptr || slot->position >= slot->item->parts.size()) return std::nullopt;
  return FoundPart{slot->item.get(), &slot->item->parts[slot->position]};
}

const PartEntry* LibrarySnapshot::part_entry(const dto::PartId& id) const {
  const PartSlot* slot = parts_.find(id);
  return slot ? slot->entry.get() : nullptr;
}

std::shared_ptr<const PartEntry> LibrarySnapshot::part_entry_ptr(const dto::PartId& id) const {
  const PartSlot* slot = parts_.find(id);
  return slot ? slot->entry : nullptr;
}

const ThumbEntry* LibrarySnapshot::thumb(const dto::ItemId& id) const { return thumbs_.find(id); }

bool LibrarySnapshot::plays_off_headset(const dto::ItemRecord& item) const {
  if (item.state == dto::ItemState::Ready) return true;
  if (item.parts.empty()) return false;
  for (const dto::PartRecord& part : item.parts) {
    const PartEntry* entry = part_entry(part.id);
    if (entry == nullptr || !entry->media) return false;
  }
  return true;
}

}  // namespace keel::core::library
