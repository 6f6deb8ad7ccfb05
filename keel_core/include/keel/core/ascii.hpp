#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

/// ASCII character classes and case mapping, for names, tokens and file-system texts that are
/// matched without regard to ASCII case. Everything outside ASCII is neither digit nor letter
/// and maps to itself. Classification takes a code point, so bytes (`char`, whose values above
/// 0x7F are negative) and decoded characters (`char32_t`) both fit.
namespace keel::core::ascii {

constexpr bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }
constexpr bool is_lower(char32_t c) noexcept { return c >= U'a' && c <= U'z'; }
constexpr bool is_upper(char32_t c) noexcept { return c >= U'A' && c <= U'Z'; }
constexpr bool is_letter(char32_t c) noexcept { return is_lower(c) || is_upper(c); }
constexpr bool is_hex_digit(char32_t c) noexcept {
  return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
/// The six white-space bytes of the C locale: space, tab, LF, VT, FF and CR.
constexpr bool is_space(char32_t c) noexcept { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

/// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hex_value(char32_t c) noexcept {
  if (is_digit(c)) return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

constexpr char to_lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c + 32) : c; }
constexpr char to_upper(char c) noexcept { return is_lower(c) ? static_cast<char>(c - 32) : c; }

/// Whether every byte of `s` is a digit (true for "").
constexpr bool all_digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

/// A copy with ASCII letters lowered.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

/// ASCII letters compared without case, every other byte exactly; lengths must match.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

constexpr bool starts_with_ci(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr bool ends_with_ci(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace keel::core::ascii
