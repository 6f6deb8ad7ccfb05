/*
 * Drives run_benchmark with a scripted measurer instead of real encoders and decoders, so each
 * decision follows from known milliseconds. A test fills a table of times per step and size,
 * usually by changing the one from quick(), runs the benchmark on it, and then checks the report's
 * items and plans, its JSON form, or the list of measurements asked for. Two kinds of time matter:
 * the cost of one picture, which is reported, and the wall time of a whole measurement, which
 * decides whether larger sizes are tried.
 */
#include "sheenvale/bench/benchmark.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "keel/core/json.hpp"

namespace sheenvale {
namespace {

namespace json = keel::core::json;

using Times = std::map<std::pair<BenchStep, BenchSize>, double>;

// Fixed milliseconds per step and size; a missing entry fails with a reason. A measurement
// takes its pictures' time unless `walls` says otherwise. Records every ask.
class FixedMeasurer final : public BenchMeasurer {
 public:
  explicit FixedMeasurer(Times times, Times walls = {})
      : times_(std::move(times)), walls_(std::move(walls)) {}
  tl::expected<BenchTime, EnhanceError> measure(BenchStep step, BenchSize size) override {
    // Recorded before the lookup, so that asks which then fail are in the list as well.
    asked.emplace_back(step, size);
    auto it = times_.find({step, size});
    if (it == times_.end()) return tl::unexpected(EnhanceError("Not on this machine."));
    auto wall = walls_.find({step, size});
    // By default the wall time covers the warm-up pictures as well as the timed ones. An entry in
    // walls_ replaces it without touching the cost per picture, which is how a slow set-up is
    // imitated.
    return BenchTime{it->second, wall != walls_.end() ? wall->second
                                                      : it->second * (kBenchWarmup + kBenchFrames)};
  }
  // In the order of the calls; read it after the run to see what was really attempted.
  std::vector<std::pair<BenchStep, BenchSize>> asked;

 private:
  Times times_;
  Times walls_;
};

using S = BenchStep;
using Z = BenchSize;

// A quick machine: every step at every size.
Times quick() {
  Times t;
  // Indexed by the numeric value of BenchStep, so reordering that enum moves these times to other
  // steps. The times grow with the pixel count: the last step takes 3 ms at 1080p, 12 at 2160p and
  // 48 at 8K.
  double at1080[] = {2, 0.5, 1.5, 0.25, 3};
  for (int s = 0; s < 5; ++s) {
    auto step = static_cast<BenchStep>(s);
    t[{step, Z::P1080}] = at1080[s];
    t[{step, Z::P2160}] = at1080[s] * 4;
    t[{step, Z::P8k}] = at1080[s] * 16;
  }
  return t;
}

// Returns a pointer into the report's own vector, valid only while that report lives and its plans
// are unchanged, or null if no plan has the title.
const BenchPlan* plan_named(const BenchReport& r, const std::string& title) {
  for (const auto& p : r.plans) {
    if (p.title == title) return &p;
  }
  return nullptr;
}

TEST(Benchmark, ReportJsonHasTheReadersShape) {
  FixedMeasurer m(quick());
  auto report = run_benchmark(m, "AMD EPYC");
  ASSERT_TRUE(report) << report.error().text();
  std::string line = report_json(*report);
  // The report is read line by line, so a line break inside it would cut the JSON in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto v = json::parse(line);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ((*v)["gpu"], "CPU (AMD EPYC)");
  EXPECT_EQ((*v)["driver"], "?");
  // An unknown memory size leaves the key out altogether instead of writing null or zero.
  EXPECT_FALSE(v->contains("vram_mb"));

  const auto& items = (*v)["items"];
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 5u);
  const char* groups[] = {"decode", "convert", "upscale", "convert", "encode"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["group"], groups[i]);
    EXPECT_TRUE(items[i]["name"].is_string());
    for (const char* k : {"p1080", "p2160", "p8k"}) EXPECT_TRUE(items[i][k].is_number()) << k;
  }
  EXPECT_EQ(items[2]["name"], "bicubic");
  EXPECT_EQ(items[4]["p1080"].get<double>(), 3.0);
  EXPECT_EQ(items[4]["p8k"].get<double>(), 48.0);

