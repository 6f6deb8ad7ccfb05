#pragma once

#include <cstdint>
#include <optional>
#include <span>

/// Bounded reads of fixed-size numbers from bytes read from a file or a peer, and checked
/// 64-bit arithmetic for the offsets and sizes they hold. A read that would pass the end of
/// the bytes gives nothing, never a byte beyond them.
namespace keel::core::bytes {

using Bytes = std::span<const std::uint8_t>;

/// a + b, or nothing when it overflows.
constexpr std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a * b, or nothing when it overflows.
constexpr std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a + b, or the largest value when it overflows.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return add(a, b).value_or(UINT64_MAX);
}

/// True when `len` bytes from `at` lie inside `data`.
constexpr bool fits(Bytes data, std::uint64_t at, std::uint64_t len) noexcept {
  auto end = add(at, len);
  return end && *end <= data.size();
}

constexpr std::optional<std::uint8_t> u8(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 1)) return std::nullopt;
  return d[at];
}

constexpr std::optional<std::uint16_t> le16(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

constexpr std::optional<std::uint32_t> le32(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 4)) return std::nullopt;
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

constexpr std::optional<std::uint64_t> le64(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 8)) return std::nullopt;
  return static_cast<std::uint64_t>(*le32(d, at)) |
         (static_cast<std::uint64_t>(*le32(d, at + 4)) << 32);
}

constexpr std::optional<std::uint16_t> be16(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 2)) return std::nullopt;
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

constexpr std::optional<std::uint32_t> be32(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 4)) return std::nullopt;
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | static_cast<std::uint32_t>(d[at + 3]);
}

constexpr std::optional<std::uint64_t> be64(Bytes d, std::uint64_t at) noexcept {
  if (!fits(d, at, 8)) return std::nullopt;
  return (static_cast<std::uint64_t>(*be32(d, at)) << 32) | *be32(d, at + 4);
}

/// Big-endian writes into room the caller has made.
inline void put_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace keel::core::bytes
