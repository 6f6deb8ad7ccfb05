/*
 * Answers GET and HEAD requests for the sound of one library part. A part that has a converted
 * sound file is served from that file as it stands; otherwise the part's own file is opened and
 * read through an AudioReader built on a computed layout. Opening files and computing layouts run
 * on the blocking pool, and the coroutine then returns to its own executor. Layouts are kept in
 * one process-wide list under a mutex, keyed by file identity and serving mode, so repeated
 * requests for an unchanged file can skip the computation.
 */
#include "keel/server/api/audio.hpp"

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "api/blocking.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/log.hpp"
#include "keel/core/mp4/audio_reader.hpp"
#include "keel/server/api/outside_folders.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::media {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using core::mp4::AudioErrc;
using core::mp4::AudioError;
using core::mp4::AudioLayout;
using LayoutResult = tl::expected<std::shared_ptr<const AudioLayout>, AudioError>;

struct LayoutCache {
  // The layout is shared and const, so a response can go on using it after its entry has been
  // evicted.
  struct Entry {
    AudioLayoutKey key;
    std::shared_ptr<const AudioLayout> layout;
  };
  std::mutex mutex;
  // Front: least recently used.
  std::deque<Entry> entries;
};

LayoutCache& layout_cache() {
  // C++ guarantees that concurrent first calls build this object once, which matters because the
  // callers run on pool threads.
  static LayoutCache cache;
  return cache;
}

// A missing track is a plain "not found", while every other failure answers NotReady. Only the
// read failure is logged.
ApiError layout_error(const AudioError& e) {
  switch (e.errc()) {
    case AudioErrc::NoAudioTrack:
      return ApiError::not_found("this part has no audio track");
    case AudioErrc::Io:
      KEEL_WARN("the audio of a served file could not be read error={}", e.text());
      return {ErrorCode::NotReady, "the file changed on disk; the library is being refreshed"};
    default:
      return {ErrorCode::NotReady,
              "the sound of this part cannot be served: " + presentable(e.text())};
  }
}

http::Response answer(tl::expected<http::Response, ApiError> res) {
  if (!res) return std::move(res.error()).into_response();
  return std::move(*res);
}

asio::awaitable<http::Response> audio_answer(const ApiState& state, http::Request& req,
                                             http::Method method) {
  auto env = state.library ? FileEnv::of(state) : std::nullopt;
  if (!env) co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  // One snapshot serves the whole request, so the folder check, the converted-sound lookup and the
  // part lookup all see the same state of the library.
  const auto snapshot = state.library->snapshot();
  const std::string_view item_id = req.param("item_id").value_or("");
  const std::string_view part_id = req.param("part_id").value_or("");
  // Also for a converted sound in the cache: the title is refused as a whole.
  if (const auto pid = core::dto::PartId::parse(part_id)) {
    if (auto refused = outside_folders(state, *snapshot, *pid)) {
      co_return std::move(*refused).into_response();
    }
  }

  // Three outcomes: an error ends the request, a file is served as the converted sound, and none
  // falls through to the part's own file. A malformed part id, which skips the folder check above,
  // is refused here.
  auto converted = transcoded_audio(*snapshot, item_id, part_id);
  if (!converted) co_return std::move(converted.error()).into_response();
  if (*converted) {
    // The converted file is a plain cache file: no patch plan, served as it is.
    const ServedFile& file = **converted;
    // Capturing by reference works because this coroutine's frame stays alive until the awaited
    // task has finished.
    const auto open = [&] {
      return open_media_blocking(*env, file, core::dto::ServingMode::Remuxed);
    };
    auto opened = co_await detail::on_blocking_pool(open);
    if (!opened) co_return std::move(opened.error()).into_response();
    const FileAnswer fa{file.etag, "audio/mp4", std::nullopt};
    co_return answer(file_response(std::move(opened->source), fa, method, req.headers));
  }

  auto part = served_part(*snapshot, env->policy.get(), item_id, part_id);
  if (!part) co_return std::move(part.error()).into_response();
  // The sound has a validator of its own, derived from the file's ETag. If none can be derived,
  // the request ends before the file is opened.
  const auto etag = core::mp4::audio::audio_etag(part->file.etag);
  if (!etag) {
    co_return ApiError(ErrorCode::Internal, "the file has no usable validator").into_response();
  }
  const auto open = [&] { return open_media_blocking(*env, part->file, part->mode); };
  auto opened = co_await detail::on_blocking_pool(open);
  if (!opened) co_return std::move(opened.error()).into_response();

  // ETag, size, time and mode join the path, so a file replaced in place, or the same file served
  // in another mode, misses the cache.
  const AudioLayoutKey key{opened->path, part->file.etag, part->file.bytes, part->file.modified_ms,
                           part->mode};
  // Borrowed only while the layout is looked up; ownership of the source passes to the reader
  // afterwards.
  const core::RangeSource& source = *opened->source;
  const auto look_up = [&]() -> tl::expected<std::shared_ptr<const AudioLayout>, ApiError> {
    auto found = cached_audio_layout(key, source);
    if (!found) return tl::unexpected(layout_error(found.error()));
    return std::move(*found);
  };
  auto layout = co_await detail::on_blocking_pool(look_up);
  if (!layout) co_return std::move(layout.error()).into_response();

  auto reader =
      std::make_shared<core::mp4::AudioReader>(std::move(opened->source), std::move(*layout));
  const FileAnswer fa{*etag, "audio/mp4", std::nullopt};
  co_return answer(file_response(std::move(reader), fa, method, req.headers));
}

}  // namespace

