#pragma once

#include <memory>
#include <vector>

#include "keel/core/library/hub.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/watch/pipeline.hpp"

namespace keel::core::watch {

/// The watch's sink over the library hub: a batch goes through `LibraryHub::forget_files` (one
/// clock reading, one hold of the library lock, one finish), and the two reads are the hub's.
/// Thread-safe as the hub is; blocking.
class HubWatchSink final : public WatchSink {
 public:
  explicit HubWatchSink(std::shared_ptr<library::LibraryHub> hub);

  Result<void> apply_batch(std::vector<library::Observation> batch) override;
  std::vector<FileKey> tracked_files() override;
  std::vector<SettleCandidate> settle_candidates() override;

 private:
  std::shared_ptr<library::LibraryHub> hub_;
};

}  // namespace keel::core::watch
