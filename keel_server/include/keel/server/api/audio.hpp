#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/enums.hpp"
#include "keel/core/fsview/range_source.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/mp4/audio.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// A part's sound alone: its converted sound file, or an audio-only view of its own MP4.
namespace keel::server::api::media {

/// The file an audio layout was made for.
struct AudioLayoutKey {
  /// The path that was opened (canonical for files).
  std::filesystem::path path;
  std::string etag;
  std::uint64_t bytes = 0;
  std::int64_t modified_ms = 0;
  core::dto::ServingMode mode = core::dto::ServingMode::Direct;

  friend bool operator==(const AudioLayoutKey& a, const AudioLayoutKey& b);
};

/// Layouts kept by the process-wide layout cache, least recently used dropped first.
inline constexpr std::size_t kAudioLayoutEntries = 24;

/// The converted sound file of the part, none when it has none, or 400/404 for a bad id or a
/// missing part, or 409 with the library's note on why the converted sound is missing.
tl::expected<std::optional<ServedFile>, ApiError> transcoded_audio(
    const core::library::LibrarySnapshot& snapshot, std::string_view item_id,
    std::string_view part_id);

/// The audio layout of the file `key` names, from the process-wide cache or made from
/// `source` (without holding the cache's lock). Blocks: run it on the blocking pool.
tl::expected<std::shared_ptr<const core::mp4::AudioLayout>, core::mp4::AudioError>
cached_audio_layout(const AudioLayoutKey& key, const core::RangeSource& source);

/// GET and HEAD /v1/items/{item_id}/parts/{part_id}/audio: "audio/mp4" with ranges and
/// validators.
boost::asio::awaitable<transport::http::Response> get_audio(const ApiState& state,
                                                            transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> head_audio(const ApiState& state,
                                                             transport::http::Request& req);

}  // namespace keel::server::api::media
