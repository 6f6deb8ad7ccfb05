/*
 * Checks how `picture_rect` finds the picture between dark bars in raw 8-bit frames. `frame`
 * paints synthetic frames, and a table of cases pairs them with the expected rectangle in
 * fractions of the frame size, or with none.
 */
#include <gtest/gtest.h>

#include "keel/core/disc/probe.hpp"

namespace keel::core::disc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame of value `fill` with `top`/`bottom` rows and `left`/`right` columns of value `bar`.
Bytes frame(std::uint32_t w, std::uint32_t h, std::uint32_t top, std::uint32_t bottom,
            std::uint32_t left, std::uint32_t right, std::uint8_t bar = 0,
            std::uint8_t fill = 120) {
  // The product is taken in size_t so that it cannot overflow 32 bits.
  Bytes f(std::size_t{w} * h, fill);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // `bottom` and `right` must not exceed the frame size, as the unsigned subtraction would
      // wrap. With h = 1080 and bottom = 141, rows 939 to 1079 are painted.
      if (y < top || y >= h - bottom || x < left || x >= w - right) f[std::size_t{y} * w + x] = bar;
    }
  }
  return f;
}

TEST(PictureRect, Bars) {
  struct Case {
    const char* name;
    Bytes frames;
    std::uint32_t w, h;
    std::optional<dto::ContentRect> want;
  };
  Bytes two = frame(480, 1080, 140, 141, 0, 0);
  Bytes second = frame(480, 1080, 140, 141, 0, 0);
  // Row 5 lies in the top bar, so a bar has to be dark in the later frame as well.
  second[5 * 480 + 7] = 200;  // one bright pixel in row 5 of the second frame
  two.insert(two.end(), second.begin(), second.end());
  Bytes partial = frame(480, 1080, 140, 141, 0, 0);
  // The 1000 extra bytes would be two full bright rows and part of a third, enough to spoil the
  // top bar if they were read.
  partial.resize(partial.size() + 1000, 255);  // a trailing partial frame is ignored

  // The letterbox keeps 1080 - 140 - 141 = 799 rows. Bars may differ by one row but not by 20, and
  // 10 of 1080 rows is about 0.93 %, below the limit.
  const std::vector<Case> cases = {
      {"letterbox", frame(480, 1080, 140, 141, 0, 0), 480, 1080,
       dto::ContentRect{0, 140.0 / 1080, 1, 799.0 / 1080}},
      {"bars too different", frame(480, 1080, 140, 160, 0, 0), 480, 1080, std::nullopt},
      {"one bar only", frame(480, 1080, 140, 0, 0, 0), 480, 1080, std::nullopt},
      {"bars thinner than 1 %", frame(480, 1080, 10, 10, 0, 0), 480, 1080, std::nullopt},
      {"28 is picture", frame(480, 1080, 140, 141, 0, 0, 28), 480, 1080, std::nullopt},
      {"27 is dark", frame(480, 1080, 140, 141, 0, 0, 27), 480, 1080,
       dto::ContentRect{0, 140.0 / 1080, 1, 799.0 / 1080}},
      {"pillarbox", frame(1920, 1080, 0, 0, 240, 241), 1920, 1080,
       dto::ContentRect{240.0 / 1920, 0, 1439.0 / 1920, 1}},
      {"both", frame(400, 300, 30, 30, 40, 40), 400, 300, dto::ContentRect{0.1, 0.1, 0.8, 0.8}},
      {"all dark", frame(480, 1080, 0, 0, 0, 0, 0, 0), 480, 1080, std::nullopt},
      {"bright pixel in a later frame", two, 480, 1080, std::nullopt},
      {"trailing partial frame", partial, 480, 1080,
       dto::ContentRect{0, 140.0 / 1080, 1, 799.0 / 1080}},
      {"too few bytes", Bytes(479 * 1080, 0), 480, 1080, std::nullopt},
      {"zero width", Bytes(100, 0), 0, 10, std::nullopt},
      {"zero height", Bytes(100, 0), 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = picture_rect(c.frames, c.w, c.h);
    // Stops the test on a mismatch, so the fields below are read just when both values exist.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.want->x);
    EXPECT_DOUBLE_EQ(got->y, c.want->y);
    EXPECT_DOUBLE_EQ(got->w, c.want->w);
    EXPECT_DOUBLE_EQ(got->h, c.want->h);
  }
}

}  // namespace
}  // namespace keel::core::disc
