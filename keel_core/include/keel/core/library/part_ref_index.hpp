#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace keel::core::library {

/// The parts of a set of titles found by their ids: each part's entry is a pointer to the part
/// (which holds its `id`) and one to its title, in a table with open addressing. A map node per
/// part (its id, its title's id and the file) took 72 bytes with its bucket; this takes 16 to
/// 43. The parts and titles stay where they are while indexed: the owner erases a part before it
/// moves or goes.
template <class Part, class Title>
class PartRefIndex {
 public:
  using Key = std::remove_cvref_t<decltype(std::declval<const Part&>().id)>;
  struct Entry {
    Part* part = nullptr;
    Title* title = nullptr;
  };

  /// The entry of `id`, or null.
  const Entry* find(const Key& id) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(id);; i = next(i)) {
      const Entry& e = slots_[i];
      if (e.part == nullptr) {
        if (e.title == nullptr) return nullptr;  // empty: the end of the run
        continue;                                // a removed entry: the run goes on
      }
      if (e.part->id == id) return &e;
    }
  }

  /// `part` of `title`, in place of any entry of the same id.
  void insert(Part& part, Title& title) {
    if ((live_ + removed_ + 1) * 4 > slots_.size() * 3) rehash(live_ + 1);
    Entry* free = nullptr;
    for (std::size_t i = home(part.id);; i = next(i)) {
      Entry& e = slots_[i];
      if (e.part == nullptr) {
        if (e.title != nullptr) {
          if (free == nullptr) free = &e;
          continue;
        }
        if (free == nullptr) {
          free = &e;
        } else {
          --removed_;  // the first removed entry of the run is taken again
        }
        *free = Entry{&part, &title};
        ++live_;
        return;
      }
      if (e.part->id == part.id) {
        e = Entry{&part, &title};
        return;
      }
    }
  }

  /// Forgets `id` when its entry is of `title`; another title's part of that id stays.
  void erase(const Key& id, const Title& title) {
    const Entry* found = find(id);
    if (found == nullptr || found->title != &title) return;
    Entry& e = slots_[static_cast<std::size_t>(found - slots_.data())];
    e = Entry{nullptr, removed_mark()};
    --live_;
    ++removed_;
    // A library that lost most of its titles gives the room back.
    if (slots_.size() > kMinSlots && live_ * 8 < slots_.size()) rehash(live_);
  }

  std::size_t size() const noexcept { return live_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }

 private:
  static constexpr std::size_t kMinSlots = 16;

  static Title* removed_mark() noexcept {
    // Never read through: it only tells a removed entry from an empty one.
    static char mark;
    return reinterpret_cast<Title*>(&mark);
  }
  std::size_t home(const Key& id) const { return std::hash<Key>{}(id) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }

  // Room for `count` entries at half load or less; removed entries are dropped.
  void rehash(std::size_t count) {
    std::size_t size = kMinSlots;
    while (size < count * 2) size *= 2;
    std::vector<Entry> old = std::exchange(slots_, std::vector<Entry>(size));
    live_ = 0;
    removed_ = 0;
    for (const Entry& e : old) {
      if (e.part == nullptr) continue;
      std::size_t i = home(e.part->id);
      while (slots_[i].part != nullptr) i = next(i);
      slots_[i] = e;
      ++live_;
    }
  }

  std::vector<Entry> slots_;
  std::size_t live_ = 0;
  std::size_t removed_ = 0;
};

}  // namespace keel::core::library
