/*
 * Scales a byte count down by 1024 until it fits a unit, then prints it with it.
 */
#include "tasks/format_bytes.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace keel::gui::tasks::detail {

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit + 1 < kUnits.size()) {
    x /= 1024.0;
    ++unit;
  }
  // 1536 gives x = 1.5 and "1.5 KiB"; from 100 up the decimal goes.
  if (x < 100.0) return fmt::format("{:.1f} {}", x, kUnits[unit]);
  return fmt::format("{:.0f} {}", x, kUnits[unit]);
}

}  // namespace keel::gui::tasks::detail
