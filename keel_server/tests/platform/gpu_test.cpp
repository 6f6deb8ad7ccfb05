// The two GPU slots: taking, liveness at 120 s, stop notices after 5 s, and what other
// screens are told.

#include "keel/server/platform/gpu.hpp"

#include <gtest/gtest.h>

namespace keel::server::platform {
namespace {

using namespace std::chrono_literals;
// Tests pass times as offsets from this fixed instant, so 120 s of ageing needs no sleeping.
const GpuInstant t0 = GpuInstant{} + 1000s;

TEST(GpuLeases, TakesOwnSlotAgainThenTheOtherThenNothing) {
  GpuLeases g;
  EXPECT_EQ(g.take("a", "Den", t0), (TakenSlot{true, 0}));
  EXPECT_EQ(g.take("a", "Den", t0 + 10s), (TakenSlot{true, 0}));
  // Taking one's own slot again renews its start time.
  EXPECT_EQ(g.lease(0)->taken_at, t0 + 10s);
  EXPECT_EQ(g.take("b", std::nullopt, t0 + 11s), (TakenSlot{true, 1}));
  EXPECT_EQ(g.take("c", "Kitchen", t0 + 12s), (TakenSlot{false, 0}));
  EXPECT_EQ(g.holders(t0 + 12s), (std::vector<std::string>{"a", "b"}));
  // Both leases, last renewed at 10 s and 11 s, are over 120 s old by now, so slot 0 is handed out
  // again. A screen without an id is stored as "unnamed".
  EXPECT_EQ(g.take(std::nullopt, std::nullopt, t0 + 200s).slot, 0u);
  EXPECT_EQ(g.lease(0)->holder, "unnamed");
}

TEST(GpuLeases, LiveFor119SecondsStaleAt120) {
  GpuLeases g;
  g.take("a", std::nullopt, t0);
  EXPECT_EQ(g.slot_of("a", t0 + 119s), 0u);
  EXPECT_TRUE(g.idle_slots(t0 + 119s) == std::vector<unsigned>{1});
  EXPECT_FALSE(g.slot_of("a", t0 + 120s));
  EXPECT_EQ(g.idle_slots(t0 + 120s), (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(g.take("b", std::nullopt, t0 + 120s), (TakenSlot{true, 0}));
  // A report lying in the future counts as live, not idle.
  GpuLeases h;
  h.take("a", std::nullopt, t0 + 50s);
  EXPECT_EQ(h.slot_of("a", t0), 0u);
  EXPECT_EQ(h.idle_slots(t0), (std::vector<unsigned>{1}));
}

TEST(GpuLeases, ReportAndRefreshKeepALeaseAlive) {
  GpuLeases g;
  g.take("a", std::nullopt, t0);
  g.take("b", std::nullopt, t0);
  // report finds a lease by its holder, refresh by its slot number; slot 7 does not exist and is
  // ignored.
  g.report("a", t0 + 100s);
  g.refresh(1, t0 + 110s);
  g.refresh(7, t0 + 110s);
  // Without the renewals both would have gone stale at 120 s. They now last until 220 s and 230 s.
  EXPECT_EQ(g.holders(t0 + 200s), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(g.holders(t0 + 230s).empty());
}

TEST(GpuLeases, StoppedFreesOnlyAfterFiveWholeSeconds) {
  GpuLeases g;
  g.take("a", std::nullopt, t0);
  // 4900 ms counts as four whole seconds, which is too early.
  g.stopped("a", t0 + 4900ms);
  EXPECT_TRUE(g.lease(0));
  // A stop from a screen that does not hold the slot leaves the lease alone.
  g.stopped("b", t0 + 6s);
  EXPECT_TRUE(g.lease(0));
  g.stopped("a", t0 + 5s);
  EXPECT_FALSE(g.lease(0));
  // A lease taken "after now" never qualifies.
  g.take("a", std::nullopt, t0 + 100s);
  g.stopped("a", t0);
  EXPECT_TRUE(g.lease(0));
}

TEST(GpuLeases, NeedsRoomAndHeldByOther) {
  GpuLeases g;
  EXPECT_FALSE(g.needs_room("me", t0));
  EXPECT_FALSE(g.held_by_other("me", t0, false));
  g.take("a", "Den TV", t0);
  // Room is needed while one other screen holds a slot, but not once both are taken or when the
  // asker is the holder.
  EXPECT_TRUE(g.needs_room("me", t0));
  EXPECT_FALSE(g.needs_room("a", t0));
  EXPECT_EQ(g.held_by_other("me", t0, false), "Den TV");
  // With the last argument true, a single other holder is not reported; it takes both slots being
  // held by others.
  EXPECT_FALSE(g.held_by_other("me", t0, true));
  EXPECT_FALSE(g.held_by_other("a", t0, false));
  g.take("b", std::nullopt, t0);
  EXPECT_FALSE(g.needs_room("me", t0));
  // A holder without a name is described as "another screen".
  EXPECT_EQ(g.held_by_other("me", t0, true), "Den TV and another screen");
  EXPECT_EQ(g.others("a", t0), (std::vector<unsigned>{1}));
}

TEST(GpuLeases, RacingTakesNeverOverwriteALiveLease) {
  // Two screens saw the same free slot; the second take must not replace the first lease.
  GpuLeases g;
  // free_slot only looks and reserves nothing, so the choice is made again inside take.
  ASSERT_EQ(g.free_slot(t0), 0u);
  EXPECT_EQ(g.take("a", std::nullopt, t0), (TakenSlot{true, 0}));
  EXPECT_EQ(g.take("b", std::nullopt, t0), (TakenSlot{true, 1}));
  EXPECT_EQ(g.lease(0)->holder, "a");
}

}  // namespace
}  // namespace keel::server::platform
