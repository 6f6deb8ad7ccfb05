#pragma once

#include <string_view>

#include "keel/transport/http/message.hpp"

namespace keel::server::api::conditional {

/// Whether an If-None-Match header of the request matches `etag` (weak comparison, "*").
bool if_none_match_hits(const transport::http::Headers& headers, std::string_view etag);

/// Whether an Accept-Encoding header allows gzip (q above 0, or a q that is not a number).
bool accepts_gzip(const transport::http::Headers& headers);

}  // namespace keel::server::api::conditional
