#pragma once

#include <cstddef>
#include <functional>

#include "keel/transport/http/message.hpp"

namespace keel::server::api {

/// Longest error body the JSON error layer reads to use as the message.
inline constexpr std::size_t kRejectionBodyLimit = 4096;

/// Makes every answer with a status from 400 to 599 that is not JSON yet into the error body:
/// the old body (at most 4096 bytes) becomes the message, the old headers stay except those
/// that described the old body (Content-Length, Content-Type, Content-Encoding,
/// Transfer-Encoding, Content-Range, ETag, Content-Disposition). Answers for which
/// `leave_alone` (request, answer) holds pass unchanged.
transport::http::ServicePtr json_errors(
    transport::http::ServicePtr inner,
    std::function<bool(const transport::http::Request&, const transport::http::Response&)>
        leave_alone = {});

/// Notes each request on its connection (when it carries a `ConnectionContext`) with the
/// cleaned "x-client-name" it sent.
transport::http::ServicePtr client_name_layer(transport::http::ServicePtr inner);

}  // namespace keel::server::api
