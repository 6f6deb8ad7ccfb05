#pragma once

#include <map>
#include <memory>
#include <utility>

namespace keel::core {

/// A map in one pointer, for record members that are usually empty: an empty `std::map` still
/// takes 48 bytes, and a large library keeps some per folder. Reads like a const map (its
/// iterators are those of a map that stays put until the next assignment); it changes only by
/// assignment. Copies copy the elements.
template <class K, class V, class Less = std::less<K>>
class RareMap {
 public:
  using Map = std::map<K, V, Less>;
  using const_iterator = typename Map::const_iterator;
  using iterator = const_iterator;
  using value_type = typename Map::value_type;

  RareMap() noexcept = default;
  RareMap(Map items) { assign(std::move(items)); }
  RareMap(const RareMap& other) { assign(other.view()); }
  RareMap(RareMap&&) noexcept = default;
  RareMap& operator=(const RareMap& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  RareMap& operator=(RareMap&&) noexcept = default;
  RareMap& operator=(Map items) {
    assign(std::move(items));
    return *this;
  }
  ~RareMap() = default;

  /// The elements; an empty map when there are none.
  const Map& view() const noexcept { return items_ ? *items_ : none(); }

  bool empty() const noexcept { return !items_; }
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  const_iterator begin() const noexcept { return view().begin(); }
  const_iterator end() const noexcept { return view().end(); }
  template <class Key>
  const_iterator find(const Key& key) const {
    return view().find(key);
  }
  template <class Key>
  bool contains(const Key& key) const {
    return items_ && items_->find(key) != items_->end();
  }

  friend bool operator==(const RareMap& a, const RareMap& b) { return a.view() == b.view(); }

 private:
  static const Map& none() noexcept {
    static const Map none;
    return none;
  }
  void assign(Map items) {
    items_ = items.empty() ? nullptr : std::make_unique<Map>(std::move(items));
  }

  std::unique_ptr<Map> items_;
};

}  // namespace keel::core
