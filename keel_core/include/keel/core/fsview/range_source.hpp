#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"

namespace keel::core {

/// A readable run of bytes of fixed length: a plain file, a patched MP4 view, an audio-only
/// rendition, a Blu-ray film, a small in-memory body. Implementations keep no read position
/// and may be read from several threads at once.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  /// Length in bytes.
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  /// Fills all of `buf` with the bytes starting at `offset`, or fails.
  virtual tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buf) const = 0;
};

using RangeSourcePtr = std::unique_ptr<RangeSource>;

}  // namespace keel::core