bool operator==(const AudioLayoutKey& a, const AudioLayoutKey& b) {
  // The cheap comparison of native strings comes first. path::compare works element by element and
  // also equates spellings such as a//b and a/b.
  const bool same_path = a.path.native() == b.path.native() || a.path.compare(b.path) == 0;
  return same_path && a.etag == b.etag && a.bytes == b.bytes && a.modified_ms == b.modified_ms &&
         a.mode == b.mode;
}

// Gives none when the part exists but has no converted sound, which tells the caller to use the
// part's own file. Malformed ids and unknown parts are errors.
tl::expected<std::optional<ServedFile>, ApiError> transcoded_audio(
    const core::library::LibrarySnapshot& snapshot, std::string_view item_id,
    std::string_view part_id) {
  if (!core::dto::ItemId::parse(item_id)) {
    return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed item id"));
  }
  const auto pid = core::dto::PartId::parse(part_id);
  if (!pid) return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed part id"));
  if (!snapshot.find_part(*pid)) return tl::unexpected(ApiError::not_found("no such part"));
  const auto* entry = snapshot.part_entry(*pid);
  if (entry == nullptr) return std::nullopt;
  // A note wins over a sound source: its text becomes the NotReady message even when a source is
  // present too.
  if (const auto* note = entry->sound_note()) {
    return tl::unexpected(ApiError(ErrorCode::NotReady, *note));
  }
  const auto* sound = entry->sound_source();
  if (sound == nullptr) return std::nullopt;
  ServedFile f;
  f.kind = ServedKind::CacheFile;
  f.path = sound->path;
  f.etag = sound->etag;
  f.mime = sound->mime;
  f.bytes = sound->size;
  f.modified_ms = sound->mtime_ms;
  return f;
}

// A hit moves to the back of the list and so becomes the most recently used; a miss computes the
// layout, appends it and evicts from the front. Failures are not stored, so the next request tries
// again.
LayoutResult cached_audio_layout(const AudioLayoutKey& key, const core::RangeSource& source) {
  auto& cache = layout_cache();
  {
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->key == key) {
        // Moved out before the erase, which destroys the element and invalidates the iterator.
        auto hit = std::move(*it);
        cache.entries.erase(it);
        cache.entries.push_back(std::move(hit));
        return cache.entries.back().layout;
      }
    }
  }
  // Made without the lock: two misses at once both compute, both append.
  auto made = core::mp4::audio::audio_layout(source);
  if (!made) return tl::unexpected(std::move(made.error()));
  auto layout = std::make_shared<const AudioLayout>(std::move(*made));
  std::lock_guard lock(cache.mutex);
  cache.entries.push_back({key, layout});
  while (cache.entries.size() > kAudioLayoutEntries) cache.entries.pop_front();
  return layout;
}

asio::awaitable<http::Response> get_audio(const ApiState& state, http::Request& req) {
  co_return co_await audio_answer(state, req, http::Method::Get);
}

// HEAD does the same work as GET, including opening the file and finding the layout; only the
// method handed to file_response differs.
asio::awaitable<http::Response> head_audio(const ApiState& state, http::Request& req) {
  co_return co_await audio_answer(state, req, http::Method::Head);
}

}  // namespace keel::server::api::media
