#pragma once

#include <cstdint>
#include <vector>

namespace sheenvale {

/// A 10-bit 4:2:0 picture in two planes: luma, then Cb and Cr interleaved at half resolution.
/// Samples are 16 bits with the 10-bit value in the top bits (value << 6). Rows are packed:
/// luma is width × height samples, chroma width × (height / 2) (Cb, Cr pairs).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> luma;
  std::vector<std::uint16_t> chroma;

  /// A picture of the given size (even width and height) with every sample zero.
  static Picture blank(int width, int height);
};

}  // namespace sheenvale
