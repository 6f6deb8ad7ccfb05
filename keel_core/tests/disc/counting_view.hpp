#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"

namespace keel::core::disc::test_support {

/// The OS file system, recording which files are read whole and which ranges are read through
/// the sources it opens.
class CountingView final : public FileSystemView {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::filesystem::path> read_files;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
    int opens = 0;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  tl::expected<std::vector<FsEntry>, IoError> read_dir(
      const std::filesystem::path& d) const override {
    return os_.read_dir(d);
  }
  tl::expected<FsMetadata, IoError> metadata(const std::filesystem::path& p) const override {
    return os_.metadata(p);
  }
  tl::expected<std::filesystem::path, IoError> canonicalize(
      const std::filesystem::path& p) const override {
    return os_.canonicalize(p);
  }
  tl::expected<RangeSourcePtr, IoError> open_read(const std::filesystem::path& p) const override {
    auto src = os_.open_read(p);
    if (!src) return src;
    {
      std::lock_guard lock(log->mutex);
      ++log->opens;
    }
    return std::make_unique<Counting>(std::move(*src), log);
  }
  tl::expected<void, IoError> settle_open_test(const std::filesystem::path& p) const override {
    return os_.settle_open_test(p);
  }
  tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& p,
                                                             std::uint64_t cap) const override {
    {
      std::lock_guard lock(log->mutex);
      log->read_files.push_back(p);
    }
    return os_.read_file(p, cap);
  }
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& p,
                                           std::span<const std::uint8_t> b,
                                           std::uint32_t mode) const override {
    return os_.write_atomic(p, b, mode);
  }
  tl::expected<void, IoError> create_dir_all(const std::filesystem::path& d) const override {
    return os_.create_dir_all(d);
  }
  tl::expected<void, IoError> remove_file(const std::filesystem::path& p) const override {
    return os_.remove_file(p);
  }
  tl::expected<void, IoError> rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const override {
    return os_.rename(from, to);
  }

 private:
  class Counting final : public RangeSource {
   public:
    Counting(RangeSourcePtr inner, std::shared_ptr<Log> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::uint64_t len() const override { return inner_->len(); }
    tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const override {
      {
        std::lock_guard lock(log_->mutex);
        log_->ranges.emplace_back(offset, buf.size());
      }
      return inner_->read_exact_at(offset, buf);
    }

   private:
    RangeSourcePtr inner_;
    std::shared_ptr<Log> log_;
  };

  OsFileSystem os_;
};

}  // namespace keel::core::disc::test_support
