#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/library/file_key.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/shared_text.hpp"

// The file-system side of the folder watch: listings of library folders (roots) and the
// resolution of changed paths. Everything here blocks, keeps no state between calls and never
// fails as a whole: failures travel inside the results. Run it on the blocking pool.
namespace keel::core::watch {

using library::FileKey;

/// Why an entry was listed (its number travels in `FileSeen::origin`).
enum class ListingOrigin : std::uint8_t {
  FirstListing = 0,  ///< the first listing of a root the watch did not know yet
  Relisting = 1,     ///< a listing of a root already known
  Change = 2,        ///< found while resolving a change notification
};

/// One listed candidate file (or disc folder).
struct ListingEntry {
  std::optional<std::int64_t> birth_ms;
  FileKey key;
  /// In the form of the root as configured, never the canonical form. Kept as text: a
  /// filesystem::path also builds a heap list of its components, and a listing holds one entry
  /// per file of the library at once.
  SharedText path;
  std::uint64_t size = 0;
  /// 0 when the file system gives no time.
  std::int64_t mtime_ms = 0;
  bool hidden = false;
  ListingOrigin origin = ListingOrigin::Relisting;

  /// The observation that reports this entry.
  library::FileSeen to_file_seen() const;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

/// A root walked without any failure, with every key listed at or below it (sorted).
struct FolderScope {
  std::string folder_key;
  std::vector<FileKey> keys;
};

/// The first failure met while listing a root.
struct RootFailure {
  std::filesystem::path root;
  std::string message;
};

/// The result of `scan_roots`.
struct Listing {
  /// Every candidate once, sorted by key (`dir`, then `name`, bytes).
  std::vector<ListingEntry> entries;
  /// One per root walked without failure, in root order.
  std::vector<FolderScope> scopes;
  /// Roots whose own folder could be read, in root order.
  std::vector<std::filesystem::path> listed;
  /// One per root that failed to resolve or met a failure, in root order.
  std::vector<RootFailure> failures;
  /// Roots that are mount points (another device than their parent folder), in root order.
  std::vector<std::filesystem::path> mount_points;
  /// The scan was stopped before it ended: the listing is incomplete and must not be used.
  bool stopped = false;
};

/// A root with its canonical path once resolved.
struct RootState {
  std::filesystem::path path;
  std::optional<std::filesystem::path> canonical;
  friend bool operator==(const RootState&, const RootState&) = default;
};

/// What one changed path resolved to.
struct ResolvedFile {
  ListingEntry entry;
};
struct ResolvedFolder {
  Listing listing;
};
/// Gone while its parent folder is still there.
struct ResolvedMissing {
  std::filesystem::path path;
};
/// There, but not to be listed.
struct ResolvedExcluded {
  std::filesystem::path path;
};
using Resolved = std::variant<ResolvedFile, ResolvedFolder, ResolvedMissing, ResolvedExcluded>;

/// The device number of a folder, to tell a mounted drive from the empty folder it is mounted
/// on. Not part of `FileSystemView` (yet); tests script it.
class DeviceProbe {
 public:
  virtual ~DeviceProbe() = default;
  /// The device of the path (links followed); none when it cannot be read.
  virtual std::optional<std::uint64_t> device_of(const std::filesystem::path& path) const = 0;
};

/// `stat(2)`'s st_dev.
class OsDeviceProbe final : public DeviceProbe {
 public:
  std::optional<std::uint64_t> device_of(const std::filesystem::path& path) const override;
};

/// Bounds of one scan: a root that goes beyond one fails with a text saying so (and so keeps its
/// files in the library) instead of running without end.
struct ScanLimits {
  std::size_t max_folders = 1'000'000;
  std::size_t max_entries = 10'000'000;
  std::size_t max_depth = 128;
};

/// The optional parts of a scan.
struct ScanControls {
  /// Asked between folders; once true the scan ends with `Listing::stopped` set.
  std::function<bool()> stop;
  /// When set, each resolved root is compared with its parent's device.
  const DeviceProbe* devices = nullptr;
  /// Roots that were mount points at an earlier listing: if one is now on its parent's device,
  /// its drive is not mounted and the root fails.
  std::vector<std::filesystem::path> expect_mounted;
  ScanLimits limits;
};

/// What a listing plan covers (made by `Core::plan_listing`).
struct ListingPlan {
  std::vector<std::filesystem::path> new_roots;
  std::vector<std::filesystem::path> known_roots;
  bool report_all = false;
  /// Roots of the plan known as mount points.
  std::vector<std::filesystem::path> expect_mounted;
};

/// Map key of a path: its text with doubled and trailing slashes taken out, so two paths that
/// are the same (equal bytes or equal components) give the same key.
std::string path_key(const std::filesystem::path& path);
std::string path_key(const SharedText& path);
/// Whether two paths are the same (equal bytes, or equal components).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
/// Whether the file key's `dir` is at or below the folder key.
bool key_at_or_below(std::string_view dir, std::string_view folder_key) noexcept;

/// The result of `list_blocking`.
struct ListingResult {
  Listing new_listing;
  Listing known_listing;
  /// Root path key (`path_key`) to folder key, for each root of either list that resolved.
  std::unordered_map<std::string, std::string> folder_keys;
  /// Whether either listing was stopped.
  bool stopped() const noexcept { return new_listing.stopped || known_listing.stopped; }
};

// Failure texts of the folder watch, shown in the window's folder list.
inline constexpr std::string_view kFolderNotFound =
    "the folder was not found (is the drive or the network share available?)";
inline constexpr std::string_view kFolderDenied = "access to the folder was denied";
inline constexpr std::string_view kFolderPathUnusable =
    "the folder's path is not usable (it must be an absolute path)";
inline constexpr std::string_view kSubfolderUnreadable = "a subfolder could not be read: ";
inline constexpr std::string_view kFolderEmpty =
    "the folder is empty (is the drive or the network share available?)";
inline constexpr std::string_view kFolderNotMounted =
    "the folder's drive is not mounted (is the drive or the network share available?)";
inline constexpr std::string_view kFolderTooLarge =
    "the folder holds more files or subfolders than the library can watch";

/// The text of a folder error for the user.
std::string folder_error_text(const IoError& error);

/// A root's canonical path and folder key.
struct ResolvedRoot {
  std::filesystem::path canonical;
  std::string folder_key;
};
/// Canonicalises the root through the view and computes its folder key; a failure text
/// otherwise.
tl::expected<ResolvedRoot, std::string> resolve_root(const FileSystemView& fs,
                                                     const std::filesystem::path& root);

/// Walks the roots depth first and lists every candidate file and disc folder.
Listing scan_roots(const FileSystemView& fs, const std::vector<std::filesystem::path>& roots,
                   ListingOrigin origin, const ScanControls& controls = {});

/// Both halves of a plan, and the folder key of every root that resolves.
ListingResult list_blocking(const FileSystemView& fs, const ListingPlan& plan,
                            const ScanControls& controls = {});

/// Resolves changed paths against the disk: at most one result per path, in path order.
/// `controls` bounds and stops the scans of changed folders (its mount fields are not used).
std::vector<Resolved> resolve_blocking(const FileSystemView& fs,
                                       const std::vector<RootState>& roots,
                                       const std::vector<std::filesystem::path>& paths,
                                       const ScanControls& controls = {});

}  // namespace keel::core::watch
