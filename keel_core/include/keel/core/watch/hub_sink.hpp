#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "keel/core/library/hub.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/watch/pipeline.hpp"

namespace keel::core::watch {

/// The watch's sink over the library hub: a batch goes through `LibraryHub::forget_files` (one
/// clock reading, one hold of the library lock, one finish), and the two reads run a function
/// over the model under the library lock. The functions are given by the composition root
/// until the model answers these reads itself. Thread-safe as the hub is; blocking.
class HubWatchSink final : public WatchSink {
 public:
  using TrackedFn = std::function<std::vector<FileKey>(library::Library&)>;
  using SettleFn = std::function<std::vector<SettleCandidate>(library::Library&)>;

  HubWatchSink(std::shared_ptr<library::LibraryHub> hub, TrackedFn tracked, SettleFn settle);

  Result<void> apply_batch(std::vector<library::Observation> batch) override;
  std::vector<FileKey> tracked_files() override;
  std::vector<SettleCandidate> settle_candidates() override;

 private:
  std::shared_ptr<library::LibraryHub> hub_;
  TrackedFn tracked_;
  SettleFn settle_;
};

}  // namespace keel::core::watch
