#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>

namespace keel::core {

/// The string operators of a text type that reads as a `std::string_view` through `view()`:
/// comparison with strings, views and C strings, ordering, concatenation and printing, so that
/// the type reads like the `std::string` it stands for. A text type derives from it publicly
/// (`class T : public TextOps<T>`); the empty base costs no space.
template <class T>
struct TextOps {
  friend bool operator==(const T& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const T& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const T& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const T& a, const T& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::string operator+(const T& a, std::string_view b) {
    std::string out(a.view());
    out.append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const T& b) {
    std::string out(a);
    out.append(b.view());
    return out;
  }
  friend std::string operator+(const T& a, const char* b) { return a + std::string_view(b); }
  friend std::string operator+(const char* a, const T& b) { return std::string_view(a) + b; }
  friend std::string operator+(const T& a, const std::string& b) { return a + std::string_view(b); }
  friend std::string operator+(const std::string& a, const T& b) { return std::string_view(a) + b; }
  friend std::ostream& operator<<(std::ostream& os, const T& t) { return os << t.view(); }
  /// For test failure messages.
  friend void PrintTo(const T& t, std::ostream* os) { *os << '"' << t.view() << '"'; }
};

}  // namespace keel::core
