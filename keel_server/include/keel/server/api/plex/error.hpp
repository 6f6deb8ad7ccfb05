#pragma once

#include "keel/server/api/error.hpp"
#include "keel/server/plex/error.hpp"

namespace keel::server::api::plex {

/// The one mapping of a Plex client failure to the API's error, for every handler that reads
/// Plex: not linked 409 not_linked "Link Plex in Vorelan Server on your PC."; Plex's 404: 404
/// not_found "Plex has no such title"; anything else 502 plex_unreachable with the error's
/// text. No extra header.
ApiError plex_error(const server::plex::PlexError& error);

}  // namespace keel::server::api::plex
