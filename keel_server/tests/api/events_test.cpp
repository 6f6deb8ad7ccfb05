// The event stream's coalescer: library revisions and job progress held back, state changes at
// once.

#include "keel/server/api/events.hpp"

#include <gtest/gtest.h>

namespace keel::server::api::events {
namespace {

using namespace std::chrono_literals;
using core::JobEvent;
using core::JobEventKind;
using core::JobEventState;
using core::SseEvent;

// The coalescer is handed its times, so the tests step through holds as offsets from this instant
// and never sleep.
const Instant t0 = Instant{} + 1h;

JobEvent job(const char* part, JobEventState state, float progress) {
  return JobEvent{*core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa"), *core::dto::PartId::parse(part),
                  JobEventKind::Probe, state, progress};
}
constexpr const char* kPart = "p_aaaaaaaaaaaaaaaa";
constexpr const char* kOther = "p_bbbbbbbbbbbbbbbb";

SseEvent lib(std::uint64_t r) { return SseEvent{SseEvent::Library{r}}; }
SseEvent ev(const JobEvent& j) { return SseEvent{j}; }

TEST(Coalescer, TheFirstRevisionGoesAtOnceAndRepeatsAreDropped) {
  Coalescer c;
  // With nothing held there is no time to wake for.
  EXPECT_FALSE(c.next_wakeup());
  // library() only notes the revision; release() decides whether it may go at the given time.
  c.library(4);
  EXPECT_EQ(c.release(t0), std::vector<SseEvent>{lib(4)});
  c.library(4);
  // Revision 4 was already sent, so the repeat leaves nothing pending, even a second later.
  EXPECT_TRUE(c.release(t0 + 1s).empty());
  EXPECT_FALSE(c.next_wakeup());
}

TEST(Coalescer, RevisionsWithinTheHoldKeepOnlyTheNewest) {
  Coalescer c;
  c.library(1);
  ASSERT_EQ(c.release(t0), std::vector<SseEvent>{lib(1)});
  c.library(2);
  EXPECT_TRUE(c.release(t0 + 100ms).empty());
  c.library(3);
  EXPECT_TRUE(c.release(t0 + 200ms).empty());
  // The hold runs 500 ms from the last send at t0. Revision 3 arriving at 200 ms replaces 2 but
  // does not push the deadline to 700 ms.
  EXPECT_EQ(c.next_wakeup(), t0 + 500ms);
  EXPECT_EQ(c.release(t0 + 500ms), std::vector<SseEvent>{lib(3)});
  EXPECT_FALSE(c.next_wakeup());
}

TEST(Coalescer, ProgressIsHeldAndTheNewestWins) {
  Coalescer c;
  const auto a = job(kPart, JobEventState::Running, 0.1F);
  // Unlike library(), job() returns at once whatever may go now; an empty result means the event
  // was held or dropped.
  EXPECT_EQ(c.job(a, t0), std::vector<SseEvent>{ev(a)});
  EXPECT_TRUE(c.job(job(kPart, JobEventState::Running, 0.2F), t0 + 50ms).empty());
  const auto b = job(kPart, JobEventState::Running, 0.3F);
  EXPECT_TRUE(c.job(b, t0 + 100ms).empty());
  EXPECT_EQ(c.next_wakeup(), t0 + 500ms);
  // The deadline is inclusive: 499 ms still holds, 500 ms releases.
  EXPECT_TRUE(c.release(t0 + 499ms).empty());
  EXPECT_EQ(c.release(t0 + 500ms), std::vector<SseEvent>{ev(b)});
}

TEST(Coalescer, AStateChangeGoesAtOnceAndDropsTheHeldProgress) {
  Coalescer c;
  (void)c.job(job(kPart, JobEventState::Running, 0.1F), t0);
  EXPECT_TRUE(c.job(job(kPart, JobEventState::Running, 0.2F), t0 + 10ms).empty());
  const auto done = job(kPart, JobEventState::Done, 1.0F);
  EXPECT_EQ(c.job(done, t0 + 20ms), std::vector<SseEvent>{ev(done)});
  // The held 0.2 must go with its deadline. Released later, it would tell clients that a finished
  // job is running again.
  EXPECT_FALSE(c.next_wakeup());
  EXPECT_TRUE(c.release(t0 + 1s).empty());
}

TEST(Coalescer, PartsOfOneItemAreHeldApart) {
  Coalescer c;
  const auto a = job(kPart, JobEventState::Running, 0.1F);
  const auto b = job(kOther, JobEventState::Running, 0.1F);
  EXPECT_EQ(c.job(a, t0), std::vector<SseEvent>{ev(a)});
  // The second part is not delayed by the first, though both belong to the same item.
  EXPECT_EQ(c.job(b, t0 + 10ms), std::vector<SseEvent>{ev(b)});
  const auto b2 = job(kOther, JobEventState::Running, 0.5F);
  EXPECT_TRUE(c.job(b2, t0 + 20ms).empty());
  // Part b was last sent at 10 ms, so its hold ends at 510 ms. Part a holds nothing and sets no
  // wake-up.
  EXPECT_EQ(c.next_wakeup(), t0 + 510ms);
  EXPECT_EQ(c.release(t0 + 510ms), std::vector<SseEvent>{ev(b2)});
}

TEST(Coalescer, TheLibraryEventComesFirstInARelease) {
  Coalescer c;
  c.library(1);
  (void)c.release(t0);
  (void)c.job(job(kPart, JobEventState::Running, 0.1F), t0);
  const auto held = job(kPart, JobEventState::Running, 0.4F);
  (void)c.job(held, t0 + 1ms);
  c.library(2);
  // Both holds ended at 500 ms. The revision leads although the progress was handed in before it.
  EXPECT_EQ(c.release(t0 + 600ms), (std::vector<SseEvent>{lib(2), ev(held)}));
}

TEST(Bye, IsTheShutdownFrame) {
  // The exact bytes are pinned here; the tests over HTTP compare a stream's end with bye() itself.
  EXPECT_EQ(bye(), "event: bye\ndata: {\"reason\":\"shutdown\"}\n\n");
}

}  // namespace
}  // namespace keel::server::api::events