  const auto& plans = (*v)["plans"];
  ASSERT_TRUE(plans.is_array());
  ASSERT_FALSE(plans.empty());
  // The comparison below covers names, number and order of the keys. This order is not
  // alphabetical, so the JSON object has to keep the order of insertion.
  const std::vector<std::string> keys{"title", "screen",       "upscaler", "hdr",    "size",
                                      "fps",   "interpolated", "ms",       "budget", "why"};
  for (const auto& p : plans) {
    std::vector<std::string> order;
    for (const auto& [k, _] : p.items()) order.push_back(k);
    EXPECT_EQ(order, keys);
    EXPECT_TRUE(p["title"].is_string());
    EXPECT_TRUE(p["interpolated"].is_boolean());
    EXPECT_TRUE(p["ms"].is_number());
    EXPECT_GT(p["budget"].get<double>(), 0);
  }
}

TEST(Benchmark, MemoryAndRoundingInJson) {
  BenchReport r;
  r.gpu = "GPU";
  r.vram_mb = 8192;
  // The missing 2160p figure must vanish from the item, 1.23456 must be rounded to 1.23, and 7.0
  // must keep its decimal.
  r.items.push_back(BenchItem{"upscale", "bicubic", 1.23456, std::nullopt, 7.0});
  std::string line = report_json(r);
  EXPECT_EQ(line, R"({"gpu":"GPU","driver":"?","vram_mb":8192,"items":[{"group":"upscale",)"
                  R"("name":"bicubic","p1080":1.23,"p8k":7.0}],"plans":[]})");
  EXPECT_EQ(error_json("The encoder \"x\" did not open."),
            R"({"error":"The encoder \"x\" did not open."})");
}

TEST(Benchmark, LargerSizesOnlyWhereTheyFit) {
  auto t = quick();
  // 2000 ms at 2160p: 8K would take about 48 s, so it is never asked.
  t[{S::Encode, Z::P2160}] = 2000;
  // The same sum applies here: the 48 s above are six pictures of 8000 ms, and six of 1600 ms make
  // about 9.6 s, which is also too long for an 8K attempt.
  t[{S::Upscale, Z::P2160}] = 400;
  FixedMeasurer m(t);
  auto report = run_benchmark(m, "chip");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->items.size(), 5u);
  const BenchItem& decode = report->items[0];
  const BenchItem& from_decoder = report->items[1];
  const BenchItem& upscale = report->items[2];
  const BenchItem& to_encoder = report->items[3];
  const BenchItem& encode = report->items[4];
  EXPECT_FALSE(encode.p8k);
  // Giving up on 8K does not cost the step the figure it already has.
  EXPECT_EQ(encode.p2160, 2000);
  EXPECT_FALSE(upscale.p8k);
  // Decoding needs the encoder's 8K pictures, and the decoder's conversion a decoded one.
  EXPECT_FALSE(decode.p8k);
  EXPECT_FALSE(from_decoder.p8k);
  EXPECT_EQ(decode.p2160, 8);
  // A quick step still gets its 8K figure.
  EXPECT_EQ(to_encoder.p8k, 4);
  // An empty 8K figure could also come from a measurement that was tried and failed. The list of
  // asks proves that the time was never spent.
  for (const auto& [step, size] : m.asked) {
    if (size == Z::P8k) {
      EXPECT_EQ(step, S::ToEncoder);
    }
  }
}

TEST(Benchmark, SlowSetUpAndTheRunsTimeLimitLargerSizes) {
  // A quick step whose set-up took 3 s: 2160p would take about 12 s.
  FixedMeasurer slow(quick(), {{{S::Upscale, Z::P1080}, 3000}});
  auto report = run_benchmark(slow, "chip");
  ASSERT_TRUE(report);
  // The picture cost is still only 1.5 ms, so it is the wall time that rules out the larger size.
  EXPECT_FALSE(report->items[2].p2160);
  EXPECT_TRUE(report->items[3].p8k);

  // 27 s go to the encoder and the decoder at 1080p (too slow for 2160p), 1.5 s to every
  // later measurement: the last one that would end past 40 s is left out.
  Times walls;
  // Traced through: 27 s, then five measurements of 1.5 s, make 34.5 s. The remaining 8K
  // conversion is expected to take four times its 2160p wall time, 6 s, and would end at 40.5 s.
  for (auto step : {S::Encode, S::Decode, S::FromDecoder}) walls[{step, Z::P1080}] = 9000;
  for (auto step : {S::Upscale, S::ToEncoder}) {
    for (auto size : {Z::P1080, Z::P2160, Z::P8k}) walls[{step, size}] = 1500;
  }
  FixedMeasurer busy(quick(), walls);
  report = run_benchmark(busy, "chip");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->items[4].p2160);
  EXPECT_FALSE(report->items[0].p2160);
  EXPECT_TRUE(report->items[2].p8k);
  EXPECT_TRUE(report->items[3].p2160);
  EXPECT_FALSE(report->items[3].p8k);
}

