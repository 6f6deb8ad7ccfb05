/*
 * Keeps file contents in a map keyed by normalized path and works out folders from those keys on
 * each query. Tests seed and inspect it with `put`, `get` and `paths`, while the code under test
 * uses the `FileSystemView` operations on the same map. One mutex guards both containers; it is
 * not recursive, so methods built on `get` or `metadata` leave the locking to them.
 */
#pragma once
// A FileSystemView held in memory: regular files only, folders implied by the paths of the
// files they hold (plus any made by create_dir_all). No links, no times. Thread-safe.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/testing/memory_source.hpp"

namespace keel::core::testing {

class MemoryFileSystemView final : public FileSystemView {
 public:
  void put(const std::filesystem::path& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Normalizing makes "/a/./x" and "/a/x" the same key. No parent folder has to exist, unlike in
    // `write_atomic`: the new key implies it.
    files_[path.lexically_normal()] = std::move(bytes);
  }
  std::optional<std::vector<std::uint8_t>> get(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path.lexically_normal());
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::filesystem::path> paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& [p, _] : files_) out.push_back(p);
    return out;
  }

  tl::expected<std::vector<FsEntry>, IoError> read_dir(
      const std::filesystem::path& dir) const override {
    std::lock_guard lock(mutex_);
    const auto d = dir.lexically_normal();
    if (!is_dir_locked(d)) return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    // Keyed by name, so a folder implied by several files is listed once and the result comes out
    // sorted by name.
    std::map<std::string, FsEntry> entries;
    for (const auto& [p, bytes] : files_) {
      if (p.parent_path() == d) {
        entries[p.filename().string()] =
            FsEntry{0, std::nullopt, p.filename().string(), bytes.size(), false, FsKind::File};
      } else if (is_below(p, d)) {
        // The first path element after those of `d`: for "/a" and the file "/a/b/c.txt", `d` has
        // two elements ("/" and "a"), so the third, "b", is the child folder.
        const auto child = *std::next(p.begin(), std::distance(d.begin(), d.end()));
        entries.try_emplace(child.string(),
                            FsEntry{0, std::nullopt, child.string(), 0, false, FsKind::Dir});
      }
    }
    // Adds folders made by `create_dir_all`, which may hold no file; names already listed keep
    // their entry.
    for (const auto& extra : dirs_) {
      if (extra.parent_path() == d && extra != d)
        entries.try_emplace(
            extra.filename().string(),
            FsEntry{0, std::nullopt, extra.filename().string(), 0, false, FsKind::Dir});
    }
    std::vector<FsEntry> out;
    for (auto& [_, e] : entries) out.push_back(std::move(e));
    return out;
  }
  tl::expected<FsMetadata, IoError> metadata(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    const auto p = path.lexically_normal();
    if (auto it = files_.find(p); it != files_.end())
      return FsMetadata{std::nullopt, it->second.size(), 0, false, FsKind::File};
    if (is_dir_locked(p)) return FsMetadata{std::nullopt, 0, 0, false, FsKind::Dir};
    return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
  }
  tl::expected<std::filesystem::path, IoError> canonicalize(
      const std::filesystem::path& path) const override {
    // Called without the lock, as `metadata` takes it. A path that names nothing fails here, so
    // only existing files and folders have a canonical form.
    auto m = metadata(path);
    if (!m) return tl::unexpected(m.error());
    return path.lexically_normal();
  }
  tl::expected<RangeSourcePtr, IoError> open_read(
      const std::filesystem::path& path) const override {
    auto bytes = get(path);
    if (!bytes) return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    // `get` returned a copy, so an open reader keeps its bytes when the file is later replaced,
    // renamed or removed.
    return std::make_unique<MemorySource>(std::move(*bytes));
  }
  tl::expected<void, IoError> settle_open_test(const std::filesystem::path& path) const override {
    if (!get(path)) return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    return {};
  }
  tl::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                             std::uint64_t cap) const override {
    auto bytes = get(path);
    if (!bytes) return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    // The cap is inclusive: with a cap of 4, four bytes are read and five are refused.
    if (bytes->size() > cap)
      return tl::unexpected(IoError::message(IoErrorKind::InvalidData, "file too large"));
    return std::move(*bytes);
  }
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint32_t) const override {
    std::lock_guard lock(mutex_);
    const auto p = path.lexically_normal();
    // For a bare relative name such as "x.txt" the parent is the empty path, which `is_dir_locked`
    // accepts.
    if (!is_dir_locked(p.parent_path()))
      return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    files_[p] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return {};
  }
  tl::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) const override {
    std::lock_guard lock(mutex_);
    // Records the folder and its ancestors below the root: "/a/b" adds "/a/b" and "/a". A relative
    // path ends the walk at the empty path.
    for (auto d = dir.lexically_normal(); !d.empty() && d != d.root_path(); d = d.parent_path())
      dirs_.insert(d);
    return {};
  }
  tl::expected<void, IoError> remove_file(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    // Only files can be removed; a folder's path gives NotFound. An implied folder disappears with
    // its last file unless `dirs_` holds it.
    if (files_.erase(path.lexically_normal()) == 0)
      return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    return {};
  }
  tl::expected<void, IoError> rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const override {
    std::lock_guard lock(mutex_);
    auto it = files_.find(from.lexically_normal());
    if (it == files_.end()) return tl::unexpected(IoError::of_kind(IoErrorKind::NotFound));
    auto bytes = std::move(it->second);
    // Erased before the insert, so renaming a file to its own path keeps it. An existing target is
    // replaced.
    files_.erase(it);
    files_[to.lexically_normal()] = std::move(bytes);
    return {};
  }

 private:
  static bool is_below(const std::filesystem::path& p, const std::filesystem::path& d) {
    // Compares whole path elements rather than text, so "/ab/x" is not below "/a". A path is not
    // below itself either, as something must remain after `d`.
    auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
    return di == d.end() && pi != p.end();
  }
  // The caller must hold `mutex_`. The root exists even when the view is empty.
  bool is_dir_locked(const std::filesystem::path& d) const {
    if (d == d.root_path() || dirs_.count(d)) return true;
    return std::any_of(files_.begin(), files_.end(),
                       [&](const auto& f) { return is_below(f.first, d); });
  }

  // Mutable, like the containers, because the interface's writing operations are const.
  mutable std::mutex mutex_;
  mutable std::map<std::filesystem::path, std::vector<std::uint8_t>> files_;
  mutable std::set<std::filesystem::path> dirs_;
};

}  // namespace keel::core::testing
