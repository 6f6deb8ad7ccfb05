#pragma once

// Trailing technical tokens: the release information (resolution, codecs, sound formats,
// sources, stereo words) at the end of a file name, which the name analysis cuts off before it
// looks for part markers.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace keel::core::rules::markers {

/// True when `token` is a sound-codec prefix ("", "dd", "ddp", "aac", "ac3", "eac3", "dts",
/// "dtshd", "flac", "truehd", "opus", "atmos") followed by exactly a digit 1-9, "." and a digit
/// 0-2: 5.1, ddp5.1, atmos7.1, aac2.0. Byte-wise; expects lower case.
bool is_channel_token(std::string_view token) noexcept;

/// The number of leading tokens that remain once every technical token and phrase at the end
/// is removed (0 to tokens.size()). `tokens` are the lower-cased words of a name, as the
/// `unicode::key` of each `tokenize::Token`. Phrases are tried before single tokens, longest
/// first, so "dts hd ma" goes as one. A non-ASCII token that is not a listed word stops the
/// scan. Never allocates.
std::size_t strip_technical_tail(std::span<const std::string> tokens) noexcept;
/// The same over views.
std::size_t strip_technical_tail(std::span<const std::string_view> tokens) noexcept;

}  // namespace keel::core::rules::markers
