#pragma once

#include <string_view>

#include "keel/server/http/message.hpp"

namespace keel::server::api::conditional {

/// Whether an If-None-Match header of the request matches `etag` (weak comparison, "*").
bool if_none_match_hits(const http::Headers& headers, std::string_view etag);

/// Whether an Accept-Encoding header allows gzip (q above 0, or a q that is not a number).
bool accepts_gzip(const http::Headers& headers);

}  // namespace keel::server::api::conditional
