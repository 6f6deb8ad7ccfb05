/*
 * Checks how a benchmark document in JSON becomes a GpuBenchmark report. The readers for one item
 * and one plan are tested alone with tables of elements, then from_json is tested on whole
 * documents: what it refuses, which fallbacks it uses and which elements it keeps. The rule
 * throughout is that a missing items array refuses the document, while a bad element or header
 * field costs only itself.
 */
#include "keel/gui/bench_report/gpu_benchmark.hpp"

#include <gtest/gtest.h>

namespace keel::gui::bench {
namespace {

using core::json::Value;

// Text that does not parse marks the test as failed but still yields a Value, so the rest of a
// table runs on.
Value doc(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(GpuBenchmark, DocumentsWithoutAnItemsArrayGiveNoReport) {
  // The last document has a valid plan, which shows that plans alone do not make a report.
  for (const char* text : {R"(null)", R"([])", R"("items")", R"({})", R"({"items":null})",
                           R"({"items":{}})", R"({"plans":[{"title":"a","ms":1,"budget":2}]})"}) {
    EXPECT_FALSE(GpuBenchmark::from_json(doc(text))) << text;
  }
}

TEST(GpuBenchmark, EmptyItemsGiveAReportWithDefaultsAndKeepTheDocument) {
  const auto document = doc(R"({"items":[],"extra":{"kept":true}})");
  const auto report = GpuBenchmark::from_json(document);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->items.empty());
  EXPECT_TRUE(report->plans.empty());
  EXPECT_EQ(report->gpu, "Unknown GPU");
  EXPECT_EQ(report->driver, "?");
  EXPECT_FALSE(report->vram_mb);
  EXPECT_EQ(report->document, document);
  // The source document travels with the report, unknown members such as "extra" included, and is
  // written back with its members in the same order.
  EXPECT_EQ(core::json::write_compact(report->document), R"({"items":[],"extra":{"kept":true}})");
}

TEST(GpuBenchmark, HeaderFieldsAndTheirFallbacks) {
  struct Case {
    // Holds members without the braces around them; the loop puts them after an empty items array
    // to form a whole document.
    const char* members;
    std::string gpu;
    std::string driver;
    std::optional<std::uint64_t> vram;
  };
  // vram_mb has to be a positive JSON integer. 0 and -4096 read as absent, and so does 8192.0,
  // which is a whole number but written as a fraction; 1 is the smallest value that passes.
  const Case cases[] = {
      {R"("gpu":"RTX 4070","driver":"550.54","vram_mb":16384)", "RTX 4070", "550.54", 16384},
      {R"("gpu":7,"driver":null,"vram_mb":0)", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":8192.5)", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":8192.0)", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":-4096)", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":"8192")", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":true)", "Unknown GPU", "?", std::nullopt},
      {R"("vram_mb":1)", "Unknown GPU", "?", 1},
  };
  for (const auto& c : cases) {
    const auto report =
        GpuBenchmark::from_json(doc(std::string(R"({"items":[],)") + c.members + "}"));
    ASSERT_TRUE(report) << c.members;
    EXPECT_EQ(report->gpu, c.gpu) << c.members;
    EXPECT_EQ(report->driver, c.driver) << c.members;
    EXPECT_EQ(report->vram_mb, c.vram) << c.members;
  }
}

TEST(GpuBenchmark, ItemReader) {
  struct Case {
    const char* element;
    // Empty where the element must be skipped.
    std::optional<BenchItem> want;
  };
  // An absent timing and one of the wrong type differ: without p2160 the item stays and the field
  // is empty, but "slow" or null there drops the whole item. A negative timing is not a
  // measurement, while 0 is. With p1080 -1 and p8k 40 the item is kept, p1080 stays -1 and the
  // absent p2160 is empty; with -1 and -2 nothing was measured and the item goes.
  const Case cases[] = {
      {R"({"group":"Upscale","name":"shader","p1080":1.5,"p2160":6,"p8k":24.25})",
       BenchItem{"Upscale", "shader", 1.5, 6.0, 24.25}},
      {R"({"group":"g","name":"n","p1080":3})", BenchItem{"g", "n", 3.0, {}, {}}},
      {R"({"group":"g","name":"n","p1080":0})", BenchItem{"g", "n", 0.0, {}, {}}},
      // Nothing measured at all: skipped; one real timing keeps it.
      {R"({"group":"g","name":"n","p1080":-1})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":-1,"p2160":-2})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":-1,"p8k":40})", BenchItem{"g", "n", -1.0, {}, 40.0}},
      {R"({"group":"g","name":"n"})", std::nullopt},
      {R"({"group":"g","p1080":1})", std::nullopt},
      {R"({"name":"n","p1080":1})", std::nullopt},
      {R"({"group":1,"name":"n","p1080":1})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":"1"})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":true})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":1,"p2160":"slow"})", std::nullopt},
      {R"({"group":"g","name":"n","p1080":1,"p8k":null})", std::nullopt},
      {R"(["g","n",1])", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_bench_item(doc(c.element)), c.want) << c.element;
}

