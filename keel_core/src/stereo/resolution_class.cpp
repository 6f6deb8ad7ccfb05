/*
 * Sorts a frame size into an aspect class with integer arithmetic, and maps a class to its index
 * and an index to the size at which frames are sampled.
 */
#include "keel/core/stereo/resolution_class.hpp"

namespace keel::core::rules {

ResolutionClass resolution_class(std::uint32_t width, std::uint32_t height) noexcept {
  if (width == 0 || height == 0) return ResolutionClass::Other;
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // The tests allow 5 percent around ratios of 2, 1, 1/2 and 4, limits included. For 3840 x 1920
  // this one reads 36480 <= 38400 <= 40320. The 64-bit operands keep the products from wrapping.
  if (19 * h <= 10 * w && 10 * w <= 21 * h) return ResolutionClass::Wide;
  if (95 * h <= 100 * w && 100 * w <= 105 * h) return ResolutionClass::Square;
  if (475 * h <= 1000 * w && 1000 * w <= 525 * h) return ResolutionClass::Tall;
  if (38 * h <= 10 * w && 10 * w <= 42 * h) return ResolutionClass::VeryWide;
  return ResolutionClass::Other;
}

std::optional<std::uint8_t> class_index(ResolutionClass cls) noexcept {
  if (cls == ResolutionClass::Other) return std::nullopt;
  // The enumerator's own value becomes the index, so renumbering the enum would change which
  // sample size applies.
  return static_cast<std::uint8_t>(cls);
}

SampleSize sample_size(std::uint8_t class_index) noexcept {
  switch (class_index) {
    case 0:
      return {256, 128};
    case 1:
      return {256, 256};
    case 2:
      return {128, 256};
    // Index 3 and anything above it share the widest sample.
    default:
      return {512, 128};
  }
}

}  // namespace keel::core::rules
