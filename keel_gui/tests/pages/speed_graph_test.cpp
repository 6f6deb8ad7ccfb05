#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <limits>
#include <vector>

#include "keel/gui/pages/screens.hpp"
#include "keel/gui/testing/page_harness.hpp"

namespace keel::gui::panels::speed_graph {
namespace {

using gui::testing::PageHarness;
using model::ThroughputSample;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::vector<ThroughputSample> samples(std::initializer_list<double> values, std::int64_t last_ms,
                                      std::int64_t step_ms = 1'000) {
  std::vector<ThroughputSample> out;
  std::int64_t at = last_ms - step_ms * static_cast<std::int64_t>(values.size() - 1);
  for (double v : values) {
    out.push_back({at, v});
    at += step_ms;
  }
  return out;
}

TEST(SpeedGraphScale, StepsOfOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    double largest;
    double step;
    double top;
    int steps;
  };
  for (const auto& c : std::vector<Case>{
           {0.0, 5e6, 15e6, 3},
           {10e6, 5e6, 15e6, 3},
           {24e6, 10e6, 30e6, 3},
           {95e6, 50e6, 150e6, 3},
           {300e6, 100e6, 400e6, 4},
           // A value that is not a number or is negative counts as 0.
           {std::numeric_limits<double>::quiet_NaN(), 5e6, 15e6, 3},
           {std::numeric_limits<double>::infinity(), 5e6, 15e6, 3},
           {-1e9, 5e6, 15e6, 3},
       }) {
    const auto s = samples({c.largest}, kNow);
    const Scale scale = scale_for(s);
    EXPECT_DOUBLE_EQ(scale.step, c.step) << c.largest;
    EXPECT_DOUBLE_EQ(scale.top, c.top) << c.largest;
    EXPECT_EQ(scale.steps, c.steps) << c.largest;
  }
}

TEST(SpeedGraphScale, AllZeroSamplesReadZeroToFifteenMbits) {
  PageHarness h;
  std::vector<std::string> texts;
  h.frame([&](Ui& ui) {
    const auto s = samples({0, 0, 0}, kNow);
    for (const auto& l : axis_labels(ui, scale_for(s))) texts.push_back(l.text);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"0 bit/s", "5 Mbit/s", "10 Mbit/s", "15 Mbit/s"}));
}

