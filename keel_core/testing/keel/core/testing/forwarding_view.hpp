/*
 * Passes each call straight to the wrapped view with its arguments unchanged and returns that
 * view's result or error as it came. A derived test view overrides an operation, does its own work
 * and reaches the real one through `inner()`. Calls the wrapped view makes on itself stay inside
 * it, so an override of `metadata` does not see a `canonicalize` that looks up metadata
 * internally.
 */
#pragma once

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core::testing {

/// A FileSystemView that hands every operation to another one; test views derive from it and
/// override only the operations they watch or change. The wrapped view must outlive this one.
class ForwardingFileSystemView : public FileSystemView {
 public:
  explicit ForwardingFileSystemView(const FileSystemView& inner) : inner_(inner) {}

  tl::expected<std::vector<FsEntry>, IoError> read_dir(
      const std::filesystem::path& dir) const override {
    return inner_.read_dir(dir);
  }
  tl::expected<FsMetadata, IoError> metadata(const std::filesystem::path& path) const override {
    return inner_.metadata(path);
  }
  tl::expected<std::filesystem::path, IoError> canonicalize(
      const std::filesystem::path& path) const override {
    return inner_.canonicalize(path);
  }
  tl::expected<RangeSourcePtr, IoError> open_read(
      const std::filesystem::path& path) const override {
    return inner_.open_read(path);
  }
  tl::expected<void, IoError> settle_open_test(const std::filesystem::path& path) const override {
    return inner_.settle_open_test(path);
  }
  tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                             std::uint64_t cap) const override {
    return inner_.read_file(path, cap);
  }
  // The default mode is repeated because C++ takes default arguments from the static type of the
  // call, not from the overridden method; without it, calls through this type would have to name a
  // mode.
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint32_t mode = kDefaultFileMode) const override {
    return inner_.write_atomic(path, bytes, mode);
  }
  tl::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) const override {
    return inner_.create_dir_all(dir);
  }
  tl::expected<void, IoError> remove_file(const std::filesystem::path& path) const override {
    return inner_.remove_file(path);
  }
  tl::expected<void, IoError> rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const override {
    return inner_.rename(from, to);
  }

 protected:
  // For overrides that still need the unwatched operation, since calling the same method on `this`
  // would recurse.
  const FileSystemView& inner() const noexcept { return inner_; }

 private:
  const FileSystemView& inner_;
};

}  // namespace keel::core::testing
