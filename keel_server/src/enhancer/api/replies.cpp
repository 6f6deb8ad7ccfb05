/*
 * Translates between the enhancer worker's HTTP answers and the API's own responses and errors. A
 * 200 or 206 is rebuilt with a fresh set of headers, and other statuses become an ApiError whose
 * text and headers are chosen here. The remaining helpers build a reply from bytes already in
 * memory, and read or extend query strings.
 */
#include "keel/server/enhancer/replies.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "enhancer/api/unsigned.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"

namespace keel::server::api::enhanced {

namespace http = transport::http;
namespace {

constexpr std::string_view kLate = "the PC's enhancer could not produce the segment in time";

// NotReady is given status 503 explicitly, since the same code also goes out as 409 below;
// Retry-After asks the client to try again after one second.
ApiError not_ready_503(std::string message) {
  ApiError e(ErrorCode::NotReady, std::move(message));
  e.status = 503;
  e.header = {"Retry-After", "1"};
  return e;
}

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::uint64_t length_of_416(const std::optional<std::string>& content_range) {
  if (!content_range || !visible_or_tab(*content_range)) return 0;
  std::string_view v = *content_range;
  if (v.size() < 8 || v.substr(0, 8) != "bytes */") return 0;
  const std::string rest = core::text::trim_white_space(v.substr(8));
  return detail::parse_unsigned(rest, UINT64_MAX).value_or(0);
}

// The worker's own words are passed on only when they are valid UTF-8 and, once trimmed, one line
// of 1 to 300 bytes; otherwise the fixed text stands in.
std::string message_of_503(const std::string& body) {
  if (!core::text::is_valid_utf8(body)) return std::string(kLate);
  std::string t = core::text::trim_white_space(body);
  if (t.empty() || t.size() > 300 || t.find('\n') != std::string::npos) return std::string(kLate);
  return "the enhancer: " + t;
}

ApiError not_built() { return ApiError(ErrorCode::Internal, "response could not be built"); }

}  // namespace

tl::expected<http::Response, ApiError> into_api_response(enhancer::WorkerAnswer reply,
                                                         http::Method method,
                                                         std::string_view default_type) {
  switch (reply.status) {
    case 200:
    case 206:
      break;
    case 400:
      return tl::unexpected(ApiError(ErrorCode::BadRequest, "invalid enhanced stream request"));
    case 404:
      return tl::unexpected(ApiError(ErrorCode::NotFound, "no such item or segment"));
    case 409: {
      ApiError e(ErrorCode::NotReady, "another enhanced stream replaced this one");
      e.status = 409;
      return tl::unexpected(std::move(e));
    }
    case 416:
      return tl::unexpected(ApiError::range_not_satisfiable(length_of_416(reply.content_range)));
    // Statuses not named above, a worker's 500 included, reach the client as a 503 it can retry.
    default:
      return tl::unexpected(not_ready_503(message_of_503(reply.body)));
  }
  try {
    const bool head = method == http::Method::Head;
    std::string length;
    if (head) {
      std::uint64_t n = 0;
      // A HEAD answer has no body to measure, so the length comes from the worker's header, and a
      // missing or unreadable one counts as 0.
      if (reply.content_length && visible_or_tab(*reply.content_length)) {
        n = detail::parse_unsigned(*reply.content_length, UINT64_MAX).value_or(0);
      }
      length = std::to_string(n);
    } else {
      // The size is taken here because the body is moved away further down.
      length = std::to_string(reply.body.size());
    }
    http::Response res;
    res.status = reply.status;
    res.headers.add("Content-Type",
                    reply.content_type ? *reply.content_type : std::string(default_type));
    res.headers.add("Content-Length", std::move(length));
    res.headers.add("Accept-Ranges", "bytes");
    res.headers.add("Cache-Control", "no-store");
    if (reply.content_range) res.headers.add("Content-Range", *reply.content_range);
    if (!head) res.body = http::Body::text(std::move(reply.body));
    return res;
  } catch (const std::exception&) {
    return tl::unexpected(not_built());
  }
}

ApiError map_enhancer_error(const enhancer::EnhancerError& error) {
  // For an Io failure the detail goes to the debug log and the client gets a fixed sentence; other
  // kinds put the error's text into the message.
  if (error.kind == enhancer::EnhancerError::Kind::Io) {
    KEEL_DEBUG("enhancer loopback request failed error={}", error.text);
    return not_ready_503("the PC's enhancer did not answer in time");
  }
  return not_ready_503("the PC's enhancer is not running (" + error.text + ")");
}

tl::expected<http::Response, ApiError> processor_reply(http::Method method, std::string bytes) {
  try {
    http::Response res;
    res.headers.add("Content-Type", "video/mp4");
    // The length is written before the bytes are moved, and a HEAD reply keeps it although it gets
    // no body.
    res.headers.add("Content-Length", std::to_string(bytes.size()));
    if (method != http::Method::Head) res.body = http::Body::text(std::move(bytes));
    return res;
  } catch (const std::exception&) {
    return tl::unexpected(not_built());
  }
}

std::string with_rate(std::string path, std::optional<std::uint32_t> rate) {
  if (!rate) return path;
  // "/a?x=1" with rate 60 becomes "/a?x=1&rate=60", while "/a" becomes "/a?rate=60".
  path += path.find('?') != std::string::npos ? '&' : '?';
  path += "rate=";
  path += std::to_string(*rate);
  return path;
}

bool query_has_number(std::string_view query, std::string_view key) {
  bool number = false;
  detail::any_piece(query, [&](std::string_view piece) {
    // The size test comes first so that piece[key.size()] is in range. With key "rate",
    // "rate=x&rate=5" gives false here, whereas query_number would go on to the 5.
    if (piece.size() <= key.size() || piece.substr(0, key.size()) != key ||
        piece[key.size()] != '=') {
      return false;
    }
    // Only the first piece of the key counts.
    number = detail::parse_unsigned(piece.substr(key.size() + 1), UINT32_MAX).has_value();
    return true;
  });
  return number;
}

}  // namespace keel::server::api::enhanced
