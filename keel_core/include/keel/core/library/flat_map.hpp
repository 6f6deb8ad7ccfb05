#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace keel::core::library {

/// A small ordered map kept as a sorted vector on the heap: the `std::map` operations a tracked
/// file uses on its few job entries, in one pointer (a large library has one per file and most
/// stay empty, which costs nothing on the heap). Iterates in key order. Iterators and references
/// are invalidated by every insertion and erasure.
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
  FlatMap(const FlatMap& other)
      : entries_(other.entries_ ? std::make_unique<Entries>(*other.entries_) : nullptr) {}
  FlatMap(FlatMap&&) noexcept = default;
  FlatMap& operator=(const FlatMap& other) {
    if (this != &other)
      entries_ = other.entries_ ? std::make_unique<Entries>(*other.entries_) : nullptr;
    return *this;
  }
  FlatMap& operator=(FlatMap&&) noexcept = default;
  ~FlatMap() = default;

  iterator begin() noexcept { return entries().begin(); }
  iterator end() noexcept { return entries().end(); }
  const_iterator begin() const noexcept { return entries().begin(); }
  const_iterator end() const noexcept { return entries().end(); }
  bool empty() const noexcept { return entries().empty(); }
  std::size_t size() const noexcept { return entries().size(); }
  /// Gives the memory back too.
  void clear() noexcept { entries_.reset(); }

  iterator find(const K& key) {
    auto it = lower(entries(), key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(const K& key) const {
    auto it = lower(entries(), key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  /// Throws `std::out_of_range` when absent, like `std::map::at`.
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  V& operator[](const K& key) {
    Entries& e = edit();
    auto it = lower(e, key);
    if (it == e.end() || it->first != key) it = e.emplace(it, key, V{});
    return it->second;
  }
  template <class U>
  std::pair<iterator, bool> insert_or_assign(const K& key, U&& value) {
    Entries& e = edit();
    auto it = lower(e, key);
    if (it != e.end() && it->first == key) {
      it->second = std::forward<U>(value);
      return {it, false};
    }
    return {e.emplace(it, key, std::forward<U>(value)), true};
  }

  std::size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator it) {
    if (!entries_) return end();
    auto next = entries_->erase(it);
    if (entries_->empty()) {
      clear();
      return end();
    }
    return next;
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries() == b.entries(); }

 private:
  using Entries = std::vector<value_type>;

  // Stands for every empty map; never changed, so it stays empty.
  static Entries& none() noexcept {
    static Entries empty;
    return empty;
  }
  Entries& entries() noexcept { return entries_ ? *entries_ : none(); }
  const Entries& entries() const noexcept { return entries_ ? *entries_ : none(); }
  Entries& edit() {
    if (!entries_) entries_ = std::make_unique<Entries>();
    return *entries_;
  }
  template <class E>
  static auto lower(E& entries, const K& key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, const K& k) { return e.first < k; });
  }

  std::unique_ptr<Entries> entries_;
};

}  // namespace keel::core::library