TEST(Benchmark, StepsThatDoNotRunAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<BenchStep, BenchSize>> missing;
    std::vector<std::string> groups;
  } cases[] = {
      {"no upscaler", {{S::Upscale, Z::P1080}}, {"decode", "convert", "convert", "encode"}},
      {"no encoder: nothing to decode", {{S::Encode, Z::P1080}}, {"upscale", "convert"}},
      {"the decoder's conversion only at 1080p",
       {{S::FromDecoder, Z::P2160}},
       {"decode", "convert", "upscale", "convert", "encode"}},
  };
  for (const auto& c : cases) {
    auto t = quick();
    // Erasing an entry makes the measurer fail for that step and size. Without an encoder,
    // decoding and the conversion behind it disappear too, which leaves the upscaler and the
    // conversion to the encoder.
    for (const auto& k : c.missing) t.erase(k);
    FixedMeasurer m(t);
    auto report = run_benchmark(m, "chip");
    ASSERT_TRUE(report) << c.name;
    std::vector<std::string> groups;
    for (const auto& item : report->items) groups.push_back(item.group);
    EXPECT_EQ(groups, c.groups) << c.name;
    if (c.missing[0].first == S::FromDecoder) {
      EXPECT_FALSE(report->items[1].p2160);
      // The table still has an 8K time for this step; it goes unused because the failure at 2160p
      // ends the climb to larger sizes.
      EXPECT_FALSE(report->items[1].p8k);
    }
    // Without a measured upscaler no plan upscales.
    if (c.missing[0].first == S::Upscale) {
      for (const auto& p : report->plans) EXPECT_EQ(p.upscaler, "no upscaling") << p.title;
    }
  }
}

TEST(Benchmark, NothingMeasuredFailsWithTheFirstReason) {
  FixedMeasurer m({});
  auto report = run_benchmark(m, "chip");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Not on this machine.");
  // A time that is not a time counts as a failure.
  FixedMeasurer bad({{{S::Upscale, Z::P1080}, -1}});
  // The negative time is the only entry, so once it is rejected nothing is left to report and the
  // whole run fails.
  EXPECT_FALSE(run_benchmark(bad, "chip"));
}

TEST(Benchmark, PlansFollowTheMeasuredCosts) {
  struct Case {
    const char* name;
    double upscale_2160;
    double encode_2160;
    const char* title;
    const char* upscaler;
    const char* size;
  } cases[] = {
      {"a quick upscaler is taken", 6, 12, "1080p30 flat", "bicubic", "3840x2160"},
      {"a slow upscaler is not", 200, 12, "1080p30 flat", "no upscaling", "1920x1080"},
      {"a 2160p source is not upscaled", 6, 12, "2160p60 side-by-side", "no upscaling",
       "3840x2160"},
  };
  for (const auto& c : cases) {
    auto t = quick();
    // These two costs decide the first two cases. A 1080p30 plan has about 29 ms per frame: 6 + 12
    // ms leaves room for the rest of the work, while 200 ms for upscaling alone does not, so the
    // picture stays at 1920x1080.
    t[{S::Upscale, Z::P2160}] = c.upscale_2160;
    t[{S::Encode, Z::P2160}] = c.encode_2160;
    FixedMeasurer m(t);
    auto report = run_benchmark(m, "chip");
    ASSERT_TRUE(report) << c.name;
    const BenchPlan* p = plan_named(*report, c.title);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->upscaler, c.upscaler) << c.name;
    EXPECT_EQ(p->size, c.size) << c.name;
    EXPECT_EQ(p->hdr, "SDR") << c.name;
    EXPECT_FALSE(p->interpolated) << c.name;
    EXPECT_NE(p->why.find("the encoder as measured"), std::string::npos) << p->why;
    EXPECT_NE(p->why.find("the rest of a frame as this Mac's runs measured it"), std::string::npos)
        << p->why;
  }
  // The 1080p30 plan with the quick upscaler: 30 fps, and its ms fits the budget.
  FixedMeasurer m(quick());
  auto report = run_benchmark(m, "chip");
  ASSERT_TRUE(report);
  const BenchPlan* p = plan_named(*report, "1080p30 flat");
  ASSERT_NE(p, nullptr);
  EXPECT_DOUBLE_EQ(p->fps, 30);
  // The budget keeps 15 percent in reserve: 30 fps is planned as 34.5, which gives about 28.99 ms
  // per frame instead of 33.33.
  EXPECT_NEAR(p->budget, 1000 / (30 * 1.15), 1e-9);
  EXPECT_LE(p->ms, p->budget);
  EXPECT_GT(p->ms, 0);
}

}  // namespace
}  // namespace sheenvale
