#pragma once

#include <functional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json_reader.hpp"
#include "keel/server/http/message.hpp"

namespace keel::server::api {

/// Whether a Content-Type names JSON: "application/json" or an application type with the
/// suffix "+json", parameters allowed, ASCII case ignored.
bool is_json_content_type(std::string_view content_type) noexcept;

/// Reads a request's JSON body the way every JSON route does, refusing with a plain-text answer
/// before the handler goes on: 415 "Expected request with `Content-Type: application/json`"
/// without a JSON content type, 400 "Failed to parse the request body as JSON: …" for text
/// that is not one JSON value, 422 "Failed to deserialize the JSON body into the target type:
/// …" when `read` refuses its shape. `read` gets a pull reader at the start of the body and
/// returns false after failing the reader; the body must hold nothing after the record.
tl::expected<void, http::Response> read_json_body(
    const http::Request& req, const std::function<bool(core::json::Reader&)>& read);

}  // namespace keel::server::api
