#pragma once

// The hash input and digest encoding behind the identifiers, visible to tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace keel::core::rules::ids::detail {

inline constexpr std::string_view kScheme = "qz2";
inline constexpr std::string_view kItemFileTag = "if";
inline constexpr std::string_view kItemGroupTag = "ig";
inline constexpr std::string_view kPartTag = "pt";

/// The texts joined by single 0x00 bytes, with n in decimal as one more text when n is not 0.
std::string hash_input(std::initializer_list<std::string_view> texts, std::uint32_t n);

/// Lowercase base32 (RFC 4648 alphabet, no padding) of the first 10 bytes of SHA-256(bytes).
std::string sha256_b32_16(std::string_view bytes);

}  // namespace keel::core::rules::ids::detail
