#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheenvale/base/picture.hpp"

namespace sheenvale::interpolate {

/// The "--interpolate-file" mode: one in-between picture of two raw 8-bit NV12 files written
/// to a third, then the interpolator timed on the pair. `args` are the words after the flag;
/// the report lines go to `out`. Returns the process's exit code (0, 1 or 2).
int interpolate_check(const std::vector<std::string>& args, std::FILE* out);

/// The interpolator's layout for the mode's sixth word: "sbs" and "ou" are the full-size
/// stereo layouts, anything else (or nothing) "mono".
std::string layout_for(std::optional<std::string_view> word);

/// A picture of `width` × `height` from the first width × height × 3 / 2 bytes of raw NV12
/// (8-bit value v becomes the sample v × 256); nothing when `bytes` is shorter.
std::optional<Picture> nv12_picture(std::string_view bytes, int width, int height);
/// The picture as raw 8-bit NV12.
std::string nv12_bytes(const Picture& picture);
/// A 16-bit sample as an 8-bit value: (s + 128) / 256 rounded down, 255 from 65152 on.
std::uint8_t nv12_byte(std::uint16_t sample) noexcept;

}  // namespace sheenvale::interpolate
