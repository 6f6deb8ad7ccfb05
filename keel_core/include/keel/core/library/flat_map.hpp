#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace keel::core::library {

/// A small ordered map kept as a sorted vector: the `std::map` operations a tracked file uses
/// on its few job entries, in a third of an empty map's size (a large library has one per file
/// and most stay empty). Iterates in key order. Iterators and references are invalidated by
/// every insertion and erasure.
template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> list) {
    for (const value_type& e : list) insert_or_assign(e.first, e.second);
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  /// Gives the memory back too: an emptied map costs nothing on the heap.
  void clear() noexcept { std::vector<value_type>().swap(entries_); }

  iterator find(const K& key) {
    auto it = lower(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(const K& key) const {
    auto it = lower(entries_, key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  /// Throws `std::out_of_range` when absent, like `std::map::at`.
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  V& operator[](const K& key) {
    auto it = lower(key);
    if (it == entries_.end() || it->first != key) it = entries_.emplace(it, key, V{});
    return it->second;
  }
  template <class U>
  std::pair<iterator, bool> insert_or_assign(const K& key, U&& value) {
    auto it = lower(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::forward<U>(value);
      return {it, false};
    }
    return {entries_.emplace(it, key, std::forward<U>(value)), true};
  }

  std::size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    if (entries_.empty()) clear();
    return 1;
  }
  iterator erase(iterator it) {
    auto next = entries_.erase(it);
    if (entries_.empty()) {
      clear();
      return end();
    }
    return next;
  }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  iterator lower(const K& key) { return lower(entries_, key); }
  template <class Entries>
  static auto lower(Entries& entries, const K& key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, const K& k) { return e.first < k; });
  }

  std::vector<value_type> entries_;
};

}  // namespace keel::core::library
