#include <array>
#include <cmath>

#include "keel/gui/app/run.hpp"

namespace keel::gui::app {

namespace {

// A dark disc with an amber ring and an amber "V", drawn once at start.
std::array<unsigned char, kIconSide * kIconSide * 4> draw_icon() {
  std::array<unsigned char, kIconSide * kIconSide * 4> px{};
  const float c = (kIconSide - 1) / 2.0f;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const float dx = static_cast<float>(x) - c;
      const float dy = static_cast<float>(y) - c;
      const float r = std::sqrt(dx * dx + dy * dy);
      unsigned char* p = &px[static_cast<std::size_t>((y * kIconSide + x) * 4)];
      if (r > 31.5f) continue;  // transparent outside the disc
      bool amber = r > 27.0f;
      // The two strokes of the V, from the top corners to the bottom middle.
      const float t = (static_cast<float>(y) - 16.0f) / 32.0f;
      if (t >= 0.0f && t <= 1.0f) {
        const float left = 16.0f + t * (c - 16.0f);
        const float right = 47.0f - t * (47.0f - c);
        if (std::fabs(static_cast<float>(x) - left) < 3.5f ||
            std::fabs(static_cast<float>(x) - right) < 3.5f) {
          amber = true;
        }
      }
      p[0] = amber ? 0xf2 : 0x14;
      p[1] = amber ? 0xa9 : 0x16;
      p[2] = amber ? 0x3b : 0x1f;
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

const unsigned char* window_icon() noexcept {
  static const auto icon = draw_icon();
  return icon.data();
}

}  // namespace keel::gui::app
