/*
 * Builds the API's errors and turns them into JSON responses. Each error carries a code, an HTTP
 * status, a message and at most one extra header. The status normally follows from the code, but
 * some constructors replace it afterwards, so the two must be read separately. Errors from the
 * core library are translated here, and the details of unexpected ones go to the log, not to the
 * client.
 */
#include "keel/server/api/error.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"

namespace keel::server::api {

namespace http = transport::http;

namespace {

// Counts decoded characters, not bytes, so cutting a message never splits a UTF-8 sequence.
constexpr std::size_t kRejectionChars = 200;

}  // namespace

// Two codes can share a status: NotReady and NotLinked both give 409, so clients must read the
// code to tell them apart.
std::uint16_t error_code_status(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Forbidden:
      return 403;
    case ErrorCode::NotFound:
      return 404;
    case ErrorCode::NotReady:
      return 409;
    case ErrorCode::RangeNotSatisfiable:
      return 416;
    case ErrorCode::BadRequest:
      return 400;
    case ErrorCode::Internal:
      return 500;
    case ErrorCode::NotLinked:
      return 409;
    case ErrorCode::PlexUnreachable:
      return 502;
  }
  // Reached only for a value outside the listed codes.
  return 500;
}

ApiError::ApiError(ErrorCode c, std::string msg)
    : code(c), status(error_code_status(c)), message(std::move(msg)) {}

ApiError ApiError::range_not_satisfiable(std::uint64_t length) {
  ApiError e(ErrorCode::RangeNotSatisfiable, "the requested range is outside the file");
  e.header.emplace("Content-Range", "bytes */" + std::to_string(length));
  return e;
}

// Turns a plain-text refusal into an ApiError. The text is cut, control characters become spaces
// and the ends are trimmed; if nothing is left, the lowercased reason phrase of the status is
// used.
ApiError ApiError::rejection(unsigned status, std::string_view body_text) {
  std::u32string chars = core::text::decode_utf8_lossy(body_text);
  if (chars.size() > kRejectionChars) chars.resize(kRejectionChars);
  for (char32_t& c : chars) {
    if (core::text::is_control(c)) c = U' ';
  }
  std::string message = core::text::trim_white_space(core::text::encode_utf8(chars));
  if (message.empty()) {
    const std::string_view phrase = http::reason_phrase(status);
    message = phrase.empty() ? std::string("request failed") : core::ascii::lowered(phrase);
  }
  ErrorCode code = ErrorCode::BadRequest;
  if (status == 403) {
    code = ErrorCode::Forbidden;
  } else if (status == 404) {
    code = ErrorCode::NotFound;
  } else if (status >= 500 && status <= 599) {
    code = ErrorCode::Internal;
  }
  ApiError e(code, std::move(message));
  // Restores the caller's status over the one derived from the code: 422 keeps status 422 with the
  // code BadRequest.
  e.status = static_cast<std::uint16_t>(status);
  return e;
}

ApiError ApiError::from_core(const core::Error& e) {
  switch (e.kind()) {
    // A forbidden path is reported as a missing file, so the answer does not reveal that the path
    // was refused.
    case core::ErrorKind::PathNotAllowed:
      return not_found("no such file");
    case core::ErrorKind::Unimplemented: {
      ApiError out(ErrorCode::Internal, e.text());
      out.status = 501;
      return out;
    }
    default:
      KEEL_WARN("request failed other={}", e.text());
      return {ErrorCode::Internal, "internal error"};
  }
}

// Callable only on an expiring error, because the header strings are moved out. The message is
// escaped by the JSON helper, so quotes in it cannot break the body.
http::Response ApiError::into_response() && {
  std::string body = R"({"error":{"code":")";
  body += core::to_text(code);
  body += R"(","message":)";
  core::json::append_string(body, message);
  body += "}}";
  auto r = http::Response::with_body(status, "application/json", std::move(body));
  if (header) r.headers.set(std::move(header->first), std::move(header->second));
  return r;
}

// Text for diagnostics, with strings quoted and escaped; clients get into_response instead.
std::string ApiError::debug() const {
  std::string out = "ApiError { code: ";
  out += core::to_text(code);
  out += ", status: " + std::to_string(status) + ", message: " + core::json::debug_quote(message);
  out += ", header: ";
  if (header) {
    out += "Some((" + core::json::debug_quote(header->first) + ", " +
           core::json::debug_quote(header->second) + "))";
  } else {
    out += "None";
  }
  return out + " }";
}

}  // namespace keel::server::api
