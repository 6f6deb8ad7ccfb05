/*
 * Wraps a file system and passes its reads on, noting them in a shared log so that tests can limit
 * how much a reader touches. Whole-file reads are noted by path, and reads through an opened
 * source by offset and length.
 */
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/forwarding_view.hpp"

namespace keel::core::disc::test_support {

/// A file system (the OS's by default), recording which files are read whole and which ranges
/// are read through the sources it opens.
class CountingView final : public core::testing::ForwardingFileSystemView {
 public:
  // The mutex guards the other fields while reads are running; tests read them without it once the
  // work is done.
  struct Log {
    std::mutex mutex;
    std::vector<std::filesystem::path> read_files;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
    int opens = 0;
  };
  // Shared with the opened sources, so a source can still write to it after the view is gone.
  std::shared_ptr<Log> log = std::make_shared<Log>();

  explicit CountingView(const FileSystemView& inner = os()) : ForwardingFileSystemView(inner) {}

  tl::expected<RangeSourcePtr, IoError> open_read(const std::filesystem::path& p) const override {
    auto src = inner().open_read(p);
    // A failed open is not counted.
    if (!src) return src;
    {
      std::lock_guard lock(log->mutex);
      ++log->opens;
    }
    return std::make_unique<Counting>(std::move(*src), log);
  }
  tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& p,
                                                             std::uint64_t cap) const override {
    {
      std::lock_guard lock(log->mutex);
      // Noted before the read, so failed reads are listed too. The lock is released before the
      // inner call.
      log->read_files.push_back(p);
    }
    return inner().read_file(p, cap);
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
        // Stores the length asked for, whether or not the read succeeds.
        log_->ranges.emplace_back(offset, buf.size());
      }
      return inner_->read_exact_at(offset, buf);
    }

   private:
    RangeSourcePtr inner_;
    std::shared_ptr<Log> log_;
  };

  static const OsFileSystem& os() {
    // Lives until the program ends, so a view built with the default argument never outlasts it.
    static const OsFileSystem fs;
    return fs;
  }
};

}  // namespace keel::core::disc::test_support
