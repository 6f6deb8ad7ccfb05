#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keel::core::disc::detail {

using Bytes = std::span<const std::uint8_t>;

/// Checked 64-bit arithmetic for offsets taken from disc data.
inline std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// True when `len` bytes from `at` lie inside `data`.
inline bool fits(Bytes data, std::uint64_t at, std::uint64_t len) {
  auto end = add(at, len);
  return end && *end <= data.size();
}

inline std::optional<std::uint8_t> u8(Bytes d, std::uint64_t at) {
  if (!fits(d, at, 1)) return std::nullopt;
  return d[at];
}

inline std::optional<std::uint16_t> le16(Bytes d, std::uint64_t at) {
  if (!fits(d, at, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

inline std::optional<std::uint32_t> le32(Bytes d, std::uint64_t at) {
  if (!fits(d, at, 4)) return std::nullopt;
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

inline std::optional<std::uint64_t> le64(Bytes d, std::uint64_t at) {
  auto lo = le32(d, at);
  auto hi = le32(d, at + 4);
  if (!lo || !hi || !fits(d, at, 8)) return std::nullopt;
  return static_cast<std::uint64_t>(*lo) | (static_cast<std::uint64_t>(*hi) << 32);
}

inline std::optional<std::uint16_t> be16(Bytes d, std::uint64_t at) {
  if (!fits(d, at, 2)) return std::nullopt;
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

inline std::optional<std::uint32_t> be32(Bytes d, std::uint64_t at) {
  if (!fits(d, at, 4)) return std::nullopt;
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | static_cast<std::uint32_t>(d[at + 3]);
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

/// ASCII letters compared without case, every other byte exactly; lengths must match.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace keel::core::disc::detail
