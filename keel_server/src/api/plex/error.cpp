/*
 * Turns a failed Plex call into the error a client gets: an unlinked account and a 404 keep their
 * own codes, everything else becomes PlexUnreachable.
 */
#include "keel/server/api/plex/error.hpp"

namespace keel::server::api::plex {

ApiError plex_error(const server::plex::PlexError& error) {
  using Kind = server::plex::PlexErrorKind;
  if (error.kind == Kind::NotLinked) {
    return {ErrorCode::NotLinked, "Link Plex in Vorelan Server on your PC."};
  }
  if (error.kind == Kind::Status && error.status == 404) {
    return {ErrorCode::NotFound, "Plex has no such title"};
  }
  return {ErrorCode::PlexUnreachable, error.text()};
}

}  // namespace keel::server::api::plex
