#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keel/core/error.hpp"
#include "keel/core/library/job_request.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/library/progress.hpp"
#include "keel/core/library/snapshot.hpp"

namespace keel::core::library {

struct PersistedState;
struct UserState;

/// The library's two change counters: what library.json holds and what user.json holds. Both
/// only rise.
struct Generations {
  std::uint64_t files_generation = 0;
  std::uint64_t user_generation = 0;
  friend bool operator==(const Generations&, const Generations&) = default;
};

/// What `Library::finish` hands out.
struct Applied {
  /// Job requests to enqueue, in order.
  std::vector<JobRequest> requests;
  /// Jobs to withdraw, in the order they were collected.
  std::vector<JobCancel> cancellations;
  /// The new snapshot when one was published; null otherwise.
  std::shared_ptr<const LibrarySnapshot> snapshot;
};

/// A file the settle loop should look at.
struct SettleCandidate {
  FileKey key;
  std::filesystem::path path;
  bool needs_open_test = false;
  friend bool operator==(const SettleCandidate&, const SettleCandidate&) = default;
};

/// A file of a title, with its cache files (thumbnail first, then sound).
struct ItemFile {
  FileKey key;
  std::filesystem::path path;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> cache_files;
  friend bool operator==(const ItemFile&, const ItemFile&) = default;
};

/// A title's chosen tracks.
struct TrackChoice {
  std::optional<std::uint64_t> audio;
  std::optional<std::uint64_t> subtitle;
  friend bool operator==(const TrackChoice&, const TrackChoice&) = default;
};

/// The user's marks of titles, by id text.
struct UserMarks {
  std::set<std::string> favorites;
  std::map<std::string, double> ratings;
  std::map<std::string, TrackChoice> tracks;
  friend bool operator==(const UserMarks&, const UserMarks&) = default;
};

/// Regular file names per folder (keyed by the folder path's text), listed by the hub without
/// its lock for the rebuild's sidecar subtitles.
using FolderListings = std::unordered_map<std::string, std::vector<std::string>>;

/// The library model: the one state machine of the catalogue. Not thread-safe: the hub calls
/// it only under its library lock. Calling order for a batch (a batch may be one observation,
/// or none): `set_now`, `handle` for each observation, then `finish` once.
class Library {
 public:
  virtual ~Library() = default;

  /// Stores the times of the current call (read from the hub's clock before its lock).
  virtual void set_now(std::int64_t now_ms, std::uint64_t monotonic_ms) = 0;
  /// Applies one observation; what cannot be applied is dropped. It only marks what must be
  /// recomputed; it may record job cancellations for the next `finish`.
  virtual void handle(Observation observation, std::int64_t now_ms, std::uint64_t monotonic_ms) = 0;
  /// Runs a pending rebuild and hands out (and empties) the job requests and cancellations
  /// collected since the last call, with the new snapshot when the catalogue changed. A failed
  /// rebuild hands out nothing.
  virtual Result<Applied> finish(std::int64_t now_ms) = 0;

  /// After `handle`: the folders the next `finish` will read, so that the hub can list them
  /// without holding its lock. Empty when `finish` reads no folder.
  virtual std::vector<std::string> folders_to_list() const { return {}; }
  /// The listings of (some of) those folders, for the next `finish`; a folder it needs and was
  /// not given is listed by `finish` itself.
  virtual void take_listings(FolderListings listings) { (void)listings; }

  /// Every tracked key, sorted by (dir, name) byte-wise.
  virtual std::vector<FileKey> tracked_files() const = 0;
  /// Every settling file still tracked, in key order, with whether its settle time is up.
  virtual std::vector<SettleCandidate> settle_candidates(std::int64_t now_ms,
                                                         std::uint64_t monotonic_ms) const = 0;
  /// The files of a title of the snapshot with their cache files, sorted by key; none for a
  /// title the snapshot does not have.
  virtual std::optional<std::vector<ItemFile>> item_files(const dto::ItemId& item) const = 0;
  virtual const ProgressStore& progress() const = 0;
  virtual UserMarks marks() const = 0;
  virtual const LibraryConfig& config() const = 0;

  /// The last published snapshot.
  virtual std::shared_ptr<const LibrarySnapshot> snapshot() const = 0;
  virtual Generations generations() const = 0;

  /// What library.json holds: every tracked file in key order, the snapshot's revision.
  virtual PersistedState persisted() const;
  /// What user.json holds.
  virtual UserState user_state() const;
};

}  // namespace keel::core::library
