/*
 * Stores thumbnails and converted sound as files whose names carry their whole key, and tracks
 * them in an in-memory index of size, last use and kind. A writer reserves a key, fills the
 * temporary file and then commits it, which renames the file, indexes it and evicts others down to
 * the byte limit; abandon drops the temporary file instead. Since names can be parsed back into
 * keys, rescan rebuilds the index from the folders alone. The index and folder path are guarded by
 * one mutex and the eviction callback by another, and files are deleted with neither held.
 */
#include "keel/jobs/cache/cache_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::jobs::cache {
namespace fs = std::filesystem;

namespace {

// Both reserve and rescan go through these names, so changing one leaves existing files in the old
// folder unindexed.
constexpr std::string_view kThumbDir = "thumbs";
constexpr std::string_view kAudioDir = "audio";

std::string_view extension_of(bool thumb) { return thumb ? ".jpg" : ".m4a"; }
std::string_view folder_of(bool thumb) { return thumb ? kThumbDir : kAudioDir; }

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Deletions count a file that is already absent as success, and rescan treats an absent folder as
// an empty one.
bool is_gone(const core::IoError& e) { return e.kind() == core::IoErrorKind::NotFound; }

// Maps each code point outside ASCII letters, digits, "-", "." and "_" to one underscore, so "a/b"
// becomes "a_b". This keeps path separators out of the file name.
std::string clean_tag(std::string_view tag) {
  std::string out;
  for (char32_t c : core::text::decode_utf8_lossy(tag)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

/// A name of the form <cache file name>.<digits>.tmp whose cache file name is of this kind.
bool is_unfinished(bool thumb, std::string_view name) {
  // Must accept what reserve builds: "N.jpg.12.tmp" loses ".tmp", then "12" is checked as digits,
  // and "N.jpg" has to parse as a cache name. Anything else ending in ".tmp" is left on disk by
  // rescan.
  if (!ends_with(name, ".tmp")) return false;
  std::string_view rest = name.substr(0, name.size() - 4);
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  const std::string_view digits = rest.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return CacheKey::parse_file_name(thumb, rest.substr(0, dot)).has_value();
}

}  // namespace

std::string CacheKey::file_name() const {
  std::string name(part_id.text());
  name += '-';
  name += std::to_string(size);
  name += '-';
  name += std::to_string(mtime_ms);
  name += '-';
  name += clean_tag(tag);
  name += extension_of(thumb);
  return name;
}

// Reverses file_name by cutting at dashes from the left. After the part, "1000--5-v1.jpg" gives
// size 1000, then "-5" as the time because the search skips the leading sign, then tag "v1". A
// name that fails at any step yields nothing.
std::optional<CacheKey> CacheKey::parse_file_name(bool thumb, std::string_view name) {
  const std::string_view ext = extension_of(thumb);
  if (!ends_with(name, ext)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  auto cut = stem.find('-');
  if (cut == std::string_view::npos) return std::nullopt;
  auto part = core::dto::PartId::parse(stem.substr(0, cut));
  if (!part) return std::nullopt;
  stem.remove_prefix(cut + 1);
  cut = stem.find('-');
  if (cut == std::string_view::npos) return std::nullopt;
  auto size = core::num::parse_u64(stem.substr(0, cut));
  if (!size) return std::nullopt;
  stem.remove_prefix(cut + 1);
  // A leading "-" is the signed number's own sign.
  cut = stem.find('-', stem.starts_with('-') ? 1 : 0);
  if (cut == std::string_view::npos) return std::nullopt;
  auto mtime = core::num::parse_i64(stem.substr(0, cut));
  if (!mtime) return std::nullopt;
  // The tag comes last and takes the whole remainder, so dashes inside it survive. It is the
  // cleaned form, not necessarily the tag the key was first made with.
  CacheKey key{*part, thumb, std::string(stem.substr(cut + 1)), *size, *mtime};
  return key;
}

// Picks files to delete until the total fits the limit: sound first, then thumbnails, least
// recently used first within each kind. With limit 100, sound files of 60 (older) and 30 and a
// thumbnail of 40, the total is 130; dropping the 60 leaves 70 and the rest stays. Kept paths
// count towards the total but are not chosen, so the result can still exceed the limit.
std::vector<fs::path> plan_eviction(const std::vector<EvictionCandidate>& entries,
                                    const std::set<fs::path>& keep, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.bytes;
  std::vector<fs::path> out;
  if (total <= limit) return out;
  for (const bool thumb : {false, true}) {
    if (total <= limit) break;
    std::vector<const EvictionCandidate*> pass;
    for (const auto& e : entries)
      if (e.thumb == thumb && !keep.contains(e.path)) pass.push_back(&e);
    std::sort(pass.begin(), pass.end(), [](const auto* a, const auto* b) {
      if (a->last_used_ms != b->last_used_ms) return a->last_used_ms < b->last_used_ms;
      // Equal times fall back to the path, which makes the choice independent of the input order.
      return a->path < b->path;
    });
    for (const auto* e : pass) {
      if (total <= limit) break;
      // The clamp keeps the unsigned total from wrapping below zero.
      total -= std::min(total, e->bytes);
      out.push_back(e->path);
    }
  }
  return out;
}

CacheManager::CacheManager(fs::path dir, std::uint64_t limit,
                           std::shared_ptr<const core::FileSystemView> fs,
                           std::shared_ptr<const core::Clock> clock)
    : fs_(std::move(fs)), clock_(std::move(clock)), limit_(limit), dir_(std::move(dir)) {}

fs::path CacheManager::dir() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

// Creates the folder but no file, and indexes nothing; the entry appears at commit.
error::Result<CacheReservation> CacheManager::reserve(const CacheKey& key) {
  const fs::path folder = dir() / folder_of(key.thumb);
  if (auto made = fs_->create_dir_all(folder); !made)
    return tl::unexpected(error::Error::io(made.error()));
  const std::string name = key.file_name();
  // The sequence number gives two reservations of the same key separate temporary files, so
  // concurrent writers do not share one. Both still aim at the same final name.
  const std::uint64_t seq = sequence_.fetch_add(1);
  return CacheReservation{key, folder / (name + "." + std::to_string(seq) + ".tmp"), folder / name};
}

void CacheManager::delete_quietly(const fs::path& path) const {
  if (auto gone = fs_->remove_file(path); !gone && !is_gone(gone.error()))
    KEEL_DEBUG("could not delete a temporary cache file error={}", gone.error().text());
}

// Takes ownership of the finished temporary file: on a failed rename it is deleted here, so the
// caller has nothing left to abandon.
error::Result<CacheAsset> CacheManager::commit(const CacheReservation& r) {
  if (auto moved = fs_->rename(r.temp_path, r.final_path); !moved) {
    delete_quietly(r.temp_path);
    return tl::unexpected(error::Error::io(moved.error()));
  }
  // The indexed size is read from the file after the rename. Without it the entry could not be
  // counted against the limit, so the commit fails and the file is removed.
  auto meta = fs_->metadata(r.final_path);
  if (!meta) {
    delete_quietly(r.final_path);
    return tl::unexpected(error::Error::io(meta.error()));
  }
  const std::string part(r.key.part_id.text());
  std::vector<Removed> superseded;
  std::vector<Removed> evicted;
  {
    std::lock_guard lock(mutex_);
    index_[r.final_path] = CacheEntry{part, meta->size, clock_->now_ms(), r.key.thumb};
    // Files of the same part and kind under another name (a different stamp or tag) are replaced
    // by this one. They leave the index before eviction is planned, so their bytes do not push out
    // unrelated files.
    for (auto it = index_.begin(); it != index_.end();) {
      if (it->first != r.final_path && it->second.part_id == part &&
          it->second.thumb == r.key.thumb) {
        superseded.push_back({it->first, it->second});
        it = index_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<EvictionCandidate> candidates;
    candidates.reserve(index_.size());
    for (const auto& [path, e] : index_)
      candidates.push_back({path, e.bytes, e.last_used_ms, e.thumb});
    // The new file is passed as kept, so a commit does not evict its own result even when that
    // file alone is larger than the limit.
    for (const fs::path& path : plan_eviction(candidates, {r.final_path}, limit_)) {
      auto it = index_.find(path);
      evicted.push_back({it->first, it->second});
      index_.erase(it);
    }
  }
  // Runs after the lock is released because delete_entries locks the same mutex to put an entry
  // back. Superseded files go without a callback, since a newer file takes their place; evicted
  // ones are reported.
  delete_entries(superseded, false);
  delete_entries(evicted, true);
  return CacheAsset{r.final_path, meta->size, next_commit()};
}

// Returns strictly increasing numbers that follow the wall clock when it is ahead. If the last
// number was 500 and the clock reads 480, the result is 501, so a stalled or backward clock cannot
// repeat a value.
std::uint64_t CacheManager::next_commit() {
  const std::int64_t now = clock_->now_ns();
  const std::uint64_t wall = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  std::uint64_t last = last_commit_.load();
  std::uint64_t next = 0;
  do {
    next = std::max(wall, last + 1);
  } while (!last_commit_.compare_exchange_weak(last, next));
  return next;
}

void CacheManager::abandon(const CacheReservation& r) { delete_quietly(r.temp_path); }

// A path that is not indexed is ignored and its file left alone. The eviction callback is not
// called.
void CacheManager::discard(const fs::path& path) {
  std::vector<Removed> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(path);
    if (it == index_.end()) return;
    removed.push_back({it->first, it->second});
    index_.erase(it);
  }
  delete_entries(removed, false);
}

std::uint64_t CacheManager::clear(CacheKind which) {
  std::vector<Removed> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = index_.begin(); it != index_.end();) {
      // For a single kind, the inner comparison says whether thumbnails were asked for, and an
      // entry is taken when its own flag agrees.
      const bool take =
          which == CacheKind::Both || (which == CacheKind::Thumbs) == it->second.thumb;
      if (take) {
        removed.push_back({it->first, it->second});
        it = index_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return delete_entries(removed, true);
}

// Expects entries already taken out of the index, and returns the bytes of those whose files are
// gone. A file that was already absent counts as freed and is reported too.
std::uint64_t CacheManager::delete_entries(const std::vector<Removed>& removed, bool tell) {
  if (removed.empty()) return 0;
  std::shared_ptr<const OnEvict> callback;
  {
    std::lock_guard lock(evict_mutex_);
    // Copying the pointer keeps the callback alive through the loop even if set_on_evict replaces
    // it meanwhile. It is called with no lock held, so it may call back into the manager.
    callback = on_evict_;
  }
  std::uint64_t freed = 0;
  for (const Removed& r : removed) {
    auto gone = fs_->remove_file(r.path);
    if (gone || is_gone(gone.error())) {
      freed += r.entry.bytes;
      if (tell && callback && *callback) (*callback)(r.path);
    } else {
      KEEL_WARN("could not delete a cache file; it stays indexed error={}", gone.error().text());
      std::lock_guard lock(mutex_);
      // The entry returns so that its bytes keep counting and a later eviction or clear can try
      // again. An entry made for the same path in the meantime is not overwritten.
      index_.emplace(r.path, r.entry);
    }
  }
  return freed;
}

CacheUsage CacheManager::usage() const {
  std::lock_guard lock(mutex_);
  CacheUsage u;
  u.limit = limit_;
  for (const auto& [path, e] : index_) {
    (e.thumb ? u.thumb_bytes : u.audio_bytes) += e.bytes;
    u.total_bytes += e.bytes;
    ++u.files;
  }
  return u;
}

// Builds a fresh index and swaps it in once both folders have been read; a listing error other
// than an absent folder returns early and leaves the old index untouched. The limit is not applied
// here but at commit.
error::Result<void> CacheManager::rescan() {
  const fs::path root = dir();
  std::map<fs::path, CacheEntry> fresh;
  for (const bool thumb : {false, true}) {
    const fs::path folder = root / folder_of(thumb);
    auto listed = fs_->read_dir(folder);
    if (!listed) {
      if (is_gone(listed.error())) continue;
      return tl::unexpected(error::Error::io(listed.error()));
    }
    for (const core::FsEntry& entry : *listed) {
      // Folders and names that are not valid UTF-8 are skipped, and names that do not parse as
      // keys stay on disk unindexed.
      if (entry.kind == core::FsKind::Dir || !core::text::is_valid_utf8(entry.name)) continue;
      if (ends_with(entry.name, ".tmp")) {
        if (!is_unfinished(thumb, entry.name)) continue;
        if (auto gone = fs_->remove_file(folder / entry.name); !gone && !is_gone(gone.error()))
          KEEL_WARN("could not delete an unfinished cache file error={} file={}",
                       gone.error().text(), entry.name);
        continue;
      }
      auto key = CacheKey::parse_file_name(thumb, entry.name);
      if (!key) continue;
      // The file's modification time stands in for its last use, which is not stored on disk;
      // without one, the entry counts as just used.
      fresh[folder / entry.name] = CacheEntry{std::string(key->part_id.text()), entry.size,
                                              entry.mtime_ms.value_or(clock_->now_ms()), thumb};
    }
  }
  {
    std::lock_guard lock(mutex_);
    index_ = std::move(fresh);
  }
  const std::pair<std::string_view, std::string_view> old_builds[] = {{"tracks", ".vbct"},
                                                                      {"remux", ".mp4"}};
  // Best effort: a folder that cannot be listed is skipped and a failed deletion is logged, so
  // neither changes the result of the rescan.
  for (const auto& [sub, ext] : old_builds) {
    const fs::path folder = root / sub;
    auto listed = fs_->read_dir(folder);
    if (!listed) continue;
    const std::string ext_dot = std::string(ext) + ".";
    for (const core::FsEntry& entry : *listed) {
      if (entry.kind == core::FsKind::Dir || !core::text::is_valid_utf8(entry.name)) continue;
      const std::string_view name = entry.name;
      if (!name.starts_with("p_")) continue;
      // Matches finished files and their temporary forms, for example "p_1.mp4" and
      // "p_1.mp4.3.tmp". The prefix check above leaves other files in these folders alone.
      const bool old = ends_with(name, ext) ||
                       (ends_with(name, ".tmp") && name.find(ext_dot) != std::string_view::npos);
      if (!old) continue;
      if (auto gone = fs_->remove_file(folder / entry.name); !gone && !is_gone(gone.error()))
        KEEL_WARN("could not delete a file of an older build error={} file={}",
                     gone.error().text(), entry.name);
    }
  }
  return {};
}

void CacheManager::set_on_evict(OnEvict callback) {
  auto shared = std::make_shared<const OnEvict>(std::move(callback));
  std::lock_guard lock(evict_mutex_);
  on_evict_ = std::move(shared);
}

bool CacheManager::contains(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return index_.contains(path);
}

// Answers from the index without touching the disk, keeping the order of the given paths and any
// repeats. One lock covers the whole list, so all answers describe the same state.
std::vector<core::library::CacheEvicted> CacheManager::missing_assets(
    const std::vector<fs::path>& named) const {
  std::vector<core::library::CacheEvicted> out;
  std::lock_guard lock(mutex_);
  for (const fs::path& path : named)
    if (!index_.contains(path)) out.push_back(core::library::CacheEvicted{path});
  return out;
}

}  // namespace keel::jobs::cache
