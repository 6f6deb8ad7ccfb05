#pragma once

#include <map>
#include <memory>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/core/error.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/library/snapshot.hpp"

namespace keel::core::library {
class LibraryHub;
}

namespace keel::server {

/// What a successful library change gives back to the API.
struct ApplyOutcome {
  /// The snapshot the change published; null when it published none.
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot;
};

/// The stored playback positions, ordered by the id text.
using ProgressMap = std::map<core::dto::ItemId, core::dto::ProgressRecord>;

/// The server's narrow view of the library: read the snapshot, apply one change, read the
/// positions. Held as `std::shared_ptr<LibraryPort>`; every member is safe from any thread.
class LibraryPort {
 public:
  virtual ~LibraryPort() = default;
  /// The current snapshot; cheap, never blocks on a change in progress.
  virtual std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const = 0;
  /// Applies one change under the library's lock. Blocks: run it on the blocking pool.
  virtual core::Result<ApplyOutcome> apply(core::library::Observation observation) = 0;
  /// A copy of every stored playback position.
  virtual ProgressMap progress() const = 0;
  /// A copy of the user's marks (favourites, ratings, track choices); none by default.
  virtual core::library::UserMarks marks() const { return {}; }
};

/// The library hub as a `LibraryPort`: every operation forwards to the hub's own.
class HubPort final : public LibraryPort {
 public:
  explicit HubPort(std::shared_ptr<core::library::LibraryHub> hub) : hub_(std::move(hub)) {}
  static std::shared_ptr<HubPort> make(std::shared_ptr<core::library::LibraryHub> hub) {
    return std::make_shared<HubPort>(std::move(hub));
  }

  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override;
  core::Result<ApplyOutcome> apply(core::library::Observation observation) override;
  ProgressMap progress() const override;
  core::library::UserMarks marks() const override;

  const std::shared_ptr<core::library::LibraryHub>& hub() const noexcept { return hub_; }

 private:
  std::shared_ptr<core::library::LibraryHub> hub_;
};

}  // namespace keel::server
