#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// The sidecar subtitle files of library parts, served whole.
namespace keel::server::api::subtitles {

/// The largest subtitle file served; one byte more is refused.
inline constexpr std::uint64_t kSizeLimit = 1024 * 1024;

/// A subtitle file read whole, with the size and time its metadata gave.
struct SubtitleFile {
  std::vector<std::uint8_t> content;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
};

/// Reads the subtitle file at `index` of the part on the blocking pool, through the safe
/// opening. 404 "no such part" / "no such subtitle", the opening's errors, 409 for a file over
/// the limit (checked on the opened descriptor before any buffer exists) or a failed read, 500
/// when the blocking task fails.
boost::asio::awaitable<tl::expected<SubtitleFile, ApiError>> subtitle_file(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot, media::FileEnv env,
    core::dto::PartId part_id, std::uint32_t index);

/// "\"sub-<size>-<modified_ms>-<first 4 bytes of the content's SHA-256 in hex>\"".
std::string subtitle_etag(std::span<const std::uint8_t> content, std::uint64_t size,
                          std::int64_t modified_ms);

/// "text/vtt" for the format "vtt" exactly, else "application/x-subrip".
std::string_view subtitle_content_type(std::string_view format) noexcept;

/// The router's refusal of a path number that is no unsigned 32-bit decimal: 400 in plain
/// text, "Invalid URL: Cannot parse `<key>` with value `<value>` to a `u32`".
transport::http::Response path_rejection(std::string_view key, std::string_view value);

/// The answer for one subtitle file of a part; `item_id` is not looked at.
boost::asio::awaitable<transport::http::Response> subtitle(
    const ApiState& state, std::string_view item_id, std::string_view part_id, std::uint32_t index,
    transport::http::Method method, const transport::http::Headers& headers);

/// GET and HEAD /v1/items/{item_id}/parts/{part_id}/subtitles/{index}.
boost::asio::awaitable<transport::http::Response> get_subtitle(const ApiState& state,
                                                               transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> head_subtitle(const ApiState& state,
                                                                transport::http::Request& req);

}  // namespace keel::server::api::subtitles
