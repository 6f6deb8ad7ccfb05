#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/core/library/file_key.hpp"
#include "keel/core/library/job_outcome.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/shared_text.hpp"

namespace keel::core::library {

/// The part of the settings the library model needs; compared field by field.
struct LibraryConfig {
  std::filesystem::path cache_dir;
  std::uint32_t hide_short_clips_under_sec = 150;
  bool strip_site_prefix = true;
  std::int64_t settle_ms = 10'000;
  std::uint64_t cache_cap_bytes = 17'179'869'184ULL;
  std::uint32_t thumb_width = 640;
  bool transcode_audio = true;
  bool patched_serving = true;
  bool thumbnails = true;
  bool detect_vr_content = true;

  friend bool operator==(const LibraryConfig&, const LibraryConfig&) = default;
};

// The changes the library model accepts. Each is one alternative of `Observation`, in this
// order (the order is the tag).

/// A listing or notification reported the file. `origin`: 0 first listing, 1 relisting,
/// 2 change notification.
struct FileSeen {
  std::optional<std::int64_t> birth_ms;
  FileKey key;
  // Text, not a filesystem::path (no list of components): a first listing sends one of these
  // for every file of the library at once, and the model keeps the block as the file's path.
  SharedText path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool hidden = false;
  std::uint8_t origin = 0;
};
/// The file is gone (also: a title's file deleted by the user).
struct FileGone {
  FileKey key;
};
/// A complete listing below the folder key `root`; tracked files below it not in `present` go.
struct FolderListed {
  std::string root;
  std::unordered_set<FileKey, FileKeyHash> present;
};
/// A settle check: the file's size and time (none: gone) and whether the open test passed.
struct SettleChecked {
  struct Stat {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
  };
  std::optional<Stat> stat;
  FileKey key;
  bool released = false;
};
/// A plan computed outside the job queue for this version of the file.
struct PlanReady {
  FileKey key;
  std::shared_ptr<const mp4::PatchPlan> plan;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};
/// A job ended, for the file version (`size`, `mtime_ms`) it ran for.
struct JobFinished {
  dto::PartId part_id;
  JobKind kind = JobKind::Probe;
  JobOutcome outcome;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};
struct SetOverrides {
  dto::ItemId item_id;
  dto::Overrides overrides;
};
struct SetProgress {
  dto::ProgressRecord record;
  dto::ItemId item_id;
};
/// Marks are kept by the title's key as clients name it: a folder title's id, but also a Plex
/// rating key or an upstream "jf_" key, so no title needs to exist for one.
struct SetFavorite {
  std::string item_id;
  bool on = false;
};
struct SetRating {
  std::optional<double> rating;
  std::string item_id;
};
struct SetTracks {
  std::optional<std::uint64_t> audio;
  std::optional<std::uint64_t> subtitle;
  dto::ItemId item_id;
};
/// Forget every recorded job failure and try again.
struct RetryFailed {};
/// The cache manager removed this file.
struct CacheEvicted {
  std::filesystem::path path;
};
/// The library's part of the settings changed.
struct ConfigChanged {
  LibraryConfig config;
};

/// One change for the library model.
using Observation = std::variant<FileSeen, FileGone, FolderListed, SettleChecked, PlanReady,
                                 JobFinished, SetOverrides, SetProgress, SetFavorite, SetRating,
                                 SetTracks, RetryFailed, CacheEvicted, ConfigChanged>;

}  // namespace keel::core::library
