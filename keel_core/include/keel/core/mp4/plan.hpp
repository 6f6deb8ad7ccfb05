#pragma once

#include <cstdint>
#include <tl/expected.hpp>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/mp4/patch_plan.hpp"

namespace keel::core::mp4 {

/// Bounds of one plan computation. The defaults are the values the plan cache passes.
struct PlanLimits {
  /// Largest moov box that is walked.
  std::uint64_t max_moov_bytes = 268'435'456;
  /// Largest avc3 or hev1 sample entry.
  std::uint64_t max_entry_bytes = 1'048'576;
  /// Sum of all codec configuration payloads read by one computation.
  std::uint64_t max_config_bytes = 1'048'576;
  /// Top-level boxes read before moov.
  std::uint32_t max_top_level_boxes = 4096;
  /// Box headers read inside moov, at any depth.
  std::uint32_t max_boxes = 4096;
};

/// Walks the boxes of an MP4 or QuickTime file and returns its serving plan. Reads only box
/// headers, handler types, stsd entries and codec configurations, never sample data, and
/// never writes. Broken structure is no error: it gives an unsupported plan with its reason.
/// Errors are I/O failures only: unexpected-end-of-file "read outside the file" for a read
/// that would pass `source.len()`, and whatever `read_exact_at` reports. Blocking; runs on
/// any thread.
tl::expected<PatchPlan, IoError> plan(const RangeSource& source, const PlanLimits& limits = {});

}  // namespace keel::core::mp4
