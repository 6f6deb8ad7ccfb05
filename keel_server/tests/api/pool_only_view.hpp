#pragma once

// The real file system, counting the metadata calls on paths made off the blocking pool: a
// route that waits on the disk from a connection's thread shows up here.

#include <atomic>
#include <filesystem>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/server/api/media.hpp"

namespace keel::server::testing {

class PoolOnlyView final : public core::testing::ForwardingFileSystemView {
 public:
  PoolOnlyView() : ForwardingFileSystemView(os_) {}
  tl::expected<core::FsMetadata, core::IoError> metadata(
      const std::filesystem::path& p) const override {
    ++calls;
    if (!api::media::blocking_pool().get_executor().running_in_this_thread()) ++off_pool;
    return ForwardingFileSystemView::metadata(p);
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> off_pool{0};

 private:
  core::OsFileSystem os_;
};

}  // namespace keel::server::testing
