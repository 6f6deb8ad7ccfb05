/*
 * Lets a path through only when it resolves to a file strictly below a library folder or the cache
 * folder. resolve canonicalizes those folders once and keeps them in the policy; authorize
 * canonicalizes the requested path and compares it with them component by component. Both sides
 * must be canonical, or the comparison would miss links and "..".
 */
#include "keel/core/safe_path/path_policy.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/log.hpp"

namespace keel::core {

Result<PathPolicy> PathPolicy::resolve(const FileSystemView& view,
                                       const std::vector<std::filesystem::path>& library_folders,
                                       const std::filesystem::path& cache_folder) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(library_folders.size());
  for (const auto& folder : library_folders) {
    auto canonical = view.canonicalize(folder);
    if (canonical) {
      roots.push_back(std::move(*canonical));
    } else {
      KEEL_WARN("library folder is not reachable; nothing below it is served root={} err={}",
                   folder.string(), canonical.error().text());
    }
  }
  // A cache folder that cannot be made or resolved means no policy at all, whereas an unreachable
  // library folder is merely left out.
  if (auto made = view.create_dir_all(cache_folder); !made) {
    return tl::make_unexpected(Error::io(made.error()));
  }
  auto cache = view.canonicalize(cache_folder);
  if (!cache) return tl::make_unexpected(Error::io(cache.error()));
  return PathPolicy(std::move(roots), std::move(*cache));
}

Result<AuthorizedPath> PathPolicy::authorize(const FileSystemView& view,
                                             const std::filesystem::path& path) const {
  // One error for every cause, so the caller cannot tell a missing file from a forbidden one.
  const auto refuse = [] { return tl::make_unexpected(Error::path_not_allowed()); };
  auto canonical = view.canonicalize(path);
  if (!canonical) return refuse();
  auto meta = view.metadata(*canonical);
  if (!meta || meta->kind != FsKind::File) return refuse();
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (strictly_below(*canonical, roots_[i])) {
      return AuthorizedPath{std::move(*canonical), PathRoot::library(i)};
    }
  }
  if (strictly_below(*canonical, cache_)) {
    return AuthorizedPath{std::move(*canonical), PathRoot::cache()};
  }
  return refuse();
}

// Whole components are compared, so /media/films2 is not below /media/films. The folder itself
// does not count: a non-empty component must remain after it.
bool PathPolicy::strictly_below(const std::filesystem::path& path,
                                const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as an empty last component; it names the same folder.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

}  // namespace keel::core
