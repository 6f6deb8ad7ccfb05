#pragma once

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core {

/// The operating system's file system over POSIX calls. Holds no state: one value serves the
/// whole process; share it as a `FileSystemView` pointer. Every descriptor is opened with
/// O_CLOEXEC. A path holding a NUL byte fails with invalid-input.
class OsFileSystem final : public FileSystemView {
 public:
  tl::expected<std::vector<FsEntry>, IoError> read_dir(
      const std::filesystem::path& dir) const override;
  tl::expected<FsMetadata, IoError> metadata(const std::filesystem::path& path) const override;
  tl::expected<std::filesystem::path, IoError> canonicalize(
      const std::filesystem::path& path) const override;
  tl::expected<RangeSourcePtr, IoError> open_read(const std::filesystem::path& path) const override;
  tl::expected<void, IoError> settle_open_test(const std::filesystem::path& path) const override;
  tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                             std::uint64_t cap) const override;
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint32_t mode = kDefaultFileMode) const override;
  tl::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) const override;
  tl::expected<void, IoError> remove_file(const std::filesystem::path& path) const override;
  tl::expected<void, IoError> rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const override;
};

}  // namespace keel::core
