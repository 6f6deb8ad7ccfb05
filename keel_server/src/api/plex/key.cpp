/*
 * Parses key text from a request into a RemoteKey and answers BadRequest for whatever the parser
 * turns down.
 */
#include "keel/server/api/plex/key.hpp"

#include <utility>

namespace keel::server::api::plex {

tl::expected<RemoteKey, ApiError> valid_key(std::string_view key) {
  auto parsed = RemoteKey::parse(key);
  if (!parsed) return tl::make_unexpected(ApiError(ErrorCode::BadRequest, "malformed Plex id"));
  return std::move(*parsed);
}

}  // namespace keel::server::api::plex
