/*
 * Turns a request body into a value in stages, each with its own plain-text refusal: 415 for a
 * content type that is not JSON, 400 for text that does not parse, 422 for JSON that the caller's
 * converter does not accept. The converter makes a second pass over the same bytes, so it only
 * ever sees text that has parsed.
 */
#include "keel/server/api/json_body.hpp"

#include "keel/core/ascii.hpp"

namespace keel::server::api {

namespace http = transport::http;
namespace {

http::Response plain(unsigned status, std::string text) {
  return http::Response::with_body(status, "text/plain; charset=utf-8", std::move(text));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) noexcept {
  // Parameters and case do not count: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a semicolon `find` gives npos, and `substr` keeps the whole value.
  const std::string type =
      core::ascii::lowered(trim(content_type.substr(0, content_type.find(';'))));
  if (!type.starts_with("application/")) return false;
  // 12 is the length of "application/".
  const std::string_view subtype = std::string_view(type).substr(12);
  // Something must stand before the suffix: "problem+json" passes, a bare "+json" has just 5
  // characters and does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

tl::expected<void, http::Response> read_json_body(
    const http::Request& req, const std::function<bool(core::json::Reader&)>& read) {
  const auto type = req.headers.get("Content-Type");
  if (!type || !is_json_content_type(*type)) {
    return tl::make_unexpected(
        plain(415, "Expected request with `Content-Type: application/json`"));
  }
  // Syntax first, duplicates allowed: a key given twice is the converter's refusal (422), not
  // text that fails to parse (400).
  if (auto parsed = core::json::parse(req.body); !parsed) {
    return tl::make_unexpected(
        plain(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
  }
  core::json::Reader r(req.body);
  // `failed` is asked even when the converter returned true, so an error it overlooked still
  // refuses the body.
  if (!read(r) || r.failed() || !r.finish()) {
    // A converter may return false without setting an error on the reader; the text is then
    // "invalid body".
    return tl::make_unexpected(
        unfit_json_body(r.failed() ? r.error().text() : std::string("invalid body")));
  }
  return {};
}

tl::expected<core::json::Value, http::Response> read_json_document(const http::Request& req) {
  core::json::Value doc;
  auto read = read_json_body(req, [&doc](core::json::Reader& r) {
    return r.read_value(doc, /*reject_duplicate_keys=*/true);
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return doc;
}

http::Response unfit_json_body(std::string_view why) {
  return plain(422,
               "Failed to deserialize the JSON body into the target type: " + std::string(why));
}

}  // namespace keel::server::api
