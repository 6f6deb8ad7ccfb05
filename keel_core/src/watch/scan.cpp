/*
 * Turns folders on disk into listings, and single changed paths into verdicts, with blocking calls
 * through FileSystemView. scan_roots walks its roots with one Scan, which gathers entries,
 * failures by root and, for a root read without failure, a scope with the full set of its file
 * keys. list_blocking does this for new and then for known roots; resolve_blocking judges hinted
 * paths and reuses the same walk for a changed folder. A file is identified by the key of its
 * canonical folder plus its name, while its path keeps the spelling under the configured root.
 */
#include "keel/core/watch/scan.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "keel/core/disc/folder.hpp"
#include "keel/core/rules/candidates.hpp"
#include "keel/core/rules/ids.hpp"
#include "keel/core/text.hpp"

namespace keel::core::watch {
namespace {

namespace fs = std::filesystem;
namespace candidates = rules::candidates;

// `folder / name` as text, without making a path (and its list of components) to get it.
SharedText joined(const fs::path& folder, std::string_view name) {
  std::string text = folder.native();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(name);
  return SharedText(text);
}

// Paths are raw bytes on disk, but a key is made from valid UTF-8 only. A folder whose path is not
// valid has no key, and its files cannot be identified.
std::optional<std::string> folder_key_of(const fs::path& canonical) {
  const std::string& text = canonical.native();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return rules::ids::canonical_folder(text);
}

// The remainder of `path` below `root` when `root` is a leading part of it, component by
// component ("" for the root itself).
std::optional<std::string> rest_below(const fs::path& root, const fs::path& path) {
  const std::string r = path_key(root);
  const std::string p = path_key(path);
  if (r.empty()) return std::nullopt;
  if (p == r) return std::string();
  if (r == "/") return p.starts_with('/') ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::nullopt;
}

using FolderRead = tl::expected<std::vector<FsEntry>, std::string>;

// One call of `scan_roots`: what all its roots share.
class Scan {
 public:
  // `share_reads`: several roots may reach the same folder, so each read is kept for them.
  Scan(const FileSystemView& fs, ListingOrigin origin, const ScanControls& controls,
       bool share_reads)
      : fs_(fs), origin_(origin), controls_(controls), share_reads_(share_reads) {}

  // Walks depth-first with an explicit stack, so a deep tree does not use up the call stack. A
  // pending folder carries two paths: folder, spelled under the configured root, is used for
  // reading and for the entries' paths, and canonical gives the keys.
  void root(const fs::path& root) {
    auto resolved = resolve_root(fs_, root);
    if (!resolved) {
      out_.failures.push_back({root, std::move(resolved.error())});
      return;
    }
    if (auto mount = mount_failure(root, resolved->canonical)) {
      out_.failures.push_back({root, std::move(*mount)});
      return;
    }

    struct Pending {
      fs::path folder;
      fs::path canonical;
      std::size_t depth;
    };
    std::vector<Pending> stack{{root, resolved->canonical, 0}};
    std::vector<FileKey> keys;
    std::optional<std::string> failure;
    bool listed = false;
    std::size_t folders = 0;
    // The first failure is the one reported. An unreadable subfolder does not end the walk: the
    // other folders still yield their entries.
    auto fail = [&](std::string text) {
      if (!failure) failure = std::move(text);
    };

    while (!stack.empty()) {
      if (controls_.stop && controls_.stop()) {
        out_.stopped = true;
        return;
      }
      Pending here = std::move(stack.back());
      stack.pop_back();
      const bool is_root = here.depth == 0;
      if (++folders > controls_.limits.max_folders) {
        fail(std::string(kFolderTooLarge));
        break;
      }

      const FolderRead& read = read_folder(here.folder, here.canonical);
      if (!read) {
        fail(is_root ? read.error() : std::string(kSubfolderUnreadable) + read.error());
        continue;
      }
      const std::vector<FsEntry>& entries = *read;
      if (is_root) {
        listed = true;
        // An unplugged drive often leaves its empty mount folder behind: listing it as a folder
        // whose files were all deleted would drop every title of the drive.
        if (entries.empty()) fail(std::string(kFolderEmpty));
      }
      const auto folder_key = folder_key_of(here.canonical);
      // A folder without a usable key is skipped together with everything below it, and this does
      // not count as a failure.
      if (!folder_key) continue;

      if (disc::is_disc_folder(fs_, here.folder, entries)) {
        disc_entry(root, here.folder, here.canonical, is_root, *folder_key, keys, fail);
      }

      const auto siblings = candidates::SiblingSet::from(
          entries, [](const FsEntry& e) -> const std::string& { return e.name; });
      // One copy of the folder's text for the keys of all its files.
      const SharedText dir(*folder_key);
      for (const FsEntry& e : entries) {
        if (e.kind == FsKind::Dir) {
          if (candidates::is_ignored_dir(e.name)) continue;
          if (here.depth + 1 > controls_.limits.max_depth) {
            fail(std::string(kFolderTooLarge));
            continue;
          }
          stack.push_back({here.folder / e.name, here.canonical / e.name, here.depth + 1});
        } else if (e.kind == FsKind::File) {
          if (!text::is_valid_utf8(e.name) || !candidates::is_candidate(e, siblings)) continue;
          FileKey key{dir, e.name};
          // Overlapping roots reach the same file twice. It gets one entry, from the root that
          // found it first, but its key is noted for both roots, since the scope of a root must
          // hold all of its files.
          if (listed_keys_.insert(key).second) {
            if (out_.entries.size() >= controls_.limits.max_entries) {
              // The check above has just inserted this key. Left in place, it would mark the file
              // as listed although it has no entry.
              listed_keys_.erase(key);
              fail(std::string(kFolderTooLarge));
              continue;
            }
            out_.entries.push_back({e.birth_ms, key, joined(here.folder, e.name), e.size,
                                    e.mtime_ms.value_or(0), e.hidden, origin_});
          }
          keys.push_back(std::move(key));
        }
        // Links are never followed; FIFOs, sockets and devices are not media.
      }
    }

    if (listed) out_.listed.push_back(root);
    // A scope claims to be complete, so a root with a failure gets none: a key absent from it
    // could belong to a file in an unread folder and not to a deleted one.
    if (failure) {
      out_.failures.push_back({root, std::move(*failure)});
    } else {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      out_.scopes.push_back({resolved->folder_key, std::move(keys)});
    }
  }

