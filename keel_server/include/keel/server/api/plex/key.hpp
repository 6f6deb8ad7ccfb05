#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::api::plex {

/// A title id, section key or genre key from a client as a key that may go into a Plex path;
/// 400 bad_request "malformed Plex id" for any other text.
tl::expected<RemoteKey, ApiError> valid_key(std::string_view key);

}  // namespace keel::server::api::plex
