#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/mp4/audio.hpp"

namespace keel::core::mp4 {

/// Serves an audio-only rendition: the layout's header from memory, the rest from the source
/// file's sound chunks. Fails with unexpected-end-of-file "read past the audio rendition" for
/// a read past its length, and with invalid-data "the file changed under its audio
/// rendition" on every read once the source's length differs from the layout's. May be read
/// from several threads at once.
class AudioReader final : public RangeSource {
 public:
  AudioReader(std::shared_ptr<const RangeSource> source,
              std::shared_ptr<const AudioLayout> layout) noexcept
      : source_(std::move(source)), layout_(std::move(layout)) {}

  std::uint64_t len() const override { return layout_->len(); }
  tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const override;

  const AudioLayout& layout() const noexcept { return *layout_; }

 private:
  std::shared_ptr<const RangeSource> source_;
  std::shared_ptr<const AudioLayout> layout_;
};

}  // namespace keel::core::mp4
