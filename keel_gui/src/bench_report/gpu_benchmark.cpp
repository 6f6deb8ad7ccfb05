/*
 * Turns a parsed JSON benchmark report into typed items and plans and keeps the whole document
 * beside them. The small readers answer a missing key and a wrong type with the same empty result,
 * and the caller decides whether that drops the element, gives a default or rejects the report. A
 * bad list element costs only itself; the report is refused when it is not an object or has no
 * items array.
 */
#include "keel/gui/bench_report/gpu_benchmark.hpp"

namespace keel::gui::bench {
namespace {

using core::json::Value;

// The pointer aims into object, so it must not outlive it. A key that holds JSON null still gives
// a pointer; only an absent key gives nullptr.
const Value* member(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Whole, negative whole and fractional numbers alike; booleans are not numbers here.
std::optional<double> number(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or(const Value* v, std::string fallback) {
  auto t = text(v);
  return t ? std::move(*t) : std::move(fallback);
}

}  // namespace

std::optional<BenchItem> read_bench_item(const Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto group = text(member(element, "group"));
  auto name = text(member(element, "name"));
  const auto p1080 = number(member(element, "p1080"));
  if (!group || !name || !p1080) return std::nullopt;
  // Optional timings must still be numbers when present.
  const Value* p2160_v = member(element, "p2160");
  const Value* p8k_v = member(element, "p8k");
  const auto p2160 = number(p2160_v);
  const auto p8k = number(p8k_v);
  // Leaving p8k out keeps the item, but "p8k": null drops it: the pointer is set while the number
  // is empty.
  if ((p2160_v != nullptr && !p2160) || (p8k_v != nullptr && !p8k)) return std::nullopt;
  // A step that has no real measurement at all (every timing negative) says nothing.
  const bool any_measured = *p1080 >= 0.0 || (p2160 && *p2160 >= 0.0) || (p8k && *p8k >= 0.0);
  // With p1080 at -1 and p8k at 4.2 the item stays, and the -1 is passed on as it is.
  if (!any_measured) return std::nullopt;
  return BenchItem{std::move(*group), std::move(*name), *p1080, p2160, p8k};
}

std::optional<BenchPlan> read_bench_plan(const Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto title = text(member(element, "title"));
  const auto ms = number(member(element, "ms"));
  const auto budget = number(member(element, "budget"));
  // Only these three are required; a field below that is absent or of the wrong type takes its
  // default instead.
  if (!title || !ms || !budget) return std::nullopt;
  BenchPlan plan;
  plan.title = std::move(*title);
  plan.screen = text_or(member(element, "screen"), "");
  plan.upscaler = text_or(member(element, "upscaler"), "");
  plan.hdr = text_or(member(element, "hdr"), "");
  plan.size = text_or(member(element, "size"), "");
  plan.fps = number(member(element, "fps")).value_or(0.0);
  const Value* interpolated = member(element, "interpolated");
  plan.interpolated =
      interpolated != nullptr && interpolated->is_boolean() && interpolated->get<bool>();
  plan.ms = *ms;
  plan.budget = *budget;
  plan.why = text_or(member(element, "why"), "");
  return plan;
}

std::vector<BenchItem> read_bench_items(const Value& items) {
  std::vector<BenchItem> out;
  if (!items.is_array()) return out;
  for (const auto& element : items) {
    // Rejected elements leave no gap, so an index in the result need not match the one in the JSON
    // array.
    if (auto item = read_bench_item(element)) out.push_back(std::move(*item));
  }
  return out;
}

std::vector<BenchPlan> read_bench_plans(const Value& plans) {
  std::vector<BenchPlan> out;
  if (!plans.is_array()) return out;
  for (const auto& element : plans) {
    if (auto plan = read_bench_plan(element)) out.push_back(std::move(*plan));
  }
  return out;
}

std::optional<GpuBenchmark> GpuBenchmark::from_json(Value document) {
  if (!document.is_object()) return std::nullopt;
  const Value* items = member(document, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  GpuBenchmark report;
  report.items = read_bench_items(*items);
  if (const Value* plans = member(document, "plans")) report.plans = read_bench_plans(*plans);
  report.gpu = text_or(member(document, "gpu"), kUnknownGpu);
  report.driver = text_or(member(document, "driver"), kUnknownDriver);
  // Only a JSON whole number counts; a fraction, even 8192.0, does not.
  if (const Value* vram = member(document, "vram_mb")) {
    // Tested first because is_number_integer is also true for unsigned values, and reading one
    // above the int64 range as signed would spoil it. Zero and negative sizes leave vram_mb unset.
    if (vram->is_number_unsigned()) {
      if (const auto mb = vram->get<std::uint64_t>(); mb != 0) report.vram_mb = mb;
    } else if (vram->is_number_integer()) {
      if (const auto mb = vram->get<std::int64_t>(); mb > 0) {
        report.vram_mb = static_cast<std::uint64_t>(mb);
      }
    }
  }
  // Moved last, since the lookups above read from document.
  report.document = std::move(document);
  return report;
}

}  // namespace keel::gui::bench
