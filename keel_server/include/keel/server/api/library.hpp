#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/fsview/unique_fd.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/page_buffer.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The catalogue over HTTP: GET /v1/library (validated by the revision, its JSON text and gzip
/// form made once per snapshot on the blocking pool and shared by every client) and single
/// titles.
namespace keel::server::api::library {

using SnapshotPtr = std::shared_ptr<const core::library::LibrarySnapshot>;

/// The library list of one snapshot: the gzip member (deflate level 3) of its compact JSON
/// record ("revision", "generated_ms", "items") and that record's length. Only the compressed
/// form is kept (a twentieth of the text); a client that does not take gzip gets the text
/// inflated piece by piece as it is sent. Lives in a page mapping of its own, so a dropped
/// answer gives its memory back to the system.
struct LibraryAnswer {
  core::PageBuffer gzip;
  std::uint64_t text_size = 0;
  /// The same member in a sealed memory file (no write, growth or shrinking), which a
  /// connection sends with sendfile, without copying it, as a web server sends a file; not
  /// valid when the system offers no such file, and then `gzip` is sent. When it is valid,
  /// `gzip` is a read-only mapping of it: the member is held once.
  core::UniqueFd gzip_file;
};
using AnswerPtr = std::shared_ptr<const LibraryAnswer>;

/// The snapshot's list, written and compressed in one pass, the member then moved into its
/// sealed file; blocks for as long as writing and compressing the whole list takes. Throws
/// when a record cannot be written or the compressor fails.
LibraryAnswer encode_answer(const core::library::LibrarySnapshot& snapshot);

/// The answer's JSON text as a body of `text_size` bytes, inflated in pieces as it is read;
/// keeps `answer` alive. A damaged member ends the body with an error.
transport::http::Body plain_body(AnswerPtr answer);

/// The answer of the snapshot asked for last, shared by every request of the route. One slot:
/// a request for another snapshot replaces it, so an older revision's answer lives only as long
/// as the responses still sending it. A snapshot is encoded once, on `pool`; requests that
/// come meanwhile wait for that encoding. Safe from any thread; the lock is held only to read or
/// replace the slot.
class AnswerCache {
 public:
  explicit AnswerCache(boost::asio::any_io_executor pool) : pool_(std::move(pool)) {}

  /// The answer of `snapshot`, or the reason it could not be made (the next request for the
  /// same snapshot tries again).
  boost::asio::awaitable<tl::expected<AnswerPtr, std::string>> answer(SnapshotPtr snapshot);

  /// Encodings started so far.
  std::uint64_t encodings() const;

  /// One snapshot's encoding and its waiters; defined in the implementation.
  struct Slot;

 private:
  boost::asio::any_io_executor pool_;
  mutable std::mutex mu_;
  std::shared_ptr<Slot> slot_;
  std::uint64_t encodings_ = 0;
};

/// What the library route keeps for its whole life.
struct LibraryRoute {
  explicit LibraryRoute(boost::asio::any_io_executor pool) : answers(std::move(pool)) {}

  AnswerCache answers;
  /// Set once per route table. Part of every entity tag, so a catalogue that was reset (its
  /// revision counting from the start again) never matches a tag handed out before.
  std::uint64_t epoch = 0;

  /// A route with a fresh random epoch, encoding on `pool` (by default the answers' blocking
  /// pool).
  static std::shared_ptr<LibraryRoute> make();
  static std::shared_ptr<LibraryRoute> make(boost::asio::any_io_executor pool);
};

/// The entity tag: "r" + revision + "-" + the epoch in 16 hex digits, in double quotes.
std::string entity_tag(std::uint64_t revision, std::uint64_t epoch);

/// The title `item_id` of the snapshot, copied: 400 "malformed item id", 404 "no such item".
tl::expected<core::dto::ItemRecord, ApiError> item_of(
    const core::library::LibrarySnapshot& snapshot, std::string_view item_id);

/// 200 with the title's record as JSON.
transport::http::Response item_response(const core::dto::ItemRecord& item);

/// GET /v1/library.
boost::asio::awaitable<transport::http::Response> get_library(const ApiState& state,
                                                              transport::http::Request& req,
                                                              std::shared_ptr<LibraryRoute> route);

/// GET /v1/items/{item_id} for local titles.
boost::asio::awaitable<transport::http::Response> get_item(const ApiState& state,
                                                           transport::http::Request& req);

}  // namespace keel::server::api::library
