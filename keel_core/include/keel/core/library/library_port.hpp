#pragma once

#include <memory>
#include <optional>

#include "keel/core/error.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/snapshot.hpp"

namespace keel::core::library {

/// The server's view of the library: the current catalogue, changes as observations, and the
/// playback positions. Implemented by `LibraryHub`; safe from any thread.
class LibraryPort {
 public:
  virtual ~LibraryPort() = default;
  /// The current snapshot, without waiting for the library.
  virtual std::shared_ptr<const LibrarySnapshot> snapshot() const = 0;
  /// Applies one change (none: only finishes pending work). Blocks on the library.
  virtual Result<Applied> apply(std::optional<Observation> observation) = 0;
  /// A copy of every stored playback position, by title id.
  virtual ProgressStore::Items progress() = 0;
};

}  // namespace keel::core::library
