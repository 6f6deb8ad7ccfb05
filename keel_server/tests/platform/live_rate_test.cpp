#include "keel/server/platform/live_rate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keel/core/testing/captured_log.hpp"

namespace keel::server::platform {
namespace {

using std::chrono::seconds;

const Instant t0 = Instant{} + std::chrono::hours(1000);

LinkReading at(double bps) { return LinkReading{bps, {}}; }
const LinkReading kNone{};

TEST(LiveRates, WorkedExampleRisesToTenThousandDuringTheHold) {
  core::testing::CapturedLog log;
  LiveRates rates;
  EXPECT_EQ(rates.segment("k", 5000, 16000, 0, at(30'000'000), t0), 10000u);
  const RateState s = *rates.state("k");
  EXPECT_EQ(s.buffer_secs, 4.0);
  EXPECT_EQ(s.next_segment, 1u);
  EXPECT_EQ(s.changed_at, 1u);
  EXPECT_EQ(s.start_kbps, 5000u);
  EXPECT_EQ(s.hold_until, t0 + seconds(30));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"info a rung's rate from=5000 to=10000 holds=4 next=1"});

  // The same segment again changes nothing, whatever the link says.
  EXPECT_EQ(rates.segment("k", 5000, 16000, 0, at(1'000'000), t0 + seconds(1)), 10000u);
  EXPECT_EQ(*rates.state("k"), s);
}

TEST(LiveRates, JumpsStartOverAtWhatTheLinkAllows) {
  LiveRates rates;
  rates.segment("k", 5000, 16000, 0, at(30'000'000), t0);
  // Segment 1 was skipped: a jump. A third of 30 Mbit/s fits 8000, below the current 10000.
  EXPECT_EQ(rates.segment("k", 5000, 16000, 2, at(30'000'000), t0 + seconds(1)), 8000u);
  RateState s = *rates.state("k");
  EXPECT_EQ(s.buffer_secs, 4.0);
  EXPECT_EQ(s.next_segment, 3u);
  EXPECT_EQ(s.hold_until, t0 + seconds(31));
  // Backwards without a reading: the start rate.
  EXPECT_EQ(rates.segment("k", 5000, 16000, 0, kNone, t0 + seconds(2)), 5000u);
  // A jump never rises above the current rate.
  EXPECT_EQ(rates.segment("k", 5000, 16000, 9, at(1e9), t0 + seconds(3)), 5000u);
}

/// Segment 0 at t0, then 1 to 3 one second apart after the hold, without readings: current
/// stays 5000.
void settle(LiveRates& rates, std::uint32_t top) {
  for (std::uint32_t n = 0; n < 4; ++n) {
    rates.segment("k", 5000, top, n, kNone, n == 0 ? t0 : t0 + seconds(40 + n));
  }
}

TEST(LiveRates, AfterAChangeTheRateHoldsForFiveSegmentsUpwards) {
  LiveRates rates;
  settle(rates, 25000);
  EXPECT_EQ(rates.state("k")->current_kbps, 5000u);
  // Five segments since the last change: free to rise, 0.7 x 30 Mbit/s fits 20000.
  EXPECT_EQ(rates.segment("k", 5000, 25000, 4, at(30'000'000), t0 + seconds(44)), 20000u);
  for (std::uint32_t n = 5; n <= 8; ++n) {
    EXPECT_EQ(rates.segment("k", 5000, 25000, n, at(100'000'000), t0 + seconds(40 + n)), 20000u)
        << n;
  }
  EXPECT_EQ(rates.segment("k", 5000, 25000, 9, at(100'000'000), t0 + seconds(49)), 25000u);
}

TEST(LiveRates, AFallCanHappenAtAnySegment) {
  LiveRates rates;
  settle(rates, 25000);
  rates.segment("k", 5000, 25000, 4, at(30'000'000), t0 + seconds(44));
  // 20,192,000 > f x 5,000,000: down to the best step for 0.75 x 5 Mbit/s.
  EXPECT_EQ(rates.segment("k", 5000, 25000, 5, at(5'000'000), t0 + seconds(45)), 3500u);
}

TEST(LiveRates, BeforeFiveSegmentsNothingRisesAfterTheHold) {
  LiveRates rates;
  for (std::uint32_t n = 0; n < 3; ++n) {
    rates.segment("k", 5000, 25000, n, kNone, n == 0 ? t0 : t0 + seconds(40 + n));
  }
  // next_segment 4 minus changed_at 0 is 4: holds.
  EXPECT_EQ(rates.segment("k", 5000, 25000, 3, at(100'000'000), t0 + seconds(43)), 5000u);
}

