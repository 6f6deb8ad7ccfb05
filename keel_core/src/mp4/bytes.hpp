#pragma once

#include <cstdint>
#include <optional>

#include "keel/core/bytes.hpp"

namespace keel::core::mp4::detail {

// Reads at positions the box walker has already checked against the box's bounds; anything
// read from outside data goes through the bounded readers of keel/core/bytes.hpp.

inline std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
using bytes::put_be16;
using bytes::put_be32;
using bytes::put_be64;
using bytes::saturating_add;

/// a + b, or none when it overflows.
constexpr auto checked_add = bytes::add;
/// a * b, or none when it overflows.
constexpr auto checked_mul = bytes::mul;

}  // namespace keel::core::mp4::detail
