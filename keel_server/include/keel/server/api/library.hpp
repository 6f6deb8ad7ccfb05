#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/http/message.hpp"

/// The catalogue over HTTP: GET /v1/library (validated by the revision, its JSON text made once
/// per snapshot, its gzip form shared by every client) and single titles.
namespace keel::server::api::library {

using SnapshotPtr = std::shared_ptr<const core::library::LibrarySnapshot>;
using Bytes = std::shared_ptr<const std::string>;

/// The gzip form of the library list for one snapshot, shared by every request of the route.
/// Safe from any thread; its lock is held only to read or replace the slot.
class GzipCache {
 public:
  /// The bytes made from this very snapshot (compared by identity), or null.
  Bytes find(const SnapshotPtr& snapshot) const;
  /// Replaces the slot.
  void store(SnapshotPtr snapshot, Bytes bytes);

 private:
  mutable std::mutex mu_;
  SnapshotPtr snapshot_;
  Bytes bytes_;
};

/// What the library route keeps for its whole life.
struct LibraryRoute {
  GzipCache gzip;
  /// Set once per route table. Part of every entity tag, so a catalogue that was reset (its
  /// revision counting from the start again) never matches a tag handed out before.
  std::uint64_t epoch = 0;

  /// A route with a fresh random epoch.
  static std::shared_ptr<LibraryRoute> make();
};

/// The entity tag: "r" + revision + "-" + the epoch in 16 hex digits, in double quotes.
std::string entity_tag(std::uint64_t revision, std::uint64_t epoch);

/// The snapshot's library record as compact JSON ("revision", "generated_ms", "items"), written
/// once per snapshot and shared; empty when it could not be written.
const std::string& library_text(const core::library::LibrarySnapshot& snapshot);

/// A gzip member of `text` (deflate level 5); the zlib error text on failure. Blocks.
tl::expected<std::string, std::string> gzip(std::string_view text);

/// The title `item_id` of the snapshot, copied: 400 "malformed item id", 404 "no such item".
tl::expected<core::dto::ItemRecord, ApiError> item_of(
    const core::library::LibrarySnapshot& snapshot, std::string_view item_id);

/// 200 with the title's record as JSON.
http::Response item_response(const core::dto::ItemRecord& item);

/// GET /v1/library.
boost::asio::awaitable<http::Response> get_library(const ApiState& state, http::Request& req,
                                                   std::shared_ptr<LibraryRoute> route);

/// GET /v1/items/{item_id} for local titles.
boost::asio::awaitable<http::Response> get_item(const ApiState& state, http::Request& req);

}  // namespace keel::server::api::library
