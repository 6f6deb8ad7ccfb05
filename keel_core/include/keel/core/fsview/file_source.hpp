#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <tl/expected.hpp>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/fsview/unique_fd.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core {

/// The `RangeSource` of a plain file: a read-only descriptor and the size it had when opened.
/// Reads are positioned (pread), so any number of threads may read at once. A file that shrank
/// since it was opened fails with unexpected-end-of-file "the file is shorter than when it was
/// opened"; one that grew is served only up to its old length.
class FileSource final : public RangeSource {
 public:
  /// Takes an open descriptor and the length to serve.
  FileSource(UniqueFd fd, std::uint64_t len) noexcept : fd_(std::move(fd)), len_(len) {}

  /// Opens a regular file read-only (O_CLOEXEC); anything else fails with invalid-input
  /// "not a regular file". The same as `OsFileSystem::open_read`, without the boxing.
  static tl::expected<std::unique_ptr<FileSource>, IoError> open(const std::filesystem::path& path);

  std::uint64_t len() const override { return len_; }
  tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const override;

  /// The descriptor, for callers that must check it (fstat) against an authorised path.
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint64_t len_;
};

}  // namespace keel::core
