#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "portwick/frame.hpp"

namespace portwick::testing {

/// What reading a byte stream gave.
struct Decoded {
  std::vector<Frame> frames;
  /// The error that stopped the reading, if any.
  std::optional<FrameError> error;
  /// The stream ended inside a frame (or at the error).
  bool mid_frame = false;
  bool operator==(const Decoded&) const = default;
};

/// Reads `bytes` as they would arrive in pieces of `piece` bytes (at least 1).
inline Decoded decode_in_pieces(std::string_view bytes, std::size_t piece,
                                std::uint32_t max_length = kMaxFrameLength) {
  FrameDecoder d(max_length);
  Decoded out;
  for (std::size_t at = 0; at < bytes.size() && !out.error; at += piece) {
    auto r = d.take_all(bytes.substr(at, piece), out.frames);
    if (!r) out.error = r.error();
  }
  out.mid_frame = d.mid_frame();
  return out;
}

}  // namespace portwick::testing
