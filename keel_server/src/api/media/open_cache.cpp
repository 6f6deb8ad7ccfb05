#include <algorithm>

#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"

namespace keel::server::api::media {

struct OpenCache::Entry {
  std::string path;
  std::string etag;
  core::dto::ServingMode mode = core::dto::ServingMode::Pending;
  // Compared by address: a changed policy is a new object, and its files are opened (and
  // checked against it) again. Held, so that no new policy can take the old one's address.
  std::shared_ptr<const core::PathPolicy> policy;
  std::int64_t opened_ms = 0;
  std::uint64_t used = 0;
  std::shared_ptr<const fence::FencedSource> source;

  bool serves(const ServedFile& file, core::dto::ServingMode m,
              const std::shared_ptr<const core::PathPolicy>& p) const {
    return etag == file.etag && mode == m && policy.get() == p.get() && path == file.path.native();
  }
};

OpenCache::OpenCache() = default;
OpenCache::~OpenCache() = default;

std::shared_ptr<const core::RangeSource> OpenCache::find(
    const ServedFile& file, core::dto::ServingMode mode,
    const std::shared_ptr<const core::PathPolicy>& policy, std::int64_t now_ms) {
  if (file.kind == ServedKind::DiscFilm) return nullptr;
  std::shared_ptr<const fence::FencedSource> source;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.serves(file, mode, policy); });
    if (it == entries_.end()) return nullptr;
    if (now_ms - it->opened_ms >= kFreshMs || now_ms < it->opened_ms) {
      entries_.erase(it);
      return nullptr;
    }
    it->used = ++uses_;
    source = it->source;
  }
  // Outside the lock, and only the held descriptor: a connection's thread calls this, and the
  // path's own look may wait for the disk (the caller makes it on the blocking pool when
  // `path_check_due`).
  if (!source->check_descriptor()) {
    drop(source);
    return nullptr;
  }
  return source;
}

void OpenCache::drop(const std::shared_ptr<const core::RangeSource>& source) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.source == source; });
}

void OpenCache::keep(const ServedFile& file, core::dto::ServingMode mode,
                     const std::shared_ptr<const core::PathPolicy>& policy, std::int64_t now_ms,
                     const OpenedMedia& opened) {
  if (file.kind == ServedKind::DiscFilm) return;
  auto fenced = std::dynamic_pointer_cast<const fence::FencedSource>(opened.source);
  if (!fenced) return;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.serves(file, mode, policy); });
  if (entries_.size() >= kEntries) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  entries_.push_back(
      Entry{file.path.native(), file.etag, mode, policy, now_ms, ++uses_, std::move(fenced)});
}

std::size_t OpenCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace keel::server::api::media
