/*
 * Reads byte ranges out of a buffer held in memory; a read either fills the caller's whole span or
 * returns an error with the span untouched.
 */
#include "keel/server/api/memory_source.hpp"

#include <algorithm>
#include <cstddef>

namespace keel::server::api {

tl::expected<void, core::IoError> MemorySource::read_exact_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buf) const {
  std::uint64_t end = 0;
  // The overflow test comes first, because a wrapped sum could look like a small, valid end.
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(buf.size()), &end) || end > len()) {
    return tl::unexpected(
        core::IoError::message(core::IoErrorKind::UnexpectedEof, "read past the end of the file"));
  }
  if (!buf.empty()) {
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
  }
  return {};
}

}  // namespace keel::server::api
