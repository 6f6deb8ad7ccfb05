#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/json.hpp"

namespace keel::gui::bench {

/// One measured processing step: milliseconds per frame at three picture sizes.
struct BenchItem {
  std::string group;
  std::string name;
  double p1080 = 0.0;
  std::optional<double> p2160;
  std::optional<double> p8k;
  friend bool operator==(const BenchItem&, const BenchItem&) = default;
};

/// One enhancement plan for a screen and title, with its cost against the frame time.
struct BenchPlan {
  std::string title;
  std::string screen;
  std::string upscaler;
  std::string hdr;
  std::string size;
  double fps = 0.0;
  bool interpolated = false;
  /// Cost per frame, milliseconds.
  double ms = 0.0;
  /// Frame time available, milliseconds.
  double budget = 0.0;
  std::string why;
  friend bool operator==(const BenchPlan&, const BenchPlan&) = default;
};

/// The report of one benchmark run, as the host keeps it and the window shows it. Plain value.
struct GpuBenchmark {
  static constexpr const char* kUnknownGpu = "Unknown GPU";
  static constexpr const char* kUnknownDriver = "?";

  std::string gpu = kUnknownGpu;
  std::string driver = kUnknownDriver;
  /// Video memory in MiB; none when the document does not give a positive whole number.
  std::optional<std::uint64_t> vram_mb;
  std::vector<BenchItem> items;
  std::vector<BenchPlan> plans;
  /// The whole document, unchanged.
  core::json::Value document;

  /// The report in `document`; none when it is not an object or has no "items" array.
  /// Elements of "items" and "plans" that do not read are left out; order is kept.
  static std::optional<GpuBenchmark> from_json(core::json::Value document);

  friend bool operator==(const GpuBenchmark&, const GpuBenchmark&) = default;
};

/// One element of "items"; none when it is not an object, lacks "group", "name" or "p1080",
/// has one of the wrong kind, or none of its timings is 0 or more.
std::optional<BenchItem> read_bench_item(const core::json::Value& element);
/// One element of "plans"; none without a text "title" or numbers "ms" and "budget".
std::optional<BenchPlan> read_bench_plan(const core::json::Value& element);
/// Every element of the "items" array that reads, in order; empty for a non-array.
std::vector<BenchItem> read_bench_items(const core::json::Value& items);
/// Every element of the "plans" array that reads, in order; empty for a non-array.
std::vector<BenchPlan> read_bench_plans(const core::json::Value& plans);

}  // namespace keel::gui::bench
