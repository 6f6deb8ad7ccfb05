#include "sheenvale/run/frame_times.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sheenvale {
namespace {

// What the run shows at each output time of a source at `source_fps` made `fps`: "s" for a
// source picture, else the in-between's position to one decimal.
std::vector<std::string> schedule(double source_fps, int fps_num, int fi_tenths, int frames) {
  const double fps = fps_num;
  const double tol = source_tolerance(fps, true, fi_tenths);
  std::vector<double> source;
  for (int i = 0; static_cast<double>(i) / source_fps < static_cast<double>(frames) / fps + 1;
       ++i) {
    source.push_back(static_cast<double>(i) / source_fps);
  }
  std::size_t cur = 0;
  std::vector<std::string> out;
  for (int f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / fps_num;
    while (cur + 1 < source.size() && source_reached(source[cur + 1], t, tol)) ++cur;
    auto next = cur + 1 < source.size() ? std::optional<double>(source[cur + 1]) : std::nullopt;
    auto at = between_position(source[cur], next, t, tol);
    if (!at) {
      out.push_back("s");
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "%.1f", *at);
      out.emplace_back(text);
    }
  }
  return out;
}

TEST(FrameTimes, InBetweensLieWhereTheOutputTimesFallBetweenSourcePictures) {
  struct Case {
    double source_fps;
    int fps, fi_tenths;
    std::vector<std::string> shown;
  } cases[] = {
      // Two and a half times: each group of five starts on a source picture.
      {24, 60, 25, {"s", "0.4", "0.8", "0.2", "0.6", "s", "0.4", "0.8", "0.2", "0.6", "s"}},
      {24000.0 / 1001, 60, 25, {"s", "0.4", "0.8", "0.2", "0.6", "s"}},
      // Twice: every second picture is the one halfway.
      {24, 48, 20, {"s", "0.5", "s", "0.5", "s", "0.5"}},
      {30, 60, 20, {"s", "0.5", "s", "0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_fps) + " to " + std::to_string(c.fps));
    EXPECT_EQ(schedule(c.source_fps, c.fps, c.fi_tenths, static_cast<int>(c.shown.size())),
              c.shown);
  }
}

TEST(FrameTimes, TheTitlesEndAndEvenPicturesShowTheSource) {
  EXPECT_DOUBLE_EQ(source_tolerance(60, true, 25), 0.15 / 60);
  EXPECT_DOUBLE_EQ(source_tolerance(60, true, 20), 0.5 / 60);
  EXPECT_DOUBLE_EQ(source_tolerance(60, false, 25), 0.5 / 60);
  EXPECT_EQ(between_position(1.0, std::nullopt, 1.5, 0.01), std::nullopt);
  EXPECT_EQ(between_position(1.0, 2.0, 1.005, 0.01), std::nullopt);
  EXPECT_EQ(between_position(1.0, 1.0, 1.5, 0.01), 0.5);
  EXPECT_DOUBLE_EQ(*between_position(1.0, 2.0, 1.25, 0.01), 0.25);
}

}  // namespace
}  // namespace sheenvale
