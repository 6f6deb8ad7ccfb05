#pragma once

#include <algorithm>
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
    const auto& shard = slot(shard_of(key));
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
      const auto& x = a.slot(i);
      const auto& y = b.slot(i);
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

  /// Changes a copy. Changes are gathered in one list and merged into a fresh copy of each
  /// touched shard by `done`, so an editor making k changes costs O(k log k) plus the size of
  /// the shards it touches, however large the index. One list rather than one per shard: a
  /// rebuild of every title would otherwise leave a small vector per shard between the records
  /// it keeps, and a hole each once they go.
  class Editor {
   public:
    explicit Editor(SharedIndex base) : index_(std::move(base)) {}
    /// Throws std::invalid_argument when the value names another key than `key`.
    void put(const K& key, V value) {
      auto stored = Entries::make(key, std::move(value));
      pending_.push_back({shard_of(key), key, std::move(stored)});
    }
    void erase(const K& key) { pending_.push_back({shard_of(key), key, std::nullopt}); }
    /// The value as the changes so far leave it. Linear in the changes made: for checks, not
    /// for a loop over many keys.
    const V* find(const K& key) const {
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->key == key) return it->value ? &Entries::value(*it->value) : nullptr;
      }
      return index_.find(key);
    }
    SharedIndex done() && {
      if (!pending_.empty() && index_.shards_.empty()) index_.shards_.resize(kShards);
      // By shard, then key; stable, so that the last change of a key stays last.
      std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) {
        return a.shard != b.shard ? a.shard < b.shard : a.key < b.key;
      });
      for (std::size_t from = 0; from < pending_.size();) {
        std::size_t to = from + 1;
        while (to < pending_.size() && pending_[to].shard == pending_[from].shard) ++to;
        merge(pending_[from].shard, pending_.data() + from, pending_.data() + to);
        from = to;
      }
      pending_.clear();
      return std::move(index_);
    }

   private:
    struct Change {
      std::size_t shard;
      K key;
      std::optional<typename Entries::Stored> value;  // none: erase
    };

    // The shard with the changes [first, last) applied, sorted by key: the last change of a key
    // wins. Sized exactly, in one allocation.
    void merge(std::size_t i, Change* first, Change* last) {
      const auto& kept = index_.shards_[i];
      static const Shard kNone;
      const Shard& old = kept ? *kept : kNone;
      // Walks the old entries and the changes together; `emit` sees what the shard keeps.
      const auto walk = [&](auto&& keep_old, auto&& take) {
        auto o = old.begin();
        for (Change* c = first; c != last; ++c) {
          while (c + 1 != last && (c + 1)->key == c->key) ++c;
          while (o != old.end() && Entries::key(*o) < c->key) keep_old(*o++);
          if (o != old.end() && Entries::key(*o) == c->key) ++o;
          if (c->value) take(*c);
        }
        for (; o != old.end(); ++o) keep_old(*o);
      };
      std::size_t count = 0;
      walk([&](const auto&) { ++count; }, [&](const Change&) { ++count; });
      index_.size_ = index_.size_ - old.size() + count;
      if (count == 0) {
        index_.shards_[i] = nullptr;
        return;
      }
      auto merged = std::make_shared<Shard>();
      merged->reserve(count);
      walk([&](const auto& e) { merged->push_back(e); },
           [&](Change& c) { merged->push_back(std::move(*c.value)); });
      index_.shards_[i] = std::move(merged);
    }

    SharedIndex index_;
    // In the order made.
    std::vector<Change> pending_;
  };

 private:
  static std::size_t shard_of(const K& key) { return Hash{}(key) % kShards; }
  template <class S>
  static auto lower(S& shard, const K& key) {
    return std::lower_bound(shard.begin(), shard.end(), key,
                            [](const auto& entry, const K& k) { return Entries::key(entry) < k; });
  }

  const std::shared_ptr<const Shard>& slot(std::size_t i) const noexcept {
    static const std::shared_ptr<const Shard> kNone;
    return shards_.empty() ? kNone : shards_[i];
  }

  // On the heap, made at the first change (none while empty): an index is copied and moved by
  // value (a snapshot holds three, each edit starts from a copy), and its slots inline put 16
  // KiB on the stack for each, pages a thread's stack then keeps resident. kShards once made.
  std::vector<std::shared_ptr<const Shard>> shards_;
  std::size_t size_ = 0;
};

}  // namespace keel::core::library
