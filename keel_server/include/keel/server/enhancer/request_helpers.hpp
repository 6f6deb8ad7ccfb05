#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"

/// Strict readers of an enhanced-stream request: the item and its worker slot, the segment,
/// the query, and the port the worker calls back on.
namespace keel::server::api::enhanced {

/// The text before a last "~1" (also "~+1", "~01") and slot 1; otherwise the whole text and
/// slot 0.
std::pair<std::string_view, unsigned> split_slot(std::string_view item);

/// What decides whether a catalogue title may be streamed, beyond its parts' serving modes;
/// the library snapshot provides both tests. Absent tests: the title plays off the headset,
/// and no unsupported part has a usable entry.
struct StreamGate {
  std::function<bool(const core::dto::ItemRecord&)> plays_off_headset;
  std::function<bool(const core::dto::PartRecord&)> usable_unsupported;
};

/// The item id (without the slot suffix) and the slot: 400 "malformed item id", 404 "no such
/// item", 409 not_ready "the item is not ready to stream". Plex and upstream Jellyfin ids are
/// checked by form only.
tl::expected<std::pair<std::string, unsigned>, ApiError> enhanced_item(
    const core::library::LibrarySnapshot& snapshot, std::string_view item,
    const StreamGate& gate = {});

/// The worker path with the client's query ("?" and the query as received), which must be
/// visible ASCII without "#": else 400 "malformed query string".
tl::expected<std::string, ApiError> with_query(std::string path, std::string_view request_uri);

/// The number of the first "key=" piece holding an unsigned 32-bit number.
std::optional<std::uint32_t> query_number(std::string_view query, std::string_view key);

/// The query's first "&"-piece that begins with "cpu=" is exactly "cpu=1": the stream is made
/// by FFmpeg on the processor. One rule for the video, its playlists and its subtitles, so that
/// "cpu=0&cpu=1" cannot send the picture one way and the subtitles the other.
bool processor_query(std::string_view query) noexcept;
/// `processor_query` of the URI's query.
bool on_processor(std::string_view request_uri);

/// A segment number, with or without ".m4s": else 400 "malformed segment number".
tl::expected<std::uint32_t, ApiError> parse_segment(std::string_view segment);

/// The port the server listens on; before it listens, the settings' port, or 47800 for 0.
std::uint16_t companion_port(std::optional<std::uint16_t> listening_port,
                             std::uint16_t settings_port) noexcept;

}  // namespace keel::server::api::enhanced
