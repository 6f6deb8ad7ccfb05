#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"

namespace keel::server::api::plex {

/// Whether a title id, section key or genre key from a client may go into a Plex path: "jf_"
/// and exactly 32 hexadecimal digits (an upstream Jellyfin item), or 1 to 20 ASCII digits.
bool is_valid_key(std::string_view key) noexcept;

/// The key unchanged when `is_valid_key`; else 400 bad_request "malformed Plex id".
tl::expected<std::string, ApiError> valid_key(std::string_view key);

}  // namespace keel::server::api::plex