TEST(GpuBenchmark, PlanReader) {
  BenchPlan full{"Film", "Vision Pro", "neural", "auto", "3840x2160",
                 59.94,  true,         12.5,     16.6,   "fits"};
  // What a plan looks like with only its three required members; the rest keep the defaults of
  // BenchPlan. The negative ms is deliberate input: unlike an item's timings, it does not get the
  // plan dropped.
  BenchPlan bare;
  bare.title = "Film";
  bare.ms = -3;
  bare.budget = 16;
  struct Case {
    const char* element;
    std::optional<BenchPlan> want;
  };
  // title, ms and budget must be present and of the right type, or there is no plan. The other
  // members are more lenient than an item's timings: a wrong type gives the default and the plan
  // survives.
  const Case cases[] = {
      {R"({"title":"Film","screen":"Vision Pro","upscaler":"neural","hdr":"auto",)"
       R"("size":"3840x2160","fps":59.94,"interpolated":true,"ms":12.5,"budget":16.6,)"
       R"("why":"fits","ignored":1})",
       full},
      {R"({"title":"Film","ms":-3,"budget":16})", bare},
      // Optional members of the wrong kind fall back; only JSON true counts as interpolated.
      {R"({"title":"Film","ms":-3,"budget":16,"fps":"60","screen":1,"why":null,)"
       R"("interpolated":1})",
       bare},
      {R"({"title":"Film","ms":-3,"budget":16,"interpolated":"true"})", bare},
      {R"({"title":"Film","ms":"12","budget":16})", std::nullopt},
      {R"({"title":"Film","ms":12})", std::nullopt},
      {R"({"title":7,"ms":12,"budget":16})", std::nullopt},
      {R"({"ms":12,"budget":16})", std::nullopt},
      {R"("Film")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_bench_plan(doc(c.element)), c.want) << c.element;
}

TEST(GpuBenchmark, KeepsTheReadableElementsInOrder) {
  // Two of the four items and two of the three plans are readable. The bad ones stand between and
  // after the good ones, so stopping at the first bad element would lose "2" and "z".
  const auto report = GpuBenchmark::from_json(doc(R"({
    "items":[{"group":"a","name":"1","p1080":1},{"group":"a"},
             {"group":"b","name":"2","p1080":2},7],
    "plans":[{"title":"x","ms":1,"budget":2},{"title":"y"},{"title":"z","ms":3,"budget":4}]})"));
  ASSERT_TRUE(report);
  // A fatal check, because the indexing below needs both elements.
  ASSERT_EQ(report->items.size(), 2u);
  EXPECT_EQ(report->items[0].name, "1");
  EXPECT_EQ(report->items[1].name, "2");
  ASSERT_EQ(report->plans.size(), 2u);
  EXPECT_EQ(report->plans[0].title, "x");
  EXPECT_EQ(report->plans[1].title, "z");

  // "plans" that is not an array reads as no plans.
  const auto other = GpuBenchmark::from_json(doc(R"({"items":[],"plans":{"title":"x"}})"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->plans.empty());
}

}  // namespace
}  // namespace keel::gui::bench
