#pragma once

#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

namespace keel::core {

/// An optional number in the number's own width: absence is one value the number never takes in
/// these records (NaN for floating point, the largest value for unsigned and the smallest for
/// signed integers). `std::optional` doubles a number's room with its flag and padding, and a
/// large library keeps several of them a title. Reads, converts and compares like the
/// `std::optional` it replaces; storing the reserved value stores absence.
template <class T>
class CompactOptional {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number");

 public:
  using value_type = T;

  static constexpr T none() noexcept {
    if constexpr (std::is_floating_point_v<T>) {
      return std::numeric_limits<T>::quiet_NaN();
    } else if constexpr (std::is_unsigned_v<T>) {
      return std::numeric_limits<T>::max();
    } else {
      return std::numeric_limits<T>::min();
    }
  }

  constexpr CompactOptional() noexcept = default;
  constexpr CompactOptional(std::nullopt_t) noexcept {}
  constexpr CompactOptional(T value) noexcept : value_(value) {}
  constexpr CompactOptional(const std::optional<T>& value) noexcept
      : value_(value ? *value : none()) {}

  constexpr CompactOptional& operator=(std::nullopt_t) noexcept {
    value_ = none();
    return *this;
  }
  constexpr CompactOptional& operator=(T value) noexcept {
    value_ = value;
    return *this;
  }
  constexpr CompactOptional& operator=(const std::optional<T>& value) noexcept {
    value_ = value ? *value : none();
    return *this;
  }

  constexpr bool has_value() const noexcept {
    if constexpr (std::is_floating_point_v<T>) {
      return !std::isnan(value_);
    } else {
      return value_ != none();
    }
  }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr const T& operator*() const noexcept { return value_; }
  constexpr const T* operator->() const noexcept { return &value_; }
  /// Throws std::bad_optional_access when absent.
  constexpr const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  template <class U>
  constexpr T value_or(U&& fallback) const {
    return has_value() ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  constexpr void reset() noexcept { value_ = none(); }
  constexpr T& emplace(T value) noexcept {
    value_ = value;
    return value_;
  }

  constexpr operator std::optional<T>() const noexcept {
    return has_value() ? std::optional<T>(value_) : std::nullopt;
  }

  friend constexpr bool operator==(const CompactOptional& a, const CompactOptional& b) noexcept {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return a.value_ == b.value_;
  }
  friend constexpr bool operator==(const CompactOptional& a, std::nullopt_t) noexcept {
    return !a.has_value();
  }
  friend constexpr bool operator==(const CompactOptional& a, const std::optional<T>& b) noexcept {
    return a == CompactOptional(b);
  }
  template <class U>
  requires std::is_arithmetic_v<U>
  friend constexpr bool operator==(const CompactOptional& a, const U& b) noexcept {
    return a.has_value() && a.value_ == b;
  }
  /// Absent orders first, as for `std::optional`.
  friend constexpr std::partial_ordering operator<=>(const CompactOptional& a,
                                                     const CompactOptional& b) noexcept {
    if (!a.has_value() || !b.has_value()) return a.has_value() <=> b.has_value();
    return a.value_ <=> b.value_;
  }
  /// For test failure messages.
  friend void PrintTo(const CompactOptional& v, std::ostream* os) {
    if (v.has_value()) {
      *os << +v.value_;
    } else {
      *os << "(nullopt)";
    }
  }

 private:
  T value_ = none();
};

}  // namespace keel::core
