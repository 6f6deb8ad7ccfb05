/*
 * Checks the arithmetic that lines up a stream's start with its frame grid, and the WebVTT
 * timestamp header built from the resulting shift.
 */
#include "keel/core/frame_slot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using keel::core::frame_slot::first_slot_shift;
using keel::core::frame_slot::timestamp_map;

// Whole frames stay; only the part of a frame is moved back.
TEST(FrameSlot, FirstSlotShift) {
  // `start` and `shift` are seconds and num/den is the frame rate. 0.521 s at 24 fps is 12.504
  // frames: 12 whole ones take 0.5 s and 0.021 s remains. Frames are rounded down, so 0.1 s at
  // 30000/1001, about 2.997 frames, counts as 2. A zero in the rate gives 0, and a negative start
  // is returned as it is.
  struct Case {
    double start;
    std::int64_t num, den;
    double shift;
  } cases[] = {
      {0.021, 24, 1, 0.021},
      {0, 24, 1, 0},
      {0.5, 24, 1, 0},
      {0.521, 24, 1, 0.021},
      {0.0417, 24, 1, 0.0417 - 1.0 / 24},  // a rounded whole frame stays on its slot
      {0.0232, 25, 1, 0.0232},
      {0.03, 24000, 1001, 0.03},
      {-0.01, 24, 1, -0.01},
      {0.021, 0, 1, 0},
      {0.021, 24, 0, 0},
      {0.1, 30000, 1001, 0.1 - 2 * 1.001 / 30},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(first_slot_shift(c.start, c.num, c.den), c.shift, 1e-6) << c.start << " " << c.num;
  }
}

TEST(FrameSlot, TimestampMapPutsTheCueOnTheShiftedPictures) {
  // LOCAL holds whole milliseconds, and MPEGTS, at 90 ticks per millisecond, makes up the rest.
  // 20.833 ms becomes 21 ms with 15 ticks (0.167 ms) added to the base. A shift of -10 ms cannot
  // be written in LOCAL, so it becomes 900 ticks.
  struct Case {
    double shift;
    std::uint64_t base;
    std::string line;
  } cases[] = {
      {0, 0, "X-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000"},
      {0, 90000, "X-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000"},
      {0.021, 0, "X-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.021"},
      {0.5 / 24, 0, "X-TIMESTAMP-MAP=MPEGTS:15,LOCAL:00:00:00.021"},  // 20.833 ms
      {0.5 / 24, 90000, "X-TIMESTAMP-MAP=MPEGTS:90015,LOCAL:00:00:00.021"},
      {-0.01, 0, "X-TIMESTAMP-MAP=MPEGTS:900,LOCAL:00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_map(c.shift, c.base), c.line) << c.shift;
}

}  // namespace
