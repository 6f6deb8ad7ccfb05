#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace keel::core::library {

/// How a `SharedIndex` keeps its entries: each (key, value) pair once, shared by every copy of
/// its shard, so cloning a shard copies pointers, never keys or values.
template <class K, class V>
struct PairEntries {
  using Stored = std::shared_ptr<const std::pair<K, V>>;
  static Stored make(const K& key, V value) {
    return std::make_shared<const std::pair<K, V>>(key, std::move(value));
  }
  static const K& key(const Stored& e) { return e->first; }
  static const V& value(const Stored& e) { return e->second; }
  static bool same(const Stored& a, const Stored& b) { return a == b || *a == *b; }
};

/// The values themselves, for values that are cheap to copy and name their own key through
/// `KeyOf` (a pointer to a record holding its id): no key is kept twice, no pair allocated.
/// `KeyOf::names(value, key)` tells whether a value names `key`; `KeyOf{}(value)` gives it.
template <class K, class V, class KeyOf>
struct SelfKeyedEntries {
  using Stored = V;
  static Stored make(const K& key, V value) {
    // The shard is sorted by the key the value names: another key would misplace it.
    if (!KeyOf::names(value, key)) throw std::invalid_argument("SharedIndex: key and value differ");
    return value;
  }
  static const K& key(const Stored& e) { return KeyOf{}(e); }
  static const V& value(const Stored& e) { return e; }
  static bool same(const Stored& a, const Stored& b) { return a == b; }
};

/// A hash map split into fixed shards that copies share: a copy costs the shard table, and
/// changing a copy clones only the shards it touches. A shard is a vector sorted by key, so a
/// clone is one allocation and a lookup a hash and a short binary search. Lets every snapshot carry
/// its own index without copying the whole catalogue on each change. Values are immutable once
/// shared.
template <class K, class V, class Hash = std::hash<K>, class Entries = PairEntries<K, V>>
class SharedIndex {
 public:
  static constexpr std::size_t kShards = 1024;
  using Shard = std::vector<typename Entries::Stored>;

  const V* find(const K& key) const {
    const auto& shard = shards_[shard_of(key)];
    if (!shard) return nullptr;
    auto it = lower(*shard, key);
    return it != shard->end() && Entries::key(*it) == key ? &Entries::value(*it) : nullptr;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  /// Calls `f(key, value)` for every entry, in no fixed order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const auto& e : *shard) f(Entries::key(e), Entries::value(e));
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
        if (!Entries::same((*x)[j], (*y)[j])) return false;
      }
    }
    return true;
  }

  /// Changes a copy. Changes are gathered per shard and merged into a fresh copy of each
  /// touched shard by `done`, so an editor making k changes costs O(k log k) plus the size of
  /// the shards it touches, however large the index.
  class Editor {
   public:
    explicit Editor(SharedIndex base) : index_(std::move(base)) {}
    /// Throws std::invalid_argument when the value names another key than `key`.
    void put(const K& key, V value) {
      auto stored = Entries::make(key, std::move(value));
      changes(key).push_back({key, std::move(stored)});
    }
    void erase(const K& key) { changes(key).push_back({key, std::nullopt}); }
    const V* find(const K& key) const {
      if (!pending_.empty()) {
        const auto& list = pending_[shard_of(key)];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
          if (it->key == key) return it->value ? &Entries::value(*it->value) : nullptr;
        }
      }
      return index_.find(key);
    }
    SharedIndex done() && {
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!pending_[i].empty()) merge(i, pending_[i]);
      }
      pending_.clear();
      return std::move(index_);
    }

   private:
    struct Change {
      K key;
      std::optional<typename Entries::Stored> value;  // none: erase
    };

    std::vector<Change>& changes(const K& key) {
      if (pending_.empty()) pending_.resize(kShards);
      return pending_[shard_of(key)];
    }

    // The shard with `list` applied in order: the last change of a key wins.
    void merge(std::size_t i, std::vector<Change>& list) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Change& a, const Change& b) { return a.key < b.key; });
      const auto& slot = index_.shards_[i];
      static const Shard kNone;
      const Shard& old = slot ? *slot : kNone;
      auto merged = std::make_shared<Shard>();
      merged->reserve(old.size() + list.size());
      auto o = old.begin();
      for (std::size_t c = 0; c < list.size(); ++c) {
        while (c + 1 < list.size() && list[c + 1].key == list[c].key) ++c;
        Change& change = list[c];
        while (o != old.end() && Entries::key(*o) < change.key) merged->push_back(*o++);
        if (o != old.end() && Entries::key(*o) == change.key) {
          ++o;
          --index_.size_;
        }
        if (change.value) {
          merged->push_back(std::move(*change.value));
          ++index_.size_;
        }
      }
      merged->insert(merged->end(), o, old.end());
      if (merged->empty()) {
        index_.shards_[i] = nullptr;
      } else {
        merged->shrink_to_fit();
        index_.shards_[i] = std::move(merged);
      }
    }

    SharedIndex index_;
    // Per shard, in the order made; empty until the first change.
    std::vector<std::vector<Change>> pending_;
  };

 private:
  static std::size_t shard_of(const K& key) { return Hash{}(key) % kShards; }
  template <class S>
  static auto lower(S& shard, const K& key) {
    return std::lower_bound(shard.begin(), shard.end(), key,
                            [](const auto& entry, const K& k) { return Entries::key(entry) < k; });
  }

  std::array<std::shared_ptr<const Shard>, kShards> shards_{};
  std::size_t size_ = 0;
};

}  // namespace keel::core::library