  Listing finish() && {
    std::sort(out_.entries.begin(), out_.entries.end(),
              [](const ListingEntry& a, const ListingEntry& b) { return a.key < b.key; });
    return std::move(out_);
  }

  bool stopped() const noexcept { return out_.stopped; }

 private:
  // Without sharing, the result lives in scratch_ and is overwritten by the next call, so finish
  // with one folder before reading another. Shared reads are keyed by canonical path, so a folder
  // reached through two roots is read once; an unordered_map does not move its elements when it
  // grows, which keeps earlier references valid.
  const FolderRead& read_folder(const fs::path& folder, const fs::path& canonical) {
    auto read = [&](FolderRead& into) {
      auto entries = fs_.read_dir(folder);
      if (entries) {
        into = std::move(*entries);
      } else {
        into = tl::unexpected(folder_error_text(entries.error()));
      }
    };
    if (!share_reads_) {
      read(scratch_);
      return scratch_;
    }
    auto [it, fresh] = cache_.try_emplace(canonical.native(), FolderRead{});
    if (fresh) read(it->second);
    return it->second;
  }

  template <class Fail>
  void disc_entry(const fs::path& root, const fs::path& folder, const fs::path& canonical,
                  bool is_root, const std::string& folder_key, std::vector<FileKey>& keys,
                  Fail& fail) {
    // A disc folder is listed as if it were one file inside its parent, so the folder part of its
    // key is the parent's key. A root that is itself a disc uses its own key, as its parent lies
    // outside the root.
    std::optional<std::string> dir;
    if (is_root) {
      dir = folder_key;
    } else if (canonical.has_parent_path()) {
      dir = folder_key_of(canonical.parent_path());
    }
    const bool top = is_root || same_path(folder.parent_path(), root);
    auto name = disc::listed_name(fs_, folder, top);
    if (!dir || !name) return;
    auto stat = disc::stat(fs_, folder);
    if (!stat) {
      fail(std::string(kSubfolderUnreadable) + folder_error_text(stat.error()));
      return;
    }
    FileKey key{std::move(*dir), std::move(*name)};
    if (listed_keys_.insert(key).second) {
      out_.entries.push_back(
          {stat->birth_ms, key, folder, stat->size, stat->mtime_ms, false, origin_});
    }
    keys.push_back(std::move(key));
  }

