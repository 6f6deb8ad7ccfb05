#pragma once

#include <cstdint>
#include <optional>

namespace keel::core::rules {

/// The aspect class of a picture. The first four are also the class index used by the frame
/// measurements (wide 0, square 1, tall 2, very wide 3).
enum class ResolutionClass : std::uint8_t {
  Wide = 0,      // about 2:1
  Square = 1,    // about 1:1
  Tall = 2,      // about 1:2
  VeryWide = 3,  // about 4:1
  Other = 4,
};

/// The class of a width and height; `Other` when either is 0. The bounds are compared as exact
/// 64-bit integer products, so no size can overflow them.
ResolutionClass resolution_class(std::uint32_t width, std::uint32_t height) noexcept;

/// The class index for the frame measurements, or nothing for `Other`.
std::optional<std::uint8_t> class_index(ResolutionClass cls) noexcept;

/// Width and height of the gray sample frames the detection job extracts for a class index
/// (wide 256 x 128, square 256 x 256, tall 128 x 256, very wide 512 x 128; an index above 3
/// counts as very wide).
struct SampleSize {
  std::uint32_t width;
  std::uint32_t height;
};
SampleSize sample_size(std::uint8_t class_index) noexcept;

}  // namespace keel::core::rules
