#pragma once

#include <cstddef>
#include <filesystem>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core {

/// Where an authorised path lies: below the library folder `roots[index]`, or in the cache.
struct PathRoot {
  enum class Kind { Library, Cache };
  Kind kind = Kind::Cache;
  /// Index into `PathPolicy::roots()`; meaningful only for `Library`.
  std::size_t index = 0;

  static PathRoot library(std::size_t index) { return {Kind::Library, index}; }
  static PathRoot cache() { return {Kind::Cache, 0}; }
  friend bool operator==(const PathRoot&, const PathRoot&) = default;
};

/// A path that passed `PathPolicy::authorize`: its canonical form and where it lies.
struct AuthorizedPath {
  std::filesystem::path path;
  PathRoot root;
};

/// Confines operations on files named from outside (the window, a client) to regular files
/// strictly below the library folders or the cache folder. Folders are resolved to their
/// canonical form once; every asked path is canonicalised (links and ".." resolved) before it
/// is tested, so a link that leads out of a folder is refused. Folder paths are compared
/// component by component and case-sensitively. Immutable once made; share freely.
class PathPolicy {
 public:
  /// Canonicalises the library folders (an unreachable one is logged and left out) and makes
  /// and canonicalises the cache folder; a cache folder that cannot be made or resolved fails
  /// with `Io`.
  static Result<PathPolicy> resolve(const FileSystemView& view,
                                    const std::vector<std::filesystem::path>& library_folders,
                                    const std::filesystem::path& cache_folder);

  /// The canonical path and its root, or `PathNotAllowed` whatever the reason (missing file,
  /// not a regular file, outside every folder). The first library folder that holds the path
  /// wins; the cache comes after the library folders.
  Result<AuthorizedPath> authorize(const FileSystemView& view,
                                   const std::filesystem::path& path) const;

  /// Canonical library folders that could be resolved, in the order given.
  const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }
  /// Canonical cache folder.
  const std::filesystem::path& cache() const noexcept { return cache_; }

  /// True when `path` has more components than `folder` and begins with all of them. Pure;
  /// both are taken as written.
  static bool strictly_below(const std::filesystem::path& path,
                             const std::filesystem::path& folder);

 private:
  PathPolicy(std::vector<std::filesystem::path> roots, std::filesystem::path cache)
      : roots_(std::move(roots)), cache_(std::move(cache)) {}

  std::vector<std::filesystem::path> roots_;
  std::filesystem::path cache_;
};

}  // namespace keel::core
