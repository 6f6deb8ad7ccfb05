#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/file_key.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/shared_text.hpp"
#include "keel/core/watch/config.hpp"
#include "keel/core/watch/scan.hpp"

// The folder watch's bookkeeping: which roots are known, what was told to the library model,
// and the status of each root for the window. No file access and no threads of its own.
namespace keel::core::watch {

/// What the window's folder list shows for a root.
enum class FolderState {
  Scanning,  ///< no listing result yet ("Scanning...")
  Scanned,   ///< the last listing succeeded
  Failed,    ///< the last listing failed; `message` says why
};

/// One root's status. The library owns the window's folder list; this is the watch's record of
/// it (to be shared with the library runtime).
struct FolderStatus {
  /// When the root was last listed without error (ms since 1970).
  std::optional<std::int64_t> scanned_at_ms;
  /// The root as the settings give it.
  std::filesystem::path folder;
  FolderState state = FolderState::Scanning;
  /// The failure text when `state` is Failed; empty otherwise.
  std::string message;
  /// Reported files at or below the root at its last successful listing.
  std::uint32_t files = 0;

  friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};

/// What was last reported for a file. A large library holds one of these per file, so the
/// path is held here once and nowhere else; lookups by path (a deleted or excluded path) are
/// rare and walk the records. Shares the listing's text block where the path is already in
/// its key form (the usual case).
struct Reported {
  /// `path_key` of the path the file was last reported at.
  SharedText path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

/// What the watch remembers across runs of the pipeline. One for the program's life, shared by
/// every `Core`; every field is guarded by `mu` (the cores take it for each operation).
struct WatchState {
  struct ListedRoot {
    std::filesystem::path root;
    std::string folder_key;
  };

  mutable std::mutex mu;
  /// Roots listed successfully at least once (by `path_key`), with their folder key.
  std::unordered_map<std::string, ListedRoot> listed_roots;
  /// Every file last reported by a FileSeen.
  std::unordered_map<FileKey, Reported, library::FileKeyHash> reported;
  /// The last status of each root (by `path_key`).
  std::unordered_map<std::string, FolderStatus> statuses;
  /// Roots seen as mount points (by `path_key`): if one later sits on its parent's device, its
  /// drive is not mounted.
  std::unordered_set<std::string> mount_points;
};

/// Gathers change-hint paths until they are due: `quiet` after the last hint of a path, and
/// `ceiling` after its first at the latest. Times are monotonic milliseconds.
class HintDebounce {
 public:
  /// Paths held at most; beyond it `note` refuses and the caller lists everything instead.
  static constexpr std::size_t kMaxPending = 100'000;

  HintDebounce(std::chrono::nanoseconds quiet, std::chrono::nanoseconds ceiling);

  /// Notes a hint for the path; false (nothing noted) when the debounce is full.
  bool note(const std::filesystem::path& path, std::int64_t now_ms);
  /// Milliseconds until the next path is due (0 when one already is); none when nothing waits.
  std::optional<std::int64_t> next_due(std::int64_t now_ms) const;
  /// Removes and returns the due paths, sorted component by component; at most `limit`.
  std::vector<std::filesystem::path> take_due(std::int64_t now_ms, std::size_t limit = kMaxPending);
  /// Drops every pending path.
  void clear() noexcept { pending_.clear(); }
  std::size_t size() const noexcept { return pending_.size(); }
  std::int64_t quiet_ms() const noexcept { return quiet_ms_; }
  std::int64_t ceiling_ms() const noexcept { return ceiling_ms_; }

 private:
  struct Pending {
    std::filesystem::path path;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  std::int64_t due_of(const Pending& p) const noexcept;

  std::unordered_map<std::string, Pending> pending_;
  std::int64_t quiet_ms_;
  std::int64_t ceiling_ms_;
};

/// Observations for the library and statuses for the window, from one core operation.
struct CoreOutput {
  std::vector<library::Observation> observations;
  /// One per configured root, in settings order (empty from `absorb_resolved`).
  std::vector<FolderStatus> statuses;
};

/// One run of the pipeline's bookkeeping over the shared `WatchState`. Used by one task; each
/// operation locks the state for its whole run and does no file access.
class Core {
 public:
  Core(WatchConfig config, std::shared_ptr<WatchState> state);

  /// Reconciles the state with the configured roots: forgets the files of roots that left the
  /// settings (except those still below a kept root) and returns the status list.
  CoreOutput adopt_config();
  /// Which roots a listing covers and whether it reports every file.
  ListingPlan plan_listing(bool report_all) const;
  /// Turns a listing made for `plan` into observations and statuses.
  CoreOutput absorb_listing(ListingResult result, const ListingPlan& plan, std::int64_t now_ms);
  /// Turns resolved change paths into observations.
  std::vector<library::Observation> absorb_resolved(std::vector<Resolved> resolved);

  /// Canonical paths of the roots (absent where a root does not resolve). Blocking.
  static std::vector<RootState> resolve_roots_blocking(
      const FileSystemView& fs, const std::vector<std::filesystem::path>& roots);
  /// A FileGone for each tracked key outside every root key. Pure.
  static std::vector<library::Observation> ghosts(const std::vector<FileKey>& tracked,
                                                  const std::vector<std::string>& root_keys);

  const WatchConfig config;
  /// Roots of the last plan whose folder key could not be learned.
  std::vector<std::filesystem::path> unresolved;
  /// Roots that listed again after failing, not yet announced; the pipeline empties it.
  std::vector<std::filesystem::path> reachable_again;
  std::vector<RootState> roots;
  HintDebounce debounce;
  bool rescan_due = false;

 private:
  const std::shared_ptr<WatchState> state_;
};

}  // namespace keel::core::watch