TEST(LiveRates, BufferEstimate) {
  LiveRates rates;
  rates.segment("k", 5000, 16000, 0, kNone, t0);
  rates.segment("k", 5000, 16000, 1, kNone, t0 + seconds(1));
  EXPECT_EQ(rates.state("k")->buffer_secs, 7.0);  // 4 - 1 + 4
  rates.segment("k", 5000, 16000, 2, kNone, t0 + seconds(60));
  EXPECT_EQ(rates.state("k")->buffer_secs, 4.0);  // never below 0 before the new segment
  // An idle link means the client holds a full buffer.
  rates.segment("k", 5000, 16000, 3, LinkReading{std::nullopt, seconds(1)}, t0 + seconds(61));
  EXPECT_EQ(rates.state("k")->buffer_secs, 49.0);
  rates.segment("k", 5000, 16000, 4, LinkReading{std::nullopt, std::chrono::milliseconds(999)},
                t0 + seconds(62));
  EXPECT_EQ(rates.state("k")->buffer_secs, 52.0);
  // A clock that went backwards counts as no time.
  rates.segment("k", 5000, 16000, 5, kNone, t0);
  EXPECT_EQ(rates.state("k")->buffer_secs, 56.0);
}

TEST(LiveRates, ReadingsThatAreNoNumbersAreIgnored) {
  LiveRates rates;
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1.0}) {
    EXPECT_EQ(rates.segment("k", 5000, 16000, 0, at(bad), t0), 5000u) << bad;
    EXPECT_EQ(rates.segment("k", 5000, 16000, 7, at(bad), t0), 5000u) << bad;
    rates.segment("k", 5000, 1, 0, kNone, t0);  // another top: start afresh
  }
}

TEST(LiveRates, AnotherTopStartsAfreshInOrder) {
  LiveRates rates;
  rates.segment("k", 5000, 16000, 0, at(30'000'000), t0);
  // Segment 7 with another top is taken as the next in order, from the start rate.
  EXPECT_EQ(rates.segment("k", 3500, 25000, 7, kNone, t0 + seconds(1)), 3500u);
  const RateState s = *rates.state("k");
  EXPECT_EQ(s.top_kbps, 25000u);
  EXPECT_EQ(s.next_segment, 8u);
  EXPECT_EQ(s.buffer_secs, 4.0);
}

TEST(LiveRates, Playlist) {
  LiveRates rates;
  EXPECT_EQ(rates.playlist("k", 5000, 16000, t0), 5000u);
  EXPECT_EQ(rates.segment("k", 5000, 16000, 0, at(30'000'000), t0), 10000u);
  EXPECT_EQ(rates.playlist("k", 5000, 16000, t0 + seconds(4)), 10000u);
  EXPECT_EQ(rates.playlist("k", 5000, 16000, t0 - seconds(1)), 10000u);
  EXPECT_EQ(rates.playlist("k", 5000, 25000, t0 + seconds(4)), 5000u);  // another top
  EXPECT_EQ(rates.segment("k", 5000, 25000, 0, at(30'000'000), t0 + seconds(4)), 10000u);
  // Back after 5 seconds: from the start again.
  EXPECT_EQ(rates.playlist("k", 5000, 25000, t0 + seconds(9)), 5000u);
  EXPECT_EQ(rates.state("k")->next_segment, 0u);
}

TEST(LiveRates, EntriesAreBoundedInAgeAndNumber) {
  LiveRates rates(2);
  rates.playlist("a", 5000, 16000, t0);
  rates.segment("b", 5000, 16000, 0, kNone, t0 + seconds(1));
  rates.playlist("c", 5000, 16000, t0 + seconds(2));  // full: the least recently seen goes
  EXPECT_EQ(rates.size(), 2u);
  EXPECT_FALSE(rates.state("a"));
  EXPECT_TRUE(rates.state("b"));

  rates.playlist("c", 5000, 16000, t0 + seconds(3600));
  EXPECT_TRUE(rates.state("b"));  // 3599 seconds old
  rates.segment("c", 5000, 16000, 0, kNone, t0 + seconds(3601));
  EXPECT_FALSE(rates.state("b"));  // an hour old, also dropped by segment requests
  EXPECT_EQ(rates.size(), 1u);
}

}  // namespace
}  // namespace keel::server::platform
