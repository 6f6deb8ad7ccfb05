#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keel::jobs {

/// The ffmpeg arguments that write one gray sample frame of `input` at `time_sec` to standard
/// output: quiet, no standard input, a fast seek before the input, sound and subtitles off,
/// one frame scaled to `width` × `height` with area averaging, raw 8-bit gray; the time is
/// written with three decimals. The input is
/// opened as "file:" + path with only the file protocol allowed, so neither a name nor the
/// file's contents can make ffmpeg open anything else. A time that is negative or not finite
/// counts as 0.
std::vector<std::string> frame_args(const std::filesystem::path& input, double time_sec,
                                    std::uint32_t width, std::uint32_t height);

/// Bytes of one gray frame: width × height in 64-bit arithmetic (rows top to bottom, no
/// padding), so a caller can check what ffmpeg returned.
constexpr std::uint64_t gray_frame_bytes(std::uint32_t width, std::uint32_t height) noexcept {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

}  // namespace keel::jobs
