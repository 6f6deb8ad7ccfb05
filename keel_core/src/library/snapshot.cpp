#include "keel/core/library/snapshot.hpp"

namespace keel::core::library {

LibrarySnapshot::LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms,
                                 std::vector<dto::ItemRecord> items)
    : revision_(revision), generated_ms_(generated_ms), items_(std::move(items)) {
  item_index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) item_index_.emplace(items_[i].id.text(), i);
}

std::shared_ptr<const LibrarySnapshot> LibrarySnapshot::empty_at(std::uint64_t revision,
                                                                 std::int64_t generated_ms) {
  return std::make_shared<const LibrarySnapshot>(revision, generated_ms,
                                                 std::vector<dto::ItemRecord>{});
}

const dto::ItemRecord* LibrarySnapshot::item(std::string_view id) const {
  auto it = item_index_.find(std::string(id));
  return it == item_index_.end() ? nullptr : &items_[it->second];
}

}  // namespace keel::core::library
