#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/download_repackage.hpp"
#include "keel/server/plex/model/media.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The pieces of the download answers: file names and header values, the body that follows a
/// running repackage and the answer of a finished copy.
namespace keel::server::jellyfin::download {

/// The header that names the kind of a download: "original" or "repackage".
inline constexpr std::string_view kKindHeader = "X-Vorelan-Download";

/// Bytes one read of a growing copy hands on at most.
inline constexpr std::uint64_t kFollowChunk = 1024 * 1024;

/// Every character that is neither a Unicode letter or digit nor one of " -_.()" as "_".
std::string safe_name(std::string_view title);

/// The title's `safe_name`, trimmed of white space and then of "." at both ends; the rating
/// key when nothing is left.
std::string file_stem(const plex::Metadata& title);

/// Space, "!", "#" to "[" and "]" to "~" kept; every other character (also each non-ASCII
/// one) as "_".
std::string ascii_name(std::string_view name);

/// "attachment; filename=\"<ascii_name>\"; filename*=UTF-8''<percent-encoded name>".
std::string disposition(std::string_view name);

/// "\"plex-<id>-<stamp>-<size>\"": the stamp is the fifth "/" piece of the key ("0" when
/// missing or empty), the size 0 when unknown.
std::string original_etag(const plex::Part& part);

/// Up to `most` bytes of `path` from `offset`; fewer or none at its end. Blocking.
tl::expected<std::string, core::IoError> read_from(const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t most);

/// The body of a copy being written: the partial copy from its first byte as it grows, then
/// the finished copy from the same offset once the repackage finished; it ends with an error
/// when the repackage failed. Reads run on the blocking pool one chunk at a time, as the client
/// takes them; dropping the body releases `status`.
transport::http::Body follow(std::filesystem::path partial, std::filesystem::path finished,
                             StatusReceiver status);

/// The finished copy as a file answer (ranges, conditional requests) with its own ETag,
/// "video/mp4", "no-store", Content-Disposition and the kind "repackage"; 404 "the repackaged
/// file is gone; ask again" when it cannot be opened.
tl::expected<transport::http::Response, api::ApiError> finished(
    const api::ApiState& state, const std::filesystem::path& path, std::uint64_t part_id,
    std::string_view file_name, transport::http::Method method,
    const transport::http::Headers& headers);

}  // namespace keel::server::jellyfin::download
