#pragma once

#include <functional>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/transport/http/message.hpp"

/// The one reader of JSON request bodies. Its refusals are plain-text answers, before the
/// handler goes on: 415 "Expected request with `Content-Type: application/json`" without a
/// JSON content type, 400 "Failed to parse the request body as JSON: …" for text that is not
/// one JSON value, 422 "Failed to deserialize the JSON body into the target type: …" for JSON
/// that the record converter refuses, a key given twice among them.
namespace keel::server::api {

/// Whether a Content-Type names JSON: "application/json" or an application type with the
/// suffix "+json", parameters allowed, ASCII case ignored.
bool is_json_content_type(std::string_view content_type) noexcept;

/// Reads the body with a record converter over a pull reader: `read` gets the reader at the
/// start of the body and returns false after failing it; the body must hold nothing after the
/// record. The reader's positioned message follows the 422 text.
tl::expected<void, transport::http::Response> read_json_body(
    const transport::http::Request& req, const std::function<bool(core::json::Reader&)>& read);

/// Reads the body as one document for a converter over values; a key given twice anywhere is
/// refused here with 422 "duplicate field `k` at line L column C".
tl::expected<core::json::Value, transport::http::Response> read_json_document(
    const transport::http::Request& req);

/// The 422 answer for a converter's refusal of a document read by `read_json_document`.
transport::http::Response unfit_json_body(std::string_view why);

}  // namespace keel::server::api
