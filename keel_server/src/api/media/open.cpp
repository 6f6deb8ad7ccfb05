/*
 * Turns a library entry into an open byte source, refusing when the file on disk no longer matches
 * what the library recorded. ServedFile::of copies the recorded path, etag, size and time;
 * open_media_blocking opens that path under the policy, compares it with the record, adds MP4
 * patching when the mode asks, and wraps the result in a FencedSource. Disc films branch off to
 * open_film, which shares parsed films between requests through a small cache behind a mutex.
 */
#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

#include "keel/core/disc/film.hpp"
#include "keel/core/log.hpp"
#include "keel/core/mp4/patched_reader.hpp"
#include "keel/server/api/fence.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/safe_open.hpp"
#include "keel/server/paths_keeper.hpp"

namespace keel::server::api::media {

namespace {

namespace fs = std::filesystem;
using core::dto::ServingMode;

ApiError changed_on_disk() {
  return {ErrorCode::NotReady, "the file changed on disk; the library is being refreshed"};
}

// Equal native strings settle it cheaply; otherwise the paths are compared element by element, so
// /a//b and /a/b count as the same.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a.compare(b) == 0;
}

// The films of the discs served last, so a disc's playlist is read once per state.
struct FilmCache {
  // Path and etag together are the key: a disc with a new etag misses, and its old entry stays
  // until it is pushed out.
  struct Entry {
    fs::path path;
    std::string etag;
    std::shared_ptr<const core::disc::Film> film;
  };
  static constexpr std::size_t kEntries = 8;
  std::mutex mutex;
  std::deque<Entry> entries;
};

FilmCache& film_cache() {
  static FilmCache cache;
  return cache;
}

tl::expected<OpenedMedia, ApiError> open_film(const FileEnv& env, const ServedFile& file) {
  auto& cache = film_cache();
  std::shared_ptr<const core::disc::Film> film;
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& e : cache.entries) {
      if (same_path(e.path, file.path) && e.etag == file.etag) {
        film = e.film;
        break;
      }
    }
  }
  if (!film) {
    // The lock is not held while the disc is read, so a slow disc does not hold up requests for
    // other films.
    auto found = core::disc::film(*env.fs, file.path);
    if (!found) {
      KEEL_WARN("the film of a disc could not be found error={}", found.error().text());
      return tl::unexpected(changed_on_disk());
    }
    if (!*found || (*found)->len != file.bytes) return tl::unexpected(changed_on_disk());
    film = std::make_shared<const core::disc::Film>(std::move(**found));
    std::lock_guard lock(cache.mutex);
    // Eviction goes by insertion, since a hit does not move its entry: with eight held, the ninth
    // film removes the one added first.
    if (cache.entries.size() >= FilmCache::kEntries) cache.entries.pop_front();
    cache.entries.push_back({file.path, file.etag, film});
  }
  // Every clip goes through the same check as any served file.
  auto open = std::make_shared<const core::disc::OpenFn>(
      [policy = env.policy,
       view = env.fs](const fs::path& clip) -> tl::expected<core::RangeSourcePtr, core::IoError> {
        // Works from captured copies of the policy and file system handles, not from env, and
        // reports every refusal as NotFound, whatever the cause.
        auto opened = safe_open::open_authorized_with(false, false, *policy, *view, clip);
        if (!opened) return tl::unexpected(core::IoError::of_kind(core::IoErrorKind::NotFound));
        return std::move(opened->file);
      });
  return OpenedMedia{std::make_shared<core::disc::FilmSource>(std::move(film), std::move(open)),
                     file.path};
}

}  // namespace

std::optional<FileEnv> FileEnv::of(const ApiState& state) {
  if (!state.fs || !state.plans) return std::nullopt;
  auto policy = state.path_policy();
  if (!policy) return std::nullopt;
  return FileEnv{state.fs, std::move(policy), state.plans};
}

ServedFile ServedFile::of(const core::library::MediaSource& media, const core::PathPolicy* policy) {
  ServedFile f;
  if (media.kind == core::library::MediaSource::Kind::BlurayFilm) {
    f.kind = ServedKind::DiscFilm;
  }
  f.path = std::filesystem::path(media.path.view());
  // Without a policy or a cache folder the file keeps its default kind; a disc film stays one even
  // below the cache.
  if (f.kind != ServedKind::DiscFilm && policy && !policy->cache().empty() &&
      core::PathPolicy::strictly_below(f.path, policy->cache())) {
    f.kind = ServedKind::CacheFile;
  }
  f.etag = media.etag;
  f.mime = media.mime;
  f.bytes = media.size;
  f.modified_ms = media.mtime_ms;
  f.plan = media.plan;
  return f;
}

tl::expected<OpenedMedia, ApiError> open_media_blocking(const FileEnv& env, const ServedFile& file,
                                                        ServingMode mode) {
  if (file.kind == ServedKind::DiscFilm) return open_film(env, file);

  auto opened = safe_open::open_authorized_with(false, false, *env.policy, *env.fs, file.path);
  if (!opened) return tl::unexpected(safe_open::to_api_error(opened.error()));
  const auto& meta = opened->metadata;
  // Modification time counts only for library files. Size is compared twice: with 1000 bytes both
  // recorded and in the metadata, an opened length of 900 still means changed.
  const bool changed = meta.size != file.bytes || opened->file->len() != meta.size ||
                       (file.kind == ServedKind::LibraryFile && meta.mtime_ms != file.modified_ms);
  if (changed) {
    env.plans->invalidate(opened->path);
    return tl::unexpected(changed_on_disk());
  }

  core::RangeSourcePtr source = std::move(opened->file);
  if (mode == ServingMode::Patched) {
    std::shared_ptr<const core::mp4::PatchPlan> plan = file.plan;
    if (!plan) {
      auto computed = env.plans->get_or_compute(*env.fs, opened->path);
      if (!computed) {
        KEEL_WARN("the MP4 plan of a served file could not be made error={}",
                  computed.error().text());
        return tl::unexpected(ApiError(ErrorCode::Internal, "the file could not be prepared"));
      }
      plan = std::move(*computed);
    }
    // Checked whether the plan came with the library entry or was just computed, because a plan
    // fits only a file of the size it was made for.
    if (plan->kind != core::mp4::PlanKind::Patched || plan->file_size != meta.size) {
      env.plans->invalidate(opened->path);
      return tl::unexpected(changed_on_disk());
    }
    source = std::make_unique<core::mp4::PatchedReader>(std::move(source), std::move(plan));
  }
  // The fence goes outermost, around any patched reader, and is given opened->path before the
  // return below moves it out.
  auto fenced =
      std::make_shared<fence::FencedSource>(std::move(source), env.fs, env.plans, opened->path,
                                            file.kind == ServedKind::LibraryFile, file.modified_ms);
  return OpenedMedia{std::move(fenced), std::move(opened->path)};
}

}  // namespace keel::server::api::media
