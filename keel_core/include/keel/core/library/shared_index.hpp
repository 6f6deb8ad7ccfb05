#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace keel::core::library {

/// A hash map split into fixed shards that copies share: a copy costs the shard table, and
/// changing a copy clones only the shards it touches. A shard is a vector sorted by key, so a
/// clone is one allocation and a lookup a hash and a short binary search. Lets every snapshot carry
/// its own index without copying the whole catalogue on each change. Values are immutable once
/// shared.
template <class K, class V, class Hash = std::hash<K>>
class SharedIndex {
 public:
  static constexpr std::size_t kShards = 1024;
  using Entry = std::pair<K, V>;
  // Entries are shared too: cloning a shard copies pointers, never keys or values.
  using Shard = std::vector<std::shared_ptr<const Entry>>;

  const V* find(const K& key) const {
    const auto& shard = shards_[shard_of(key)];
    if (!shard) return nullptr;
    auto it = lower(*shard, key);
    return it != shard->end() && (*it)->first == key ? &(*it)->second : nullptr;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  /// Calls `f(key, value)` for every entry, in no fixed order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const auto& e : *shard) f(e->first, e->second);
    }
  }

  friend bool operator==(const SharedIndex& a, const SharedIndex& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < kShards; ++i) {
      const auto& x = a.shards_[i];
      const auto& y = b.shards_[i];
      if (x == y) continue;
      const bool x_empty = !x || x->empty();
      const bool y_empty = !y || y->empty();
      if (x_empty && y_empty) continue;
      if (x_empty || y_empty || x->size() != y->size()) return false;
      for (std::size_t j = 0; j < x->size(); ++j) {
        if ((*x)[j] != (*y)[j] && *(*x)[j] != *(*y)[j]) return false;
      }
    }
    return true;
  }

  /// Changes a copy; shards are cloned on their first change through this editor.
  class Editor {
   public:
    explicit Editor(SharedIndex base) : index_(std::move(base)) {}
    void put(const K& key, V value) {
      Shard& shard = own(shard_of(key));
      auto it = lower(shard, key);
      auto entry = std::make_shared<const Entry>(key, std::move(value));
      if (it != shard.end() && (*it)->first == key) {
        *it = std::move(entry);
      } else {
        shard.insert(it, std::move(entry));
        ++index_.size_;
      }
    }
    void erase(const K& key) {
      const std::size_t i = shard_of(key);
      if (index_.find(key) == nullptr) return;
      Shard& shard = own(i);
      shard.erase(lower(shard, key));
      --index_.size_;
    }
    const V* find(const K& key) const { return index_.find(key); }
    SharedIndex done() && { return std::move(index_); }

   private:
    Shard& own(std::size_t i) {
      auto& slot = index_.shards_[i];
      if (!owned_[i]) {
        slot = slot ? std::make_shared<Shard>(*slot) : std::make_shared<Shard>();
        owned_[i] = true;
      }
      // Cloned by this editor and not yet shared with any reader.
      return const_cast<Shard&>(*slot);
    }
    SharedIndex index_;
    std::bitset<kShards> owned_;
  };

 private:
  static std::size_t shard_of(const K& key) { return Hash{}(key) % kShards; }
  template <class S>
  static auto lower(S& shard, const K& key) {
    return std::lower_bound(shard.begin(), shard.end(), key,
                            [](const auto& entry, const K& k) { return entry->first < k; });
  }

  std::array<std::shared_ptr<const Shard>, kShards> shards_{};
  std::size_t size_ = 0;
};

}  // namespace keel::core::library
