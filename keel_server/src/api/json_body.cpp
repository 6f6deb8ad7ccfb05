#include "keel/server/api/json_body.hpp"

#include "keel/core/json.hpp"

namespace keel::server::api {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

http::Response plain(unsigned status, std::string text) {
  return http::Response::with_body(status, "text/plain; charset=utf-8", std::move(text));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) noexcept {
  const std::string type = lowered(trim(content_type.substr(0, content_type.find(';'))));
  if (!type.starts_with("application/")) return false;
  const std::string_view subtype = std::string_view(type).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

tl::expected<void, http::Response> read_json_body(
    const http::Request& req, const std::function<bool(core::json::Reader&)>& read) {
  const auto type = req.headers.get("Content-Type");
  if (!type || !is_json_content_type(*type)) {
    return tl::make_unexpected(
        plain(415, "Expected request with `Content-Type: application/json`"));
  }
  // Syntax first, so that text that is not JSON is told apart from JSON of the wrong shape.
  if (auto parsed = core::json::parse(req.body); !parsed) {
    return tl::make_unexpected(
        plain(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
  }
  core::json::Reader r(req.body);
  if (!read(r) || r.failed() || !r.finish()) {
    const std::string why = r.failed() ? r.error().text() : std::string("invalid body");
    return tl::make_unexpected(
        plain(422, "Failed to deserialize the JSON body into the target type: " + why));
  }
  return {};
}

}  // namespace keel::server::api
