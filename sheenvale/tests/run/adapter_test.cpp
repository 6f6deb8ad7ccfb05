/*
 * Feeds made-up measuring windows to an Adapter and checks when it steps down, drops the
 * in-between pictures or climbs back. Each call of next() judges one window and updates the rung
 * and the counters in place, so the order of the windows is part of each test.
 */
#include "sheenvale/run/adapter.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

Adapter three_rungs(bool between = false, bool first = false) {
  Adapter a;
  // The ladder runs from the heaviest rung to no upscaling at all; a higher index is lighter work.
  a.ladder = {Rung{0, false, false, "heavy", 20, false}, Rung{0, false, false, "light", 10, false},
              Rung{}};
  a.costs = FrameCosts{2, 0, between ? 5 : -1, 1, 0.5, 0};
  a.fps = 24;
  a.rung = 1;
  a.interpolated = between;
  a.between = between;
  a.between_first = first;
  a.since_move = 5;
  return a;
}

// 2 s at `rate` frames a second, busy all the time.
Window slow_window(double rate = 10) { return Window{2, static_cast<int>(rate * 2), 0, 100, 0}; }
// As fast as the cost model says the light rung runs.
Window good_window() { return Window{2, 166, 0, 10, 0}; }

// Of the first five windows two are ignored and three count as slow, which makes the step. The
// next step needs three new slow windows, without another two ignored. On the last rung no step is
// left, so only the reason text changes.
TEST(Adapter, FirstTwoWindowsAreNeverSlowAndThreeSlowStepDownOnce) {
  Adapter a = three_rungs();
  a.rung = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next(slow_window()), Move::None) << i;
  EXPECT_EQ(a.next(slow_window()), Move::Down);
  EXPECT_EQ(a.rung, 1);
  EXPECT_EQ(a.why, "stepped down to light: the run made 10.0 frames/s of 24.00");
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_EQ(a.next(slow_window()), Move::Down);
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_EQ(a.why.rfind("under real time with no upscaling, the lightest (", 0), 0u) << a.why;
}

TEST(Adapter, HeldUpWindowResetsTheCount) {
  Adapter a = three_rungs();
  a.next(good_window());
  a.next(good_window());
  a.next(slow_window());
  a.next(slow_window());
  // The same 10 frames a second as a slow window, but hardly busy: the run was waiting, so the two
  // slow windows before it are forgotten.
  EXPECT_EQ(a.next(Window{2, 20, 0, 1, 0}), Move::None);
  EXPECT_TRUE(a.held_up);
  EXPECT_EQ(a.slow, 0);
  EXPECT_EQ(a.next(slow_window()), Move::None);
  EXPECT_FALSE(a.held_up);
}

TEST(Adapter, BetweenGoesFirstUnlessKeptFirst) {
  Adapter a = three_rungs(true);
  for (int i = 0; i < 4; ++i) a.next(slow_window());
  EXPECT_EQ(a.next(slow_window()), Move::BetweenOff);
  EXPECT_FALSE(a.between);

  // Kept first, the in-between pictures outlast the light rung: three slow windows take the rung,
  // and three more take them.
  Adapter b = three_rungs(true, true);
  for (int i = 0; i < 4; ++i) b.next(slow_window());
  EXPECT_EQ(b.next(slow_window()), Move::Down);
  EXPECT_TRUE(b.between);
  for (int i = 0; i < 2; ++i) b.next(slow_window());
  EXPECT_EQ(b.next(slow_window()), Move::BetweenOff);
}

TEST(Adapter, ClimbsAfterFiveFittingWindowsAndAFailedClimbLowersTheCeiling) {
  Adapter a = three_rungs();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next(good_window()), Move::None) << i;
  // A short window of 11 pictures changes nothing but the counters.
  EXPECT_EQ(a.next(Window{0.9, 11, 0, 10, 0}), Move::None);
  // The short window neither adds to the four fitting windows nor clears them, so the next good
  // one is the fifth.
  EXPECT_EQ(a.room, 4);
  EXPECT_EQ(a.next(good_window()), Move::Up);
  EXPECT_EQ(a.rung, 0);
  EXPECT_EQ(a.why.rfind("stepped up to heavy: about ", 0), 0u) << a.why;
  for (int i = 0; i < 2; ++i) a.next(slow_window());
  EXPECT_EQ(a.next(slow_window()), Move::Down);
  // Falling back right after a climb bars rung 0 for good: 20 good windows, enough for four
  // climbs, no longer move it.
  EXPECT_EQ(a.top, 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.next(good_window()), Move::None);
  EXPECT_EQ(a.rung, 1);
}

TEST(Adapter, OneMissInTheClimbRestartsTheCount) {
  Adapter a = three_rungs();
  for (int i = 0; i < 4; ++i) a.next(good_window());
  a.ladder[0].ms = 1000;  // the candidate no longer fits
  EXPECT_EQ(a.next(good_window()), Move::None);
  EXPECT_EQ(a.room, 0);
  a.ladder[0].ms = 20;
  // The count starts from zero again, so the four windows before the miss do not help.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next(good_window()), Move::None);
  EXPECT_EQ(a.next(good_window()), Move::Up);
}

}  // namespace
}  // namespace sheenvale