TEST(SpeedGraphPoints, TheRightEdgeIsTheEndAndTheLeftEdgeAMinuteEarlier) {
  const Plot plot{100.0f, 10.0f, 700.0f, 110.0f};
  const std::vector<ThroughputSample> s{
      {kNow - 90'000, 5e6}, {kNow - 60'000, 0.0}, {kNow - 30'000, 15e6}, {kNow, 7.5e6}};
  const auto points = graph_points(s, plot, static_cast<double>(kNow), 15e6);
  ASSERT_EQ(points.size(), 4u);
  EXPECT_FLOAT_EQ(points[0].x, -200.0f);  // older than the window: left of the plot
  EXPECT_FLOAT_EQ(points[1].x, 100.0f);
  EXPECT_FLOAT_EQ(points[1].y, 110.0f);
  EXPECT_FLOAT_EQ(points[2].x, 400.0f);
  EXPECT_FLOAT_EQ(points[2].y, 10.0f);
  EXPECT_FLOAT_EQ(points[3].x, 700.0f);
  EXPECT_FLOAT_EQ(points[3].y, 60.0f);
}

TEST(SpeedGraphLag, SlidesForHalfASecondAfterEachSampleAndRestartsOnANewOne) {
  std::optional<Memory> memory;
  EXPECT_EQ(lag_ms(memory, kNow, 5'000), 0.0);
  EXPECT_EQ(lag_ms(memory, kNow, 5'200), 200.0);
  EXPECT_EQ(lag_ms(memory, kNow, 9'000), kMaxLagMs);
  // A new sample starts again at 0.
  EXPECT_EQ(lag_ms(memory, kNow + 1'000, 9'100), 0.0);
  // The wall clock set back: the newest sample is older than the one remembered, and the graph
  // starts again rather than standing still.
  EXPECT_EQ(lag_ms(memory, kNow - 3'600'000, 9'300), 0.0);
  EXPECT_EQ(lag_ms(memory, kNow - 3'600'000, 9'400), 100.0);
  // An input time before the remembered one never gives a negative lag.
  EXPECT_EQ(lag_ms(memory, kNow - 3'600'000, 1'000), 0.0);
}

TEST(SpeedGraphHover, TheAgeIsAddedOnceASampleIsASecondOld) {
  EXPECT_EQ(hover_text(24e6, 0.4), "24 Mbit/s");
  EXPECT_EQ(hover_text(24e6, 1.0), "24 Mbit/s  \xC2\xB7  1 s ago");
  EXPECT_EQ(hover_text(1.5e9, 12.6), "1.5 Gbit/s  \xC2\xB7  13 s ago");
}

class SpeedGraph : public ::testing::Test {
 protected:
  const WidgetLog& draw(std::span<const ThroughputSample> s) {
    return h_.frame([&](Ui& ui) { show(ui, "10.0.0.5", s); });
  }
  // The filled circles of radius `r` painted last frame.
  std::vector<PaintRecord> circles(float r) const {
    std::vector<PaintRecord> out;
    for (const auto& p : h_.log().paints) {
      if (p.kind == PaintRecord::Kind::Circle && p.size == r) out.push_back(p);
    }
    return out;
  }
  PageHarness h_;
};

TEST_F(SpeedGraph, WithoutSamplesItSaysNothingWasSent) {
  const auto& log = draw({});
  EXPECT_NE(log.find("Nothing sent yet"), nullptr);
  EXPECT_EQ(log.find("now"), nullptr);
  EXPECT_TRUE(circles(3.5f).empty());
  const auto* graph = log.find("speed-graph10.0.0.5");
  ASSERT_NE(graph, nullptr);
  EXPECT_FLOAT_EQ(graph->max.y - graph->min.y, kHeight);
}

TEST_F(SpeedGraph, OneSampleGetsTheNewestPointAtTheRightEdge) {
  const auto s = samples({8e6}, kNow);
  const auto& log = draw(s);
  for (const char* text : {"1 min ago", "30 s ago", "now", "0 bit/s", "15 Mbit/s"}) {
    EXPECT_NE(log.find(text), nullptr) << text;
  }
  const auto dots = circles(3.5f);
  ASSERT_EQ(dots.size(), 1u);
  const auto* graph = log.find("speed-graph10.0.0.5");
  // The newest point sits on the plot's right edge, 14 points inside the widget.
  EXPECT_NEAR((dots[0].min.x + dots[0].max.x) / 2.0f, graph->max.x - 14.0f, 0.01f);
}

TEST_F(SpeedGraph, AClockSetBackClearsTheQueueAndTheCurveGoesOn) {
  model::ThroughputHistory history;
  const auto ip = boost::asio::ip::make_address("10.0.0.5");
  transport::ClientEntry client;
  client.address = ip;
  client.connections.push_back(transport::ConnectionEntry{.goodput_bps = 20e6});
  for (int i = 0; i <= 70; ++i) {
    history.record(kNow + i * 1'000, std::span(&client, 1));
  }
  // Only the last minute is kept.
  ASSERT_EQ(history.samples(ip).size(), 61u);
  EXPECT_EQ(history.samples(ip).front().at_ms, kNow + 10'000);
  draw(history.samples(ip));

  // An hour back: the old samples go and the new one is drawn at the right edge at once.
  const std::int64_t back = kNow - 3'600'000;
  history.record(back, std::span(&client, 1));
  ASSERT_EQ(history.samples(ip).size(), 1u);
  const auto& log = draw(history.samples(ip));
  const auto dots = circles(3.5f);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_NEAR((dots[0].min.x + dots[0].max.x) / 2.0f,
              log.find("speed-graph10.0.0.5")->max.x - 14.0f, 0.01f);
  // And it keeps moving with the next samples.
  history.record(back + 1'000, std::span(&client, 1));
  EXPECT_EQ(history.samples(ip).size(), 2u);
}

TEST_F(SpeedGraph, HoverShowsTheNearestSampleAndFlipsNearTheRightEdge) {
  const auto s = samples({4e6, 12e6}, kNow, 20'000);
  draw(s);
  const auto* graph = h_.log().find("speed-graph10.0.0.5");
  ASSERT_NE(graph, nullptr);
  const float right = graph->max.x - 14.0f;
  const float y = graph->min.y + 50.0f;
  h_.point_at({right - 2.0f, y});
  draw(s);
  const auto& log = draw(s);
  const auto* text = log.find("12 Mbit/s");
  ASSERT_NE(text, nullptr);
  // The box flips to the left of the point.
  EXPECT_LT(text->max.x, right);
  EXPECT_EQ(circles(4.0f).size(), 1u);
  // The older sample shows its age.
  const float older_x = right - (right - (graph->min.x + 12.0f)) / 3.0f;
  h_.point_at({older_x, y});
  draw(s);
  EXPECT_NE(draw(s).find("4 Mbit/s  \xC2\xB7  20 s ago"), nullptr);
}

}  // namespace
}  // namespace keel::gui::panels::speed_graph
