#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keel/core/compact_optional.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/part_ref_index.hpp"
#include "keel/core/library/progress.hpp"
#include "keel/core/library/remap.hpp"
#include "keel/core/library/tracked_file.hpp"
#include "keel/core/rare_map.hpp"
#include "keel/core/rules/grouping.hpp"
#include "keel/core/rules/split_sets.hpp"

namespace keel::core::library {

/// The library model: every tracked file with what the jobs learned, the user's per-title
/// state and the current snapshot. The one implementation of `Library`; not thread-safe (the
/// hub calls it under its library lock).
///
/// A rebuild regroups only the folders whose files changed and rebuilds only the titles that
/// something touched; the titles of every other folder, their records and index entries are
/// shared with the previous snapshot. Its only I/O is one listing per folder of a rebuilt
/// part, for sidecar subtitles.
class LibraryModel final : public Library {
 public:
  /// An empty model whose snapshot has `revision`.
  explicit LibraryModel(LibraryConfig config, std::uint64_t revision = 1, std::int64_t now_ms = 0);
  // Its indexes point into its own file map.
  LibraryModel(const LibraryModel&) = delete;
  LibraryModel& operator=(const LibraryModel&) = delete;

  /// An empty model whose snapshot has `revision` and time 0.
  static std::unique_ptr<LibraryModel> with_revision(LibraryConfig config, std::uint64_t revision);
  /// Builds the model from the two state files (empty records for files that do not exist).
  /// Revisions keep rising across restarts; what another naming-rules version produced is
  /// dropped. Fails with `Error::State` for a newer schema. The first `finish` afterwards
  /// rebuilds every title again and hands out its jobs. The files' records are taken over:
  /// passed as an rvalue, their texts are not copied.
  static Result<std::unique_ptr<LibraryModel>> restore(LibraryConfig config, PersistedState files,
                                                       const UserState& user, std::int64_t now_ms,
                                                       std::uint64_t monotonic_ms);
  PersistedState persisted() const override;
  UserState user_state() const override;

  void set_now(std::int64_t now_ms, std::uint64_t monotonic_ms) override;
  void handle(Observation observation, std::int64_t now_ms, std::uint64_t monotonic_ms) override;
  Result<Applied> finish(std::int64_t now_ms) override;
  std::vector<std::string> folders_to_list() const override;
  void take_listings(FolderListings listings) override { listings_ = std::move(listings); }
  std::shared_ptr<const LibrarySnapshot> snapshot() const override { return snapshot_; }
  Generations generations() const override { return {files_generation_, user_generation_}; }

  /// Every tracked key, sorted by (dir, name) byte-wise.
  std::vector<FileKey> tracked_files() const override;
  std::vector<SettleCandidate> settle_candidates(std::int64_t now_ms,
                                                 std::uint64_t monotonic_ms) const override;
  std::optional<std::vector<ItemFile>> item_files(const dto::ItemId& item) const override;
  const ProgressStore& progress() const override { return progress_; }
  UserMarks marks() const override { return {favorites_, ratings_, tracks_}; }

  const TrackedFile* file(const FileKey& key) const;
  const TrackedFile* file(FileKeyView key) const;
  const LibraryConfig& config() const override { return config_; }
  const std::map<dto::ItemId, dto::Overrides>& overrides() const noexcept { return overrides_; }
  const rules::group::SplitSets& split_sets() const noexcept { return split_sets_; }
  const std::set<std::string>& favorites() const noexcept { return favorites_; }
  const std::map<std::string, double>& ratings() const noexcept { return ratings_; }
  const std::map<std::string, TrackChoice>& tracks() const noexcept { return tracks_; }

 private:
  // Wide enough that a sum of 64-bit sizes never overflows.
  __extension__ typedef unsigned __int128 WideSum;

  // A part of a title as the grouping made it. It names its file by the key in `files_`
  // (null once the file is gone, until the regroup), not by copies of the folder and name.
  struct GroupPart {
    dto::PartId id;
    std::uint32_t index = 0;  // beside the id, in its padding
    const FileKey* key = nullptr;
    // Durations are finite: none is a NaN, and a title's single part then fits a smaller block.
    CompactOptional<double> duration_sec;
    std::optional<std::uint32_t> number;
    std::uint64_t size = 0;
    std::int64_t added_ms = 0;
    friend bool operator==(const GroupPart&, const GroupPart&) = default;
  };
  // A title as the grouping made it: what the rebuild needs of a `GroupedItem`, kept once (its
  // id is its key in `item_groups_`).
  struct TitleGroup {
    SharedText title;
    // The key in `folders_`, which outlives the folder's groups.
    const std::string* folder_key = nullptr;
    std::vector<GroupPart> parts;
    RareList<std::uint32_t> missing_parts;
    std::int64_t added_ms = 0;
    // The duration's presence beside the other flag, not in an optional's own padded word: one
    // of these a title, and the node then fits a smaller allocation.
    double duration = 0;
    bool has_duration = false;
    bool short_clip = false;

