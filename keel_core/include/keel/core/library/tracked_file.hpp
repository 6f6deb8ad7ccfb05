#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/compact_optional.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/enums.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/library/file_key.hpp"
#include "keel/core/library/flat_map.hpp"
#include "keel/core/library/job_outcome.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/probe/probe_result.hpp"
#include "keel/core/stereo/detection.hpp"
#include "keel/core/stereo/stereo_geometry.hpp"

namespace keel::core::library {

/// Whether a tracked file has settled.
enum class FileState : std::uint8_t { Settling, Ready };

/// What the settle checks last saw of a file.
struct SettleRecord {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  /// Monotonic ms since which size and time stayed as they are. With the state in one word: 56
  /// bits of milliseconds last two million years, and the record is one word shorter.
  std::uint64_t stable_since_ms : 56 = 0;
  FileState state : 8 = FileState::Settling;
  friend bool operator==(const SettleRecord&, const SettleRecord&) = default;
};

/// A job asked for and not yet answered. For a thumbnail: the geometry it was asked for; for
/// the other kinds no projection and the title's layout.
struct InFlight {
  std::optional<dto::Projection> projection;
  dto::Layout layout = dto::Layout::Unknown;
  friend bool operator==(const InFlight&, const InFlight&) = default;
};

/// One video file (or Blu-ray folder) the listings reported, with what the jobs learned. Kept
/// in the model's set by `key`, which is never changed in place.
struct TrackedFile {
  CompactOptional<std::int64_t> birth_ms;
  CompactOptional<std::int64_t> first_seen_ms;
  /// Shared, so that copying a file's record (for library.json) never copies the probe.
  std::shared_ptr<const probe::ProbeResult> probe;
  /// Shared for the same reason, in one pointer; none until a detection finished.
  dto::SharedValue<rules::Detection> detect;
  FileKey key;
  /// `rules::unicode::key` of `key.dir`, the unit of grouping: the key of the model's folder
  /// record, kept once however many files the folder holds. Null until the model tracks it.
  const std::string* folder_key = nullptr;
  /// Kept as text: a filesystem::path also holds a heap list of its components, hundreds of
  /// bytes a file in a large library. Shared with the snapshot's media source.
  SharedText path;
  /// On the heap: most files have no thumbnail or converted sound, and copies share them.
  dto::SharedValue<CacheAsset> thumb;
  dto::SharedValue<AudioOutput> audio;
  SettleRecord settle;
  /// The file's version, with `mtime_ms`.
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint64_t added_size = 0;
  std::int64_t added_ms = 0;
  std::shared_ptr<const mp4::PatchPlan> plan;
  /// The reason of the last failed job of each kind.
  FlatMap<JobKind, std::string> failures;
  FlatMap<JobKind, InFlight> in_flight;
  /// What the file counts against the sound budget (thumbnail, sound, a running conversion).
  std::uint64_t budget_bytes = 0;
  // The members narrower than a word last, together, so that they pad once.
  /// The geometry the thumbnail was made for; none when not recorded.
  std::optional<rules::StereoGeometry> thumb_geometry;
  std::optional<dto::PartId> part_id;
  /// Where the model's folder record lists this file; kept by the model.
  std::uint32_t folder_slot = 0;
  bool hidden = false;
  /// Unchanged for the settle time but the open test failed.
  bool held_open = false;

  bool ready() const noexcept { return settle.state == FileState::Ready; }
  /// After the last "." of the name, ASCII lowered; empty without a ".". Worked out when asked:
  /// a large library would keep a copy per file.
  std::string extension() const;
};

/// True for "mp4", "m4v" and "mov".
bool is_mp4_family(std::string_view extension) noexcept;
/// True for "iso" and "bdmv".
bool is_bluray_extension(std::string_view extension) noexcept;

}  // namespace keel::core::library
