#pragma once

#include <cstdint>

namespace sheenvale::nets {

/// IEEE half-precision bits of `value`, rounded to the nearest even; overflow gives infinity.
std::uint16_t to_half(float value) noexcept;
float from_half(std::uint16_t bits) noexcept;
/// `value` rounded through half precision.
inline float round_half(float value) noexcept { return from_half(to_half(value)); }

}  // namespace sheenvale::nets