    std::optional<double> duration_sec() const {
      return has_duration ? std::optional<double>(duration) : std::nullopt;
    }
    friend bool operator==(const TitleGroup&, const TitleGroup&) = default;
  };
  struct FolderRecord {
    // The folder's files (nodes of `files_`), in no order: the grouping sorts them. Each knows
    // its place (`folder_slot`), so that adding and removing one costs the same in any folder,
    // and a file costs one pointer here rather than a tree node.
    std::vector<TrackedFile*> files;
    // The titles this folder's grouping made (their entries in `item_groups_`).
    std::vector<dto::ItemId> groups;
    // Nearly every folder has no split titles: these then cost a pointer each, not a map.
    RareMap<dto::ItemId, std::vector<std::string>> split_origins;
    // The place of every title made by a split: the added time of the title it came from, so
    // that its pieces stand where it stood (their own added times stay theirs).
    RareMap<dto::ItemId, std::int64_t> split_sort_ms;
  };
  struct ItemContext;
  struct Rebuilt;

  // Observations.
  void on_seen(FileSeen& seen);
  void on_settle(SettleChecked& check);
  void on_plan(PlanReady& ready);
  void on_job(JobFinished& job);
  void on_overrides(SetOverrides& set);
  void on_progress(SetProgress& set);
  void on_retry();
  void on_evicted(const CacheEvicted& evicted);
  void on_config(ConfigChanged& changed);

  // `folder_key`: `rules::unicode::key` of the file's folder.
  void insert_file(TrackedFile file, const std::string& folder_key);
  void remove_file(const FileKey& key);
  void file_changed(TrackedFile& file, std::uint64_t size, std::int64_t mtime_ms,
                    const FileSeen* listing);
  bool update_added(TrackedFile& file) const;
  void touch(const TrackedFile& file);
  TrackedFile* find_file(const FileKey& key);
  // The file of a grouped part, or nullptr.
  const FileKey* part_file(const dto::PartId& part) const;
  std::vector<ProgressPart> progress_parts(const dto::ItemRecord& item) const;
  // Every file in key order; sorted when asked rather than kept in a second index.
  std::vector<const TrackedFile*> sorted_files() const;

  // The rebuild (rebuild.cpp).
  // Restoring: the snapshot keeps the current revision and no job is handed out.
  std::vector<JobRequest> rebuild(std::int64_t now_ms, bool restoring = false);
  void regroup(const std::string& folder_key, std::vector<dto::ItemId>& visit);
  // Whether `group` is what the grouping made as `g`, whose parts name the files `keys`.
  static bool same_group(const TitleGroup& group, const rules::group::GroupedItem& g,
                         const std::vector<const FileKey*>& keys);
  void apply_remap(std::vector<TitleParts> before);
  std::optional<ItemContext> item_context(const dto::ItemId& id, const TitleGroup& group) const;
  void refresh_budget(TrackedFile& file);
  std::uint64_t budget_used() const noexcept;

  LibraryConfig config_;
  std::vector<JobCancel> cancellations_;
  std::optional<std::vector<TitleParts>> remap_;
  // Found by their own `key`, kept once (a map would hold a second copy of it a file). A node
  // never moves, so `&file.key` names a file in every index until it is removed.
  struct FileHash : FileKeyHash {
    using FileKeyHash::operator();
    std::size_t operator()(const TrackedFile& f) const noexcept { return (*this)(f.key); }
  };
  struct FileEqual {
    using is_transparent = void;
    static FileKeyView view(const TrackedFile& f) noexcept { return FileKeyEqual::view(f.key); }
    static FileKeyView view(const FileKey& k) noexcept { return FileKeyEqual::view(k); }
    static FileKeyView view(FileKeyView k) noexcept { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return FileKeyEqual{}(view(a), view(b));
    }
  };
  std::unordered_set<TrackedFile, FileHash, FileEqual> files_;
  // A file of the set to change: anything but its key, which places it.
  static TrackedFile& edit(const TrackedFile& f) noexcept { return const_cast<TrackedFile&>(f); }
  std::unordered_map<std::string, FolderRecord> folders_;
  std::shared_ptr<const LibrarySnapshot> snapshot_;
  std::unordered_map<dto::ItemId, TitleGroup> item_groups_;
  // Every grouped part, with its title: the parts of `item_groups_`, each indexed once its
  // title is in place there, and forgotten before it goes. Its file is the part's `key`.
  using TitleEntry = std::pair<const dto::ItemId, TitleGroup>;
  PartRefIndex<GroupPart, TitleEntry> part_refs_;
  std::set<FileKey> settling_;
  std::set<std::string> dirty_folders_;
  std::map<dto::ItemId, dto::Overrides> overrides_;
  ProgressStore progress_;
  rules::group::SplitSets split_sets_;
  std::set<std::string> favorites_;
  std::map<std::string, double> ratings_;
  std::map<std::string, TrackChoice> tracks_;
  std::uint64_t files_generation_ = 0;
  std::uint64_t user_generation_ = 0;
  std::int64_t now_ms_ = 0;
  std::uint64_t monotonic_ms_ = 0;
  bool files_changed_ = false;
  bool retry_requested_ = false;

  // Folder listings handed in for the next rebuild.
  FolderListings listings_;
  // What the next rebuild must look at beyond the dirty folders. A list, repeats allowed (its
  // readers look each key up and skip the gone): a set's node per file of a first listing or a
  // restore was freed at the rebuild between the records kept, and left a hole each.
  std::vector<FileKey> touched_files_;
  std::set<dto::ItemId> touched_items_;
  bool rebuild_all_ = false;
  // Titles a sound conversion was refused for by the budget: looked at on every rebuild.
  std::set<dto::ItemId> budget_waiting_;
  // The sum of the files' `budget_bytes` (wide: never overflows).
  WideSum budget_sum_ = 0;
};

}  // namespace keel::core::library
