/*
 * Builds and reads a list of shared constant item records, held as chunks of up to kChunk
 * pointers. Both builders cut the input in order and set size_, which the copying readers use to
 * reserve.
 */
#include "keel/core/library/item_list.hpp"

#include <stdexcept>

namespace keel::core::library {

ItemList ItemList::from(std::vector<dto::ItemRecord> items) {
  ItemList out;
  out.size_ = items.size();
  for (std::size_t i = 0; i < items.size(); i += kChunk) {
    auto chunk = std::make_shared<Chunk>();
    const std::size_t end = std::min(items.size(), i + kChunk);
    chunk->reserve(end - i);
    for (std::size_t j = i; j < end; ++j) {
      // Moved out of `items`, which the function owns by value, so the record itself is not
      // copied.
      chunk->push_back(std::make_shared<const dto::ItemRecord>(std::move(items[j])));
    }
    out.chunks_.push_back(std::move(chunk));
  }
  return out;
}

ItemList ItemList::from_ptrs(std::vector<ItemPtr> items) {
  ItemList out;
  out.size_ = items.size();
  for (std::size_t i = 0; i < items.size(); i += kChunk) {
    const std::size_t end = std::min(items.size(), i + kChunk);
    out.chunks_.push_back(
        std::make_shared<Chunk>(items.begin() + static_cast<std::ptrdiff_t>(i),
                                items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return out;
}

// Steps over whole chunks, taking their size off `i`: with chunks of 4 and 2, index 5 becomes 1 in
// the second. An index past the end throws.
const dto::ItemRecord& ItemList::operator[](std::size_t i) const {
  for (const auto& chunk : chunks_) {
    if (i < chunk->size()) return *(*chunk)[i];
    i -= chunk->size();
  }
  throw std::out_of_range("ItemList index");
}

std::vector<dto::ItemRecord> ItemList::to_vector() const {
  std::vector<dto::ItemRecord> out;
  out.reserve(size_);
  for_each_ptr([&](const ItemPtr& item) { out.push_back(*item); });
  return out;
}

std::vector<dto::ItemId> ItemList::ids() const {
  std::vector<dto::ItemId> out;
  out.reserve(size_);
  for_each_ptr([&](const ItemPtr& item) { out.push_back(item->id); });
  return out;
}

}  // namespace keel::core::library
