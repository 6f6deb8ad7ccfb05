#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "keel/core/dto/enums.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/fsview/range_source.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/mp4/plan_cache.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Serving the bytes of files: the one file answer (validators, one byte range, HEAD, streamed
/// body), opening a part's media, and the media route.
namespace keel::server::api::media {

/// The shared services that opening and fencing a served file need, copied out of the state
/// for one request. Cheap to copy.
struct FileEnv {
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::PathPolicy> policy;
  std::shared_ptr<core::mp4::PlanCache> plans;

  /// None when the state lacks one of them (a server built without a library).
  static std::optional<FileEnv> of(const ApiState& state);
};

/// How an answer describes its file.
struct FileAnswer {
  std::string_view etag;
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
};

struct FromTo {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const FromTo&, const FromTo&) = default;
};
struct From {
  std::uint64_t first = 0;
  friend bool operator==(const From&, const From&) = default;
};
struct Suffix {
  std::uint64_t count = 0;
  friend bool operator==(const Suffix&, const Suffix&) = default;
};
/// One byte range of a Range header.
using ByteRange = std::variant<FromTo, From, Suffix>;

inline constexpr std::uint64_t kChunkSize = 2 * 1024 * 1024;
/// Chunks read ahead of a slow client at most.
inline constexpr std::size_t kQueueChunks = 4;

/// Exactly one range "bytes=a-b", "bytes=a-" or "bytes=-n"; none for anything else.
std::optional<ByteRange> parse_range_header(std::string_view value);

/// The pool every blocking file operation of an answer runs on.
boost::asio::thread_pool& blocking_pool();

/// A body yielding bytes first..last (inclusive) of `source` in chunks of at most `chunk`
/// bytes, read on the blocking pool at most `kQueueChunks` ahead of the client. Dropping the
/// body stops the reads. Over a fenced plain file the body also offers its chunks as file runs,
/// which a connection copies straight from the file on its own thread (each followed by
/// `FencedSource::check_held`): only runs whose pages are in memory are handed out there; a
/// chunk that is not, and the fence's look at the path, are done on the blocking pool first.
transport::http::Body stream_range(std::shared_ptr<const core::RangeSource> source,
                                   std::uint64_t first, std::uint64_t last, std::uint64_t chunk);

/// The 304 answer of `answer`.
tl::expected<transport::http::Response, ApiError> not_modified(const FileAnswer& answer);

/// The answer with `source`'s bytes: 304 on a matching If-None-Match, one range (206/416)
/// subject to If-Range, no body for HEAD.
tl::expected<transport::http::Response, ApiError> file_response(
    std::shared_ptr<const core::RangeSource> source, const FileAnswer& answer,
    transport::http::Method method, const transport::http::Headers& headers);

enum class ServedKind { LibraryFile, CacheFile, DiscFilm };

/// The file served for a part.
struct ServedFile {
  ServedKind kind = ServedKind::LibraryFile;
  std::filesystem::path path;
  std::string etag;
  std::string mime;
  /// The size the library recorded (a film's length for a disc).
  std::uint64_t bytes = 0;
  std::int64_t modified_ms = 0;
  std::shared_ptr<const core::mp4::PatchPlan> plan;

  /// A library media source; a plain file below the cache folder counts as a cache file.
  static ServedFile of(const core::library::MediaSource& media, const core::PathPolicy* policy);
};

struct OpenedMedia {
  std::shared_ptr<const core::RangeSource> source;
  std::filesystem::path path;
};

/// The media files opened and checked for the parts served last, so that a client's next
/// ranges of a part skip the blocking pool, the open and the path checks. An entry serves only
/// the same path, record (ETag), serving mode and path policy it was opened under, only for
/// `kFreshMs` after its open, and only while the file on disk keeps the size and time it had;
/// otherwise the part is opened again. Holds at most `kEntries` descriptors. Thread-safe.
class OpenCache {
 public:
  static constexpr std::size_t kEntries = 64;
  static constexpr std::int64_t kFreshMs = 5'000;

  OpenCache();
  ~OpenCache();
  OpenCache(const OpenCache&) = delete;
  OpenCache& operator=(const OpenCache&) = delete;

  /// The kept opened source of `file`, its held descriptor checked (`FencedSource::
  /// check_descriptor`, which does not wait for the disk); none when there is none or it no
  /// longer holds (then it is dropped). The caller makes the path's check on the blocking pool
  /// when it is due. Safe from a connection's thread.
  std::shared_ptr<const core::RangeSource> find(
      const ServedFile& file, core::dto::ServingMode mode,
      const std::shared_ptr<const core::PathPolicy>& policy, std::int64_t now_ms);
  /// Forgets a kept source that failed a check.
  void drop(const std::shared_ptr<const core::RangeSource>& source);
  /// Keeps a fresh opening (fenced plain or patched files only; disc films have a cache of
  /// their own), dropping the one used least recently when full.
  void keep(const ServedFile& file, core::dto::ServingMode mode,
            const std::shared_ptr<const core::PathPolicy>& policy, std::int64_t now_ms,
            const OpenedMedia& opened);
  std::size_t size() const;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

/// Opens what `file` names, checked against the record, patched for patched parts, fenced
/// against changes (disc films are assembled from their clips). Blocks.
tl::expected<OpenedMedia, ApiError> open_media_blocking(const FileEnv& env, const ServedFile& file,
                                                        core::dto::ServingMode mode);

struct ServedPart {
  ServedFile file;
  core::dto::ServingMode mode = core::dto::ServingMode::Pending;
};

/// The playable file of the part `part_id`, or why there is none.
tl::expected<ServedPart, ApiError> served_part(const core::library::LibrarySnapshot& snapshot,
                                               const core::PathPolicy* policy,
                                               std::string_view item_id, std::string_view part_id);

/// Control characters become spaces; at most the first 200 characters are kept.
std::string presentable(std::string_view text);

/// GET and HEAD /v1/items/{item_id}/parts/{part_id}/media.
boost::asio::awaitable<transport::http::Response> get_media(const ApiState& state,
                                                            transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> head_media(const ApiState& state,
                                                             transport::http::Request& req);

}  // namespace keel::server::api::media
