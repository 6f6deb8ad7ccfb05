#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/mp4/patch_plan.hpp"

namespace keel::core::mp4 {

/// An MP4 file served with its plan's patches overlaid. The file is never written. Every
/// read checks the file against the plan: a length other than the plan's `file_size`, or a
/// patch window holding other bytes than planned, fails the read with a `PatchMismatch`
/// payload (invalid-data); errors of the file pass through unchanged. No state besides the
/// file and the shared, immutable plan: may be read from several threads at once.
class PatchedReader final : public RangeSource {
 public:
  PatchedReader(RangeSourcePtr inner, std::shared_ptr<const PatchPlan> plan) noexcept
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::uint64_t len() const override { return inner_->len(); }
  tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const override;

  const PatchPlan& plan() const noexcept { return *plan_; }

 private:
  RangeSourcePtr inner_;
  std::shared_ptr<const PatchPlan> plan_;
};

}  // namespace keel::core::mp4
