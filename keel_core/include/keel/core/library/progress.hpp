#pragma once

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/progress.hpp"

namespace keel::core::library {

/// One part of a title as positions are measured against it: its id and its duration.
struct ProgressPart {
  dto::PartId id;
  std::optional<double> duration_sec;
};

/// A title and its current parts, in the title's part order.
struct ProgressTitle {
  dto::ItemId id;
  std::vector<ProgressPart> parts;
};

/// Playback positions per title. A position names the parts it was taken against and is kept
/// only while those parts, up to the one being played, are still the title's first parts.
/// No lock of its own: used under the hub's library lock.
class ProgressStore {
 public:
  using Items = std::map<dto::ItemId, dto::ProgressRecord>;

  ProgressStore() = default;
  explicit ProgressStore(Items items) : items_(std::move(items)) {}

  /// Stores `record` (with `updated_ms` = `now_ms`) when it fits `parts`, replacing any stored
  /// one; returns true ("unchanged") when it did not fit and was discarded.
  bool put(const dto::ItemId& item, std::span<const ProgressPart> parts,
           const dto::ProgressRecord& record, std::int64_t now_ms);
  /// Removes the title's record; true when there was one.
  bool drop_item(const dto::ItemId& item);
  /// Removes every record whose title is not in `titles` or that no longer fits its parts;
  /// true when any went.
  bool reconcile(std::span<const ProgressTitle> titles);

  const Items& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }

  friend bool operator==(const ProgressStore&, const ProgressStore&) = default;

 private:
  Items items_;
};

/// Whether a stored position still belongs to a title with these parts.
bool progress_fits(const dto::ProgressRecord& record, std::span<const ProgressPart> parts);

}  // namespace keel::core::library
