#pragma once

#include <cstddef>
#include <span>

// The Instrument Sans files, embedded by the build from the copies scripts/setup.sh fetches.
namespace keel::gui::fonts::detail {

extern const unsigned char instrument_sans_regular[];
extern const std::size_t instrument_sans_regular_size;
extern const unsigned char instrument_sans_semibold[];
extern const std::size_t instrument_sans_semibold_size;

inline std::span<const unsigned char> regular_bytes() {
  return {instrument_sans_regular, instrument_sans_regular_size};
}
inline std::span<const unsigned char> semibold_bytes() {
  return {instrument_sans_semibold, instrument_sans_semibold_size};
}

}  // namespace keel::gui::fonts::detail
