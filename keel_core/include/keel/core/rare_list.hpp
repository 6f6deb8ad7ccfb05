#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace keel::core {

/// A list in one pointer, for record members that are usually empty: an empty `std::vector`
/// still takes 24 bytes (40 for `std::vector<bool>`), and a large library keeps several of
/// them per title. Reads like a const vector; copies copy the elements.
template <class T>
class RareList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  RareList() noexcept = default;
  RareList(std::vector<T> items) { assign(std::move(items)); }
  RareList(std::initializer_list<T> items) { assign(std::vector<T>(items)); }
  RareList(const RareList& other) { assign(other.view()); }
  RareList(RareList&&) noexcept = default;
  RareList& operator=(const RareList& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  RareList& operator=(RareList&&) noexcept = default;
  ~RareList() = default;

  /// The elements; an empty vector when there are none.
  const std::vector<T>& view() const noexcept { return items_ ? *items_ : none(); }
  operator const std::vector<T>&() const noexcept { return view(); }

  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  const_iterator begin() const noexcept { return view().begin(); }
  const_iterator end() const noexcept { return view().end(); }
  decltype(auto) operator[](std::size_t i) const { return view()[i]; }
  decltype(auto) front() const { return view().front(); }
  decltype(auto) back() const { return view().back(); }

  void clear() noexcept { items_.reset(); }
  void push_back(T item) { edit().push_back(std::move(item)); }
  template <class... Args>
  decltype(auto) emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t n) {
    if (n != 0) edit().reserve(n);
  }

  friend bool operator==(const RareList& a, const RareList& b) { return a.view() == b.view(); }
  friend bool operator==(const RareList& a, const std::vector<T>& b) { return a.view() == b; }

 private:
  static const std::vector<T>& none() noexcept {
    static const std::vector<T> none;
    return none;
  }
  void assign(std::vector<T> items) {
    items_ = items.empty() ? nullptr : std::make_unique<std::vector<T>>(std::move(items));
  }
  std::vector<T>& edit() {
    if (!items_) items_ = std::make_unique<std::vector<T>>();
    return *items_;
  }

  std::unique_ptr<std::vector<T>> items_;
};

}  // namespace keel::core
