#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/job_outcome.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/jobs/error/error.hpp"

namespace keel::jobs::cache {

using core::library::CacheAsset;

/// The byte limit of the server's cache: 16 GiB.
inline constexpr std::uint64_t kDefaultCacheLimit = 17'179'869'184ULL;

/// What a cached file is: its part, its kind, the product's variant and the file version.
struct CacheKey {
  core::dto::PartId part_id;
  /// true: a thumbnail ("thumbs", ".jpg"); false: converted sound ("audio", ".m4a").
  bool thumb = true;
  std::string tag;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;

  /// Part id, "-", size, "-", mtime, "-", the tag with every character other than ASCII
  /// letters, digits, "-", "." and "_" replaced by one "_", "." and the extension.
  std::string file_name() const;
  /// The key of a cache file name of the given kind, or nullopt.
  static std::optional<CacheKey> parse_file_name(bool thumb, std::string_view name);

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

/// A file a job writes: it writes `temp_path`, then hands the reservation back to `commit` or
/// `abandon`.
struct CacheReservation {
  CacheKey key;
  std::filesystem::path temp_path;
  std::filesystem::path final_path;
};

struct CacheEntry {
  std::string part_id;
  std::uint64_t bytes = 0;
  std::int64_t last_used_ms = 0;
  bool thumb = true;
};

struct CacheUsage {
  std::uint64_t audio_bytes = 0;
  std::uint64_t thumb_bytes = 0;
  std::uint64_t limit = 0;
  std::uint64_t total_bytes = 0;
  std::size_t files = 0;
};

enum class CacheKind : std::uint8_t { Audio, Thumbs, Both };

/// One entry offered to `plan_eviction`.
struct EvictionCandidate {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::int64_t last_used_ms = 0;
  bool thumb = true;
};

/// The paths to delete so the total is no longer above `limit`: sound first, then thumbnails,
/// each oldest first (ties by path); paths in `keep` are never taken. Pure.
std::vector<std::filesystem::path> plan_eviction(const std::vector<EvictionCandidate>& entries,
                                                 const std::set<std::filesystem::path>& keep,
                                                 std::uint64_t limit);

/// The thumbnail and sound cache below one folder, with an in-memory index of its files.
/// Thread-safe; the lock is held only for index work, never for file operations.
class CacheManager {
 public:
  using OnEvict = std::function<void(const std::filesystem::path&)>;

  CacheManager(std::filesystem::path dir, std::uint64_t limit,
               std::shared_ptr<const core::FileSystemView> fs,
               std::shared_ptr<const core::Clock> clock);
  static std::shared_ptr<CacheManager> create(std::filesystem::path dir, std::uint64_t limit,
                                              std::shared_ptr<const core::FileSystemView> fs,
                                              std::shared_ptr<const core::Clock> clock) {
    return std::make_shared<CacheManager>(std::move(dir), limit, std::move(fs), std::move(clock));
  }

  std::filesystem::path dir() const;
  std::uint64_t limit() const noexcept { return limit_; }

  /// Creates the kind's folder when missing (`Io` when it cannot) and names a fresh temporary
  /// file beside the final one.
  error::Result<CacheReservation> reserve(const CacheKey& key);
  /// Moves the temporary file into place, stamps the asset with a commit number that no
  /// earlier commit had (for ETags of files remade under the same name), indexes it, drops
  /// superseded files of the same part and kind (silently) and evicts down to the limit (telling
  /// the callback).
  error::Result<CacheAsset> commit(const CacheReservation& reservation);
  /// Deletes the temporary file. Never fails.
  void abandon(const CacheReservation& reservation);
  /// Removes an indexed file without telling the callback; an unknown path is left alone.
  void discard(const std::filesystem::path& path);
  /// Removes every indexed file of the kind, telling the callback; the bytes freed.
  std::uint64_t clear(CacheKind which);
  CacheUsage usage() const;
  /// Rebuilds the index from the folders, deleting unfinished files and files of an older
  /// build. Evicts nothing.
  error::Result<void> rescan();
  void set_on_evict(OnEvict callback);

  /// Whether the path is indexed.
  bool contains(const std::filesystem::path& path) const;
  /// Eviction observations for the assets the library names that the index lacks, so the
  /// library makes them again (for instance after the cache folder was emptied outside the
  /// program). Run after `rescan`.
  std::vector<core::library::CacheEvicted> missing_assets(
      const std::vector<std::filesystem::path>& named) const;

 private:
  struct Removed {
    std::filesystem::path path;
    CacheEntry entry;
  };
  std::uint64_t delete_entries(const std::vector<Removed>& removed, bool tell);
  std::uint64_t next_commit();
  void delete_quietly(const std::filesystem::path& path) const;

  const std::shared_ptr<const core::FileSystemView> fs_;
  const std::shared_ptr<const core::Clock> clock_;
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::filesystem::path, CacheEntry> index_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> last_commit_{0};
  mutable std::mutex evict_mutex_;
  std::shared_ptr<const OnEvict> on_evict_;
};

}  // namespace keel::jobs::cache
