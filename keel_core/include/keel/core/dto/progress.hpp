#pragma once

// A title's playback position, as headset apps report it and user.json keeps it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/json.hpp"

namespace keel::core::dto {

struct ProgressRecord {
  double position_sec = 0.0;
  /// As the client reported it.
  std::optional<double> duration_sec;
  bool finished = false;
  /// Milliseconds since the Unix epoch.
  std::int64_t updated_ms = 0;
  /// The title's parts, in order, when the position was recorded.
  std::vector<PartId> part_ids;

  /// Strict reading: position_sec, finished and part_ids are required; duration_sec may be
  /// null or absent; updated_ms defaults to 0 and must be an integer in the i64 range; other
  /// keys are ignored. A non-finite position is refused (it could not be written back).
  static tl::expected<ProgressRecord, std::string> from_json(const json::Value& value);

  friend bool operator==(const ProgressRecord&, const ProgressRecord&) = default;
};

/// One record per item, iterated and written in the byte order of the item ids.
struct ProgressMap {
  std::map<ItemId, ProgressRecord> items;

  /// Strict reading of {"items": {...}}; one bad key or record fails the whole map.
  static tl::expected<ProgressMap, std::string> from_json(const json::Value& value);

  friend bool operator==(const ProgressMap&, const ProgressMap&) = default;
};

/// {"position_sec":..,"duration_sec":..,"finished":..,"updated_ms":..,"part_ids":[..]}
json::Value to_json(const ProgressRecord& record);
/// {"items":{"<item id>":<record>,...}}
json::Value to_json(const ProgressMap& map);

}  // namespace keel::core::dto