  // Compares the device of the root with that of its parent folder. Different numbers mean that
  // something is mounted there, and the root is noted as a mount point. Equal numbers are a
  // failure only for a root expected to be mounted, whose bare mount folder would otherwise be
  // listed as if it were the drive. When either number cannot be had, the test decides nothing.
  std::optional<std::string> mount_failure(const fs::path& root, const fs::path& canonical) {
    if (!controls_.devices || !canonical.has_parent_path() || canonical == canonical.root_path()) {
      return std::nullopt;
    }
    const auto own = controls_.devices->device_of(canonical);
    const auto parent = controls_.devices->device_of(canonical.parent_path());
    if (!own || !parent) return std::nullopt;
    if (*own != *parent) {
      out_.mount_points.push_back(root);
      return std::nullopt;
    }
    const bool expected =
        std::any_of(controls_.expect_mounted.begin(), controls_.expect_mounted.end(),
                    [&](const fs::path& p) { return same_path(p, root); });
    if (expected) return std::string(kFolderNotMounted);
    return std::nullopt;
  }

  const FileSystemView& fs_;
  const ListingOrigin origin_;
  const ScanControls& controls_;
  Listing out_;
  std::unordered_set<FileKey, library::FileKeyHash> listed_keys_;
  const bool share_reads_;
  std::unordered_map<std::string, FolderRead> cache_;
  FolderRead scratch_;
};

// Only the parts of the controls that bound and stop a scan.
ScanControls bounds_of(const ScanControls& controls) {
  ScanControls out;
  out.stop = controls.stop;
  out.limits = controls.limits;
  return out;
}

}  // namespace

library::FileSeen ListingEntry::to_file_seen() const {
  return {birth_ms, key, path, size, mtime_ms, hidden, static_cast<std::uint8_t>(origin)};
}

namespace {

// Runs of slashes shrink to one and a trailing slash goes, except for / itself: //a//b/ becomes
// /a/b. Letter case, dot components and links are left alone, so only the spelling is compared.
std::string key_of_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string path_key(const std::filesystem::path& path) { return key_of_text(path.native()); }

std::string path_key(const SharedText& path) { return key_of_text(path.view()); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || path_key(a) == path_key(b);
}

// The folder /a/b covers /a/b and /a/b/c but not /a/bc, where the character after the prefix is no
// slash. A folder key that ends in a slash, such as /, already has the boundary inside the prefix.
bool key_at_or_below(std::string_view dir, std::string_view folder_key) noexcept {
  if (!dir.starts_with(folder_key)) return false;
  if (dir.size() == folder_key.size()) return true;
  return dir[folder_key.size()] == '/' || (!folder_key.empty() && folder_key.back() == '/');
}

std::optional<std::uint64_t> OsDeviceProbe::device_of(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

std::string folder_error_text(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::NotFound:
      return std::string(kFolderNotFound);
    case IoErrorKind::PermissionDenied:
      return std::string(kFolderDenied);
    default:
      return error.text();
  }
}

tl::expected<ResolvedRoot, std::string> resolve_root(const FileSystemView& fs,
                                                     const std::filesystem::path& root) {
  auto canonical = fs.canonicalize(root);
  if (!canonical) return tl::unexpected(folder_error_text(canonical.error()));
  auto key = folder_key_of(*canonical);
  if (!key) return tl::unexpected(std::string(kFolderPathUnusable));
  return ResolvedRoot{std::move(*canonical), std::move(*key)};
}

Listing scan_roots(const FileSystemView& fs, const std::vector<std::filesystem::path>& roots,
                   ListingOrigin origin, const ScanControls& controls) {
  // Reads are kept only for several roots. Links are not followed, so a single root does not reach
  // a folder twice, and a cache would just hold its whole tree in memory.
  Scan scan(fs, origin, controls, roots.size() > 1);
  for (const auto& root : roots) {
    scan.root(root);
    if (scan.stopped()) break;
  }
  return std::move(scan).finish();
}

ListingResult list_blocking(const FileSystemView& fs, const ListingPlan& plan,
                            const ScanControls& controls) {
  ScanControls with_mounts = controls;
  with_mounts.expect_mounted = plan.expect_mounted;
  ListingResult out;
  out.new_listing = scan_roots(fs, plan.new_roots, ListingOrigin::FirstListing, with_mounts);
  if (out.new_listing.stopped) return out;
  out.known_listing = scan_roots(fs, plan.known_roots, ListingOrigin::Relisting, with_mounts);
  for (const auto* list : {&plan.new_roots, &plan.known_roots}) {
    for (const auto& root : *list) {
      if (auto r = resolve_root(fs, root)) out.folder_keys.emplace(path_key(root), r->folder_key);
    }
  }
  return out;
}

std::vector<Resolved> resolve_blocking(const FileSystemView& fs,
                                       const std::vector<RootState>& roots,
                                       const std::vector<std::filesystem::path>& paths,
                                       const ScanControls& controls) {
  const ScanControls bounds = bounds_of(controls);
  std::vector<Resolved> out;
  for (const auto& path : paths) {
    if (bounds.stop && bounds.stop()) break;
    std::optional<std::filesystem::path> working;
    for (const RootState& root : roots) {
      auto rest = rest_below(root.path, path);
      // A hint may name the file by its resolved path. With a root /films that links to /mnt/disk,
      // a hint for /mnt/disk/a.mkv becomes /films/a.mkv, the spelling that listings use. The first
      // root that matches wins.
      if (!rest && root.canonical) rest = rest_below(*root.canonical, path);
      if (rest) {
        working = rest->empty() ? root.path : root.path / *rest;
        break;
      }
    }
    if (!working || disc::is_inside_disc(*working)) continue;
    // A root itself is the listings' business: a vanished root (an unmounted drive's folder
    // removed with it) fails there and keeps its files, and a root configured through a link
    // must not read as an excluded link with everything below it gone.
    const bool is_root = std::any_of(roots.begin(), roots.end(), [&](const RootState& r) {
      return same_path(r.path, *working);
    });
    if (is_root) continue;

    auto meta = fs.metadata(*working);
    if (!meta) {
      // Only a clear not found, with the parent folder still there, means that the path is gone.
      // After another error, or when the parent vanished too, no result is given for it.
      if (meta.error().kind() != IoErrorKind::NotFound) continue;
      if (!working->has_parent_path() || working->parent_path() == *working) continue;
      if (fs.metadata(working->parent_path())) out.push_back(ResolvedMissing{*working});
      continue;
    }
    switch (meta->kind) {
      case FsKind::Symlink:
      case FsKind::Other:
        out.push_back(ResolvedExcluded{*working});
        break;
      case FsKind::File: {
        const std::filesystem::path name = working->filename();
        const std::filesystem::path parent = working->parent_path();
        if (!working->has_parent_path() || name.empty() || name == "." || name == ".." ||
            !text::is_valid_utf8(name.native())) {
          out.push_back(ResolvedExcluded{*working});
          break;
        }
        candidates::SiblingSet siblings;
        if (auto listing = fs.read_dir(parent)) {
          for (const FsEntry& e : *listing) siblings.add_name(e.name);
        }
        if (!candidates::is_candidate(name.native(), meta->size, siblings, meta->hidden)) {
          out.push_back(ResolvedExcluded{*working});
          break;
        }
        // The key has to equal the one a listing would give this file, so its folder part comes
        // from the canonical parent and not from the working path.
        auto canonical_parent = fs.canonicalize(parent);
        auto key = canonical_parent ? folder_key_of(*canonical_parent) : std::nullopt;
        if (!key) {
          out.push_back(ResolvedExcluded{*working});
          break;
        }
        out.push_back(ResolvedFile{ListingEntry{meta->birth_ms,
                                                {std::move(*key), name.native()},
                                                *working,
                                                meta->size,
                                                meta->mtime_ms,
                                                meta->hidden,
                                                ListingOrigin::Change}});
        break;
      }
      case FsKind::Dir: {
        const std::filesystem::path name = working->filename();
        if (!name.empty() && name != "." && name != ".." &&
            candidates::is_ignored_dir(name.native())) {
          break;
        }
        if (auto listing = fs.read_dir(*working)) {
          // A disc folder gives no result here; the walk in Scan is what reports it, as a single
          // entry.
          if (disc::is_disc_folder(fs, *working, *listing)) break;
        }
        Listing scanned = scan_roots(fs, {*working}, ListingOrigin::Change, bounds);
        if (scanned.stopped) return out;
        out.push_back(ResolvedFolder{std::move(scanned)});
        break;
      }
    }
  }
  return out;
}

}  // namespace keel::core::watch
