#include "keel/server/remote/link_meter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace keel::server::remote {
namespace {

using namespace std::chrono_literals;
using Instant = LinkMeter::Instant;

// A link whose sent-byte count and clock the test moves; the watcher task never runs (its
// context is not run), so the test takes the watcher's steps with `poll`.
struct MeterRig {
  boost::asio::io_context unused;
  Instant now = Instant{} + 1000s;
  std::uint64_t sent = 5'000;
  std::shared_ptr<LinkMeter> meter = LinkMeter::make([this] { return sent; }, unused.get_executor(),
                                                     LinkMeter::Seams{[this] { return now; }, {}});

  // One measurement of `bytes` that takes `d` and ends there.
  void measure(std::uint64_t bytes, std::chrono::milliseconds d) {
    meter->sending(bytes);
    now += d;
    sent += bytes;
    EXPECT_FALSE(meter->poll(now, sent));
  }
  std::optional<double> rate() const { return meter->reading(now).rate_bps; }
};

TEST(LinkMeter, WithoutSamplesThereIsNoRateAndNoIdleTime) {
  MeterRig rig;
  const auto r = rig.meter->reading(rig.now);
  EXPECT_FALSE(r.rate_bps);
  EXPECT_EQ(r.idle, std::chrono::steady_clock::duration::zero());
}

TEST(LinkMeter, ASmallBodyGivesNoSampleButStartsTheIdleTime) {
  MeterRig rig;
  rig.measure(131'071, 20ms);
  rig.now += 980ms;
  const auto r = rig.meter->reading(rig.now);
  EXPECT_FALSE(r.rate_bps);
  EXPECT_EQ(r.idle, 980ms);
  // A reading from before the end counts no idle time.
  EXPECT_EQ(rig.meter->reading(rig.now - 5s).idle, std::chrono::steady_clock::duration::zero());
}

TEST(LinkMeter, ARunningMeasurementCountsAfterOneWholeSecond) {
  MeterRig rig;
  const Instant start = rig.now;
  rig.meter->sending(10'000'000);
  EXPECT_EQ(rig.meter->outstanding(), 10'000'000u);
  rig.sent += 1'000'000;
  EXPECT_TRUE(rig.meter->poll(start + 500ms, rig.sent));
  EXPECT_EQ(rig.meter->outstanding(), 9'000'000u);
  EXPECT_FALSE(rig.meter->reading(start + 999ms).rate_bps);
  const auto r = rig.meter->reading(start + 1s);
  EXPECT_EQ(r.rate_bps, 8'000'000.0);
  EXPECT_EQ(r.idle, std::chrono::steady_clock::duration::zero());
  // A second body while it runs extends the target.
  rig.meter->sending(1'000);
  EXPECT_EQ(rig.meter->outstanding(), 9'001'000u);
}

TEST(LinkMeter, TheReadingIsTheSmallerOfTheAverageAndTheNewestRateTimesOneAndAHalf) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> samples;
    double bps;
  };
  const std::vector<Case> cases = {
      {{{1'000'000, 1000ms}, {1'000'000, 4000ms}}, 3'000'000.0},  // newest much slower
      {{{1'000'000, 4000ms}, {1'000'000, 1000ms}}, 3'200'000.0},  // newest much faster
      {{{500'000, 1000ms}}, 4'000'000.0},
  };
  for (const auto& c : cases) {
    MeterRig rig;
    for (const auto& [bytes, d] : c.samples) rig.measure(bytes, d);
    EXPECT_DOUBLE_EQ(*rig.rate(), c.bps);
  }
}

TEST(LinkMeter, SamplesCountUntilTheyAreFortyFiveSecondsOld) {
  MeterRig rig;
  rig.measure(1'000'000, 1000ms);
  const Instant ended = rig.now;
  EXPECT_TRUE(rig.meter->reading(ended + 44'900ms).rate_bps);
  EXPECT_FALSE(rig.meter->reading(ended + 45s).rate_bps);
  EXPECT_TRUE(rig.meter->reading(ended - 10s).rate_bps);
}

TEST(LinkMeter, AFifthSampleDropsTheOldest) {
  MeterRig rig;
  // A very slow first sample; four fast ones push it out.
  rig.measure(200'000, 10'000ms);
  for (int i = 0; i < 3; ++i) rig.measure(1'000'000, 1000ms);
  EXPECT_LT(*rig.rate(), 8'000'000.0);
  rig.measure(1'000'000, 1000ms);
  EXPECT_DOUBLE_EQ(*rig.rate(), 8'000'000.0);
}

TEST(LinkMeter, ALinkThatStallsForThreeSecondsEndsWithWhatWasSent) {
  MeterRig rig;
  const Instant start = rig.now;
  rig.meter->sending(10'000'000);
  rig.sent += 500'000;
  EXPECT_TRUE(rig.meter->poll(start + 1s, rig.sent));
  EXPECT_TRUE(rig.meter->poll(start + 3999ms, rig.sent));
  EXPECT_FALSE(rig.meter->poll(start + 4s, rig.sent));
  EXPECT_EQ(rig.meter->outstanding(), 0u);
  rig.now = start + 4s;
  EXPECT_DOUBLE_EQ(*rig.rate(), 8.0 * 500'000 / 4.0);
  EXPECT_FALSE(rig.meter->poll(start + 5s, rig.sent));
}

// The watcher task itself, with a clock that each 20 ms sleep moves and a sender paced at a
// fixed rate: the reading follows the pace.
TEST(LinkMeter, TheWatcherFollowsAPacedSender) {
  boost::asio::io_context io;
  Instant now{};
  std::uint64_t sent = 0;
  std::uint64_t per_poll = 0;
  int sleeps = 0;
  LinkMeter::Seams seams{[&] { return now; },
                         [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                           ++sleeps;
                           now += d;
                           sent += per_poll;
                           co_return;
                         }};
  auto meter = LinkMeter::make([&] { return sent; }, io.get_executor(), seams);

  struct Phase {
    double bps;
    std::uint64_t bytes;
  };
  for (const auto& phase :
       {Phase{20e6, 5'000'000}, Phase{20e6, 5'000'000}, Phase{4e6, 1'000'000}}) {
    per_poll = static_cast<std::uint64_t>(phase.bps / 8 * 0.020);
    meter->sending(phase.bytes);
    io.restart();
    io.run();
    const auto rate = meter->reading(now).rate_bps;
    ASSERT_TRUE(rate);
    if (phase.bps == 20e6) {
      EXPECT_NEAR(*rate, phase.bps, phase.bps * 0.02);
    } else {
      // A slower newest measurement pulls the reading down at once, to at most 1.5 times it.
      EXPECT_LE(*rate, 1.5 * phase.bps * 1.02);
      EXPECT_GT(*rate, phase.bps);
    }
  }
  // The watcher stopped with each measurement: about 100 + 100 + 100 polls, none while idle.
  EXPECT_NEAR(sleeps, 300, 3);
  const int before = sleeps;
  io.restart();
  io.run();
  EXPECT_EQ(sleeps, before);
}

}  // namespace
}  // namespace keel::server::remote
