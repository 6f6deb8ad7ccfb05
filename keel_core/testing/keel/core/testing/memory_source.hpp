#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "keel/core/fsview/range_source.hpp"

namespace keel::core::testing {

/// A RangeSource over bytes held in memory. A read past the end fails with
/// unexpected-end-of-file "read past the end of the file", as a file's would.
class MemorySource final : public RangeSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t len() const override { return bytes_.size(); }
  tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const override {
    if (offset > bytes_.size() || buf.size() > bytes_.size() - offset) {
      return tl::unexpected(
          IoError::message(IoErrorKind::UnexpectedEof, "read past the end of the file"));
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
    return {};
  }
  /// The bytes, for a test that changes the file under a reader.
  std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline RangeSourcePtr memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace keel::core::testing
