#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keel::core::protocol {

/// Longest client name, in characters.
inline constexpr std::size_t kMaxClientNameChars = 64;

/// Cleans the name a client gives about itself (the "x-client-name" header, a device name)
/// into a short, printable, single-line text: lossy UTF-8 decoding, every character of
/// `text::is_hidden_or_control` dropped, White_Space trimmed from both ends, cut to the first
/// 64 characters, trimmed at the end again. nullopt when nothing is left (callers use their own
/// default). Never fails.
std::optional<std::string> sanitize_client_name(std::string_view raw_bytes);

}  // namespace keel::core::protocol
