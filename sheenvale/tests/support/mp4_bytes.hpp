/*
 * Builds MP4 boxes as byte strings by nesting: the integer helpers write big-endian fields, the
 * caller joins them into a payload, and `full` adds its version word before `box` puts the size
 * and type in front. A separate pair of helpers turns bytes into lowercase hex text and back.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheenvale::testing {

/// Big-endian pieces for hand-built MP4 boxes.
inline std::string u16(std::uint32_t v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
inline std::string u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
inline std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
inline std::string box(std::string_view type, std::string_view payload) {
  // The size counts its own eight header bytes, so a 4-byte payload gives 12. `type` must be
  // exactly four characters.
  return u32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) +
         std::string(payload);
}
inline std::string full(std::string_view type, std::uint8_t version, std::uint32_t flags,
                        std::string_view payload) {
  std::string vf = u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xffffff));
  return box(type, vf + std::string(payload));
}
inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
inline std::string unhex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so "4
  // 1" still gives the one byte 0x41.
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;  // spaces and line breaks
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace sheenvale::testing
