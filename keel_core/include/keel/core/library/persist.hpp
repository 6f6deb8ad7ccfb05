#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/file_key.hpp"
#include "keel/core/library/job_outcome.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/tracked_file.hpp"
#include "keel/core/rules/split_sets.hpp"

namespace keel::core::library {

/// The schema this build writes and the highest it reads.
inline constexpr std::uint32_t kStateSchema = 1;
/// The naming-rules version written into both state files.
inline constexpr std::uint32_t kStateRulesVersion = 2;
/// A state file larger than this is not read.
inline constexpr std::uint64_t kStateFileCap = 536'870'912;

/// One tracked file as library.json keeps it. The job results are shared with the model's
/// tracked file: copying a record out of the hub never copies a probe or a plan.
struct PersistedFile {
  FileKey key;
  /// The model's own text, shared: writing library.json copies no path.
  SharedText path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> birth_ms;
  std::optional<std::int64_t> first_seen_ms;
  FileState state = FileState::Settling;
  std::int64_t stable_for_ms = 0;
  std::shared_ptr<const probe::ProbeResult> probe;
  dto::SharedValue<rules::Detection> detect;
  std::shared_ptr<const mp4::PatchPlan> plan;
  std::optional<CacheAsset> thumb;
  std::optional<rules::StereoGeometry> thumb_geometry;
  std::optional<AudioOutput> audio;
  /// Job kind text to the last failure; kept as read (unknown kinds are dropped on restore).
  std::map<std::string, std::string> failures;
};

/// The content of library.json.
struct PersistedState {
  std::uint32_t schema = kStateSchema;
  std::uint32_t rules_version = kStateRulesVersion;
  std::uint64_t revision = 0;
  /// Sorted by key when written by the model.
  std::vector<PersistedFile> files;
};

/// The content of user.json.
struct UserState {
  std::uint32_t schema = kStateSchema;
  std::uint32_t rules_version = kStateRulesVersion;
  std::map<dto::ItemId, dto::Overrides> overrides;
  std::map<dto::ItemId, dto::ProgressRecord> progress;
  rules::group::SplitSets split_sets;
  UserMarks marks;
  friend bool operator==(const UserState&, const UserState&) = default;
};

/// Compact JSON of library.json, written member by member into one buffer (no document of the
/// whole state is built). Fails with `Error::Json` for a path that is not valid UTF-8.
tl::expected<std::string, Error> encode_persisted(const PersistedState& state);
/// Compact JSON of user.json.
tl::expected<std::string, Error> encode_user_state(const UserState& state);

/// Strict reading of a whole library.json text: a record key named twice or a required key
/// missing fails (the message names the key and the position); in the maps of free keys
/// ("failures" here; "overrides", "items", "ratings", "tracks" in user.json) the later value
/// wins. Records may also be arrays of their values.
tl::expected<PersistedState, std::string> decode_persisted(std::string_view text);
tl::expected<UserState, std::string> decode_user_state(std::string_view text);

/// Reads and writes library.json. `load` returns nullopt when there is nothing to restore (no
/// file, too large, or damaged), `Error::State` for a newer schema (the file is left untouched)
/// and `Error::Io` for another read failure. A file too large or damaged is set aside under a
/// ".bad" name; when that fails the store holds the file: `save` does not write over it and
/// fails with `Error::State`, trying to set it aside again each time, until it is gone or set
/// aside. Copies of a store share the hold, so load and save with copies of one store.
/// Blocking; one save at a time.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path path) : path_(std::move(path)) {}
  tl::expected<std::optional<PersistedState>, Error> load(const FileSystemView& view) const;
  /// Creates the parent folders and replaces the file atomically.
  tl::expected<void, Error> save(const FileSystemView& view, const PersistedState& state) const;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

/// The same for user.json.
class UserStateStore {
 public:
  explicit UserStateStore(std::filesystem::path path) : path_(std::move(path)) {}
  tl::expected<std::optional<UserState>, Error> load(const FileSystemView& view) const;
  tl::expected<void, Error> save(const FileSystemView& view, const UserState& state) const;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace keel::core::library
