#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include "keel/core/dto/catalogue.hpp"

namespace keel::core::library {

/// The titles of a snapshot in display order, kept in chunks that successive snapshots share:
/// a change clones only the chunks it touches. Immutable once built; iterate it like a vector.
class ItemList {
 public:
  using ItemPtr = std::shared_ptr<const dto::ItemRecord>;
  using Chunk = std::vector<ItemPtr>;

  ItemList() = default;
  /// One list of `items` in the given order.
  static ItemList from(std::vector<dto::ItemRecord> items);
  /// One list of shared titles in the given order.
  static ItemList from_ptrs(std::vector<ItemPtr> items);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  /// The title at `i`; walks the chunk table. Throws std::out_of_range past the end.
  const dto::ItemRecord& operator[](std::size_t i) const;
  /// A plain copy, for tests and small lists.
  std::vector<dto::ItemRecord> to_vector() const;
  /// The ids in order.
  std::vector<dto::ItemId> ids() const;
  /// Calls `f(const ItemPtr&)` for every title in order.
  template <class F>
  void for_each_ptr(F&& f) const {
    for (const auto& chunk : chunks_) {
      for (const ItemPtr& item : *chunk) f(item);
    }
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = dto::ItemRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const dto::ItemRecord*;
    using reference = const dto::ItemRecord&;

    const_iterator() = default;
    reference operator*() const { return *(*chunks_)[chunk_]->at(pos_); }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++pos_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        pos_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.pos_ == b.pos_;
    }

   private:
    friend class ItemList;
    const_iterator(const std::vector<std::shared_ptr<const Chunk>>* chunks, std::size_t chunk)
        : chunks_(chunks), chunk_(chunk) {}
    const std::vector<std::shared_ptr<const Chunk>>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t pos_ = 0;
  };
  const_iterator begin() const { return const_iterator(&chunks_, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size()); }

  template <class Less>
  friend class ItemListEditor;

 private:
  static constexpr std::size_t kChunk = 256;

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t size_ = 0;
};

/// Changes a copy of a sorted `ItemList`; `Less` orders two records. Chunks are cloned on
/// their first change through this editor.
/// Changes a copy in place of a sorted list. `Less` orders two records.
template <class Less>
class ItemListEditor {
 public:
  ItemListEditor(ItemList base, Less less) : list_(std::move(base)), less_(std::move(less)) {}
  /// Removes the entry that is `record` (found by its order; the record must be in the list).
  void erase(const dto::ItemRecord& record) {
    auto [c, p] = locate(record);
    if (c == list_.chunks_.size()) return;
    ItemList::Chunk& chunk = own(c);
    if (p >= chunk.size() || chunk[p]->id != record.id) return;
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(p));
    --list_.size_;
    if (chunk.empty()) list_.chunks_.erase(list_.chunks_.begin() + static_cast<std::ptrdiff_t>(c));
  }
  /// Inserts `record` at its place.
  void insert(ItemList::ItemPtr record) {
    if (list_.chunks_.empty()) {
      auto chunk = std::make_shared<ItemList::Chunk>();
      chunk->push_back(std::move(record));
      owned_.insert(chunk.get());
      list_.chunks_.push_back(std::move(chunk));
      ++list_.size_;
      return;
    }
    auto [c, p] = locate(*record);
    if (c == list_.chunks_.size()) {
      c = list_.chunks_.size() - 1;
      p = list_.chunks_[c]->size();
    }
    ItemList::Chunk& chunk = own(c);
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(p), std::move(record));
    ++list_.size_;
    if (chunk.size() > 2 * ItemList::kChunk) {
      auto tail = std::make_shared<ItemList::Chunk>(chunk.begin() + ItemList::kChunk, chunk.end());
      chunk.resize(ItemList::kChunk);
      owned_.insert(tail.get());
      list_.chunks_.insert(list_.chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1,
                           std::move(tail));
    }
  }
  ItemList done() && { return std::move(list_); }

 private:
  // The chunk holding the first entry not before `r`, and the position in it.
  std::pair<std::size_t, std::size_t> locate(const dto::ItemRecord& r) const {
    const auto& chunks = list_.chunks_;
    std::size_t lo = 0;
    std::size_t hi = chunks.size();
    while (lo < hi) {  // first chunk whose last entry is not before r
      const std::size_t mid = (lo + hi) / 2;
      if (less_(*chunks[mid]->back(), r)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == chunks.size()) return {lo, 0};
    const ItemList::Chunk& chunk = *chunks[lo];
    auto it = std::lower_bound(
        chunk.begin(), chunk.end(), r,
        [&](const ItemList::ItemPtr& a, const dto::ItemRecord& b) { return less_(*a, b); });
    return {lo, static_cast<std::size_t>(it - chunk.begin())};
  }
  ItemList::Chunk& own(std::size_t c) {
    auto& slot = list_.chunks_[c];
    if (owned_.contains(slot.get())) return const_cast<ItemList::Chunk&>(*slot);
    auto copy = std::make_shared<ItemList::Chunk>(*slot);
    owned_.insert(copy.get());
    slot = std::move(copy);
    // Cloned by this editor and not yet shared with any reader.
    return const_cast<ItemList::Chunk&>(*slot);
  }

  ItemList list_;
  Less less_;
  // A set: a large edit owns many chunks, and every change asks.
  std::unordered_set<const ItemList::Chunk*> owned_;
};

}  // namespace keel::core::library
