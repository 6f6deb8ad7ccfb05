/*
 * Treats a Blu-ray folder as a single item: recognises it, gives it a display name, sums up its
 * metadata and reads its contents. files() makes the one recursive listing that the rest builds
 * on; stat condenses it, and FolderReader answers lookups from it without listing the directories
 * again. Paths in the listing are relative, use "/" and keep the case found on disk, so lookups
 * ignore ASCII case.
 */
#include "keel/core/disc/folder.hpp"

#include <algorithm>
#include <limits>

#include "disc/bytes.hpp"
#include "disc/paths.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/text.hpp"

namespace keel::core::disc {
namespace {

// Bounds the walk in files(), counting the top folders such as BDMV as depth 1.
constexpr int kMaxDepth = 8;

// Names that are not valid UTF-8 never match.
bool is_name(const FsEntry& e, std::string_view want) {
  return core::text::is_valid_utf8(e.name) && detail::iequals(e.name, want);
}

}  // namespace

// The caller passes the folder's own listing, so only the BDMV folder is read here. If that read
// fails, the answer is false and not an error.
bool is_disc_folder(const FileSystemView& view, const std::filesystem::path& folder,
                    const std::vector<FsEntry>& listing) {
  auto bdmv = std::find_if(listing.begin(), listing.end(), [](const FsEntry& e) {
    return e.kind == FsKind::Dir && is_name(e, "bdmv");
  });
  if (bdmv == listing.end()) return false;
  auto inner = view.read_dir(folder / bdmv->name);
  if (!inner) return false;
  return std::any_of(inner->begin(), inner->end(), [](const FsEntry& e) {
    return e.kind == FsKind::File && is_name(e, "index.bdmv");
  });
}

// True for the BDMV folder itself too, since the last component is tested like the others.
bool is_inside_disc(const std::filesystem::path& path) {
  for (const auto& comp : path) {
    const std::string& s = comp.native();
    if (core::text::is_valid_utf8(s) && detail::iequals(s, "bdmv")) return true;
  }
  return false;
}

// Judges the name alone and does not touch the disk; listed_name produces names with this ending.
bool is_folder_name(const std::filesystem::path& path_or_name) {
  auto ext = detail::extension(path_or_name.native());
  return ext && core::text::is_valid_utf8(*ext) && detail::iequals(*ext, "bdmv");
}

bool is_image_path(const std::filesystem::path& path) {
  auto ext = detail::extension(path.native());
  return ext && core::text::is_valid_utf8(*ext) && detail::iequals(*ext, "iso");
}

// Adds the parent's name when the parent holds several discs, as names like DISC1 say little
// alone: Trilogy/DISC1 beside Trilogy/DISC2 becomes "Trilogy - DISC1.bdmv". With alone set, the
// siblings are not scanned. If the parent cannot be read, the plain name is used.
std::optional<std::string> listed_name(const FileSystemView& view,
                                       const std::filesystem::path& folder, bool alone) {
  auto name = detail::last_component(folder.native());
  if (!name || !core::text::is_valid_utf8(*name)) return std::nullopt;
  const std::string own = std::string(*name) + ".bdmv";
  if (alone) return own;
  auto parent = detail::parent(folder.native());
  if (!parent) return own;
  const std::filesystem::path parent_path{std::string(*parent)};
  auto siblings = view.read_dir(parent_path);
  if (!siblings) return own;
  // The count includes the folder itself when the parent lists it, so the prefix needs more than
  // 1. The scan stops at the second disc, because each sibling costs directory reads.
  int discs = 0;
  for (const FsEntry& e : *siblings) {
    if (e.kind != FsKind::Dir) continue;
    const auto sibling = parent_path / e.name;
    auto listing = view.read_dir(sibling);
    if (listing && is_disc_folder(view, sibling, *listing)) ++discs;
    if (discs > 1) break;
  }
  auto parent_name = detail::last_component(*parent);
  if (discs > 1 && parent_name && core::text::is_valid_utf8(*parent_name)) {
    return std::string(*parent_name) + " - " + own;
  }
  return own;
}

// Lists only what lies under BDMV, AACS and CERTIFICATE; other entries at the top are ignored. An
// unreadable directory fails the whole call, so a partial listing is never returned.
tl::expected<std::vector<DiscFile>, IoError> files(const FileSystemView& view,
                                                   const std::filesystem::path& folder) {
  auto top = view.read_dir(folder);
  if (!top) return tl::unexpected(top.error());
  struct Pending {
    std::filesystem::path path;
    std::string rel;
    int depth;
  };
  std::vector<Pending> stack;
  for (const FsEntry& e : *top) {
    if (e.kind == FsKind::Dir &&
        (is_name(e, "bdmv") || is_name(e, "aacs") || is_name(e, "certificate"))) {
      stack.push_back({folder / e.name, e.name, 1});
    }
  }
  std::vector<DiscFile> out;
  // An explicit stack replaces recursion. It visits the last folder pushed first, and the sort at
  // the end makes the order independent of that.
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    auto entries = view.read_dir(cur.path);
    if (!entries) return tl::unexpected(entries.error());
    for (const FsEntry& e : *entries) {
      if (!core::text::is_valid_utf8(e.name)) continue;
      std::string rel = cur.rel + "/" + e.name;
      if (e.kind == FsKind::Dir) {
        // A folder at depth 8 still has its files listed, but its subfolders are skipped.
        if (cur.depth < kMaxDepth)
          stack.push_back({cur.path / e.name, std::move(rel), cur.depth + 1});
      } else if (e.kind == FsKind::File) {
        out.push_back(DiscFile{std::move(rel), e.size, e.mtime_ms.value_or(0), e.birth_ms});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscFile& a, const DiscFile& b) { return a.rel_path < b.rel_path; });
  return out;
}

// Presents the folder as one file: total size, newest modification time and oldest known birth
// time.
tl::expected<FsMetadata, IoError> stat(const FileSystemView& view,
                                       const std::filesystem::path& folder) {
  auto list = files(view, folder);
  if (!list) return tl::unexpected(list.error());
  const bool has_index = std::any_of(list->begin(), list->end(), [](const DiscFile& f) {
    return detail::iequals(f.rel_path, "BDMV/index.bdmv");
  });
  if (!has_index) return tl::unexpected(make_error(DiscErrc::FolderHasNoIndex));
  FsMetadata meta;
  meta.kind = FsKind::File;
  meta.hidden = false;
  // A starting value below any real time. The index check above guarantees at least one file, so
  // it is always replaced.
  meta.mtime_ms = std::numeric_limits<std::int64_t>::min();
  for (const DiscFile& f : *list) {
    // Sizes of a real folder cannot reach 2^64; saturate rather than wrap all the same.
    meta.size = detail::add(meta.size, f.size).value_or(std::numeric_limits<std::uint64_t>::max());
    meta.mtime_ms = std::max(meta.mtime_ms, f.mtime_ms);
    if (f.birth_ms && (!meta.birth_ms || *f.birth_ms < *meta.birth_ms)) meta.birth_ms = f.birth_ms;
  }
  return meta;
}

// The pointer refers into files_ and is valid only as long as that vector is unchanged. If names
// differ only in case, the first in sort order wins.
const DiscFile* FolderReader::find(std::string_view rel_path) const {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const DiscFile& f) { return detail::iequals(f.rel_path, rel_path); });
  return it == files_.end() ? nullptr : &*it;
}

