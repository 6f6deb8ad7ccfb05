#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"

namespace keel::server::api {

/// An immutable byte buffer shared between a cache and the answers that send it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// A `RangeSource` over one shared, immutable buffer (a subtitle file, a scaled picture). A
/// read that overflows or passes the end copies nothing and fails with unexpected-end-of-file.
class MemorySource final : public core::RangeSource {
 public:
  /// A null buffer reads as empty.
  explicit MemorySource(SharedBytes bytes) noexcept : bytes_(std::move(bytes)) {}

  std::uint64_t len() const override { return bytes_ ? bytes_->size() : 0; }
  tl::expected<void, core::IoError> read_exact_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const override;

 private:
  SharedBytes bytes_;
};

}  // namespace keel::server::api