std::filesystem::path FolderReader::full_path(const DiscFile& file) const {
  std::filesystem::path p = root_;
  std::string_view rest = file.rel_path;
  while (!rest.empty()) {
    // Without a slash left, the whole rest is taken. "BDMV/index.bdmv" is cut at 4 and then at 10,
    // the end of the remainder.
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    p /= std::string(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return p;
}

// An absent file is nullopt; a file that is listed but cannot be read is an error.
tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> FolderReader::read(
    std::string_view rel_path) const {
  const DiscFile* f = find(rel_path);
  if (!f) return std::nullopt;
  auto bytes = view_.read_file(full_path(*f), kMaxFolderNavigationFile);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::optional(std::move(*bytes));
}

tl::expected<std::vector<std::string>, IoError> FolderReader::list(
    std::string_view rel_folder) const {
  const std::string prefix = detail::ascii_lowered(rel_folder) + "/";
  std::vector<std::string> names;
  for (const DiscFile& f : files_) {
    // Needs at least one character after the prefix.
    if (f.rel_path.size() <= prefix.size()) continue;
    if (detail::ascii_lowered(std::string_view(f.rel_path).substr(0, prefix.size())) != prefix) {
      continue;
    }
    std::string_view rest = std::string_view(f.rel_path).substr(prefix.size());
    // A further slash means the file sits in a subfolder, so only direct children are returned,
    // with their case kept.
    if (rest.find('/') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

// A clip in a folder is one ordinary file, hence a single extent from offset 0 with the size
// recorded in the listing.
tl::expected<std::optional<std::vector<ClipExtent>>, IoError> FolderReader::clip(
    std::string_view name) const {
  const DiscFile* f = find("BDMV/STREAM/" + std::string(name) + ".m2ts");
  if (!f) return std::nullopt;
  return std::optional(std::vector<ClipExtent>{ClipExtent{full_path(*f), 0, f->size}});
}

}  // namespace keel::core::disc
