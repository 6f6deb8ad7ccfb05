#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keel/core/enum_text.hpp"
#include "keel/core/error.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {

/// The code of an API error, written in the body as its snake_case text. Headset apps branch
/// on it.
enum class ErrorCode {
  Forbidden,
  NotFound,
  NotReady,
  RangeNotSatisfiable,
  BadRequest,
  Internal,
  NotLinked,
  PlexUnreachable,
};

/// The HTTP status that goes with a code.
std::uint16_t error_code_status(ErrorCode code) noexcept;

/// The one error of the HTTP API, answered as {"error":{"code":…,"message":…}}.
struct ApiError {
  ErrorCode code = ErrorCode::Internal;
  std::uint16_t status = 500;
  /// For people; sent unchanged.
  std::string message;
  /// One extra response header (name, value), replacing a header of the same name.
  std::optional<std::pair<std::string, std::string>> header;

  /// The code's status, no header.
  ApiError(ErrorCode c, std::string msg);

  static ApiError not_found(std::string msg) { return {ErrorCode::NotFound, std::move(msg)}; }
  /// 416 with Content-Range "bytes */<length>".
  static ApiError range_not_satisfiable(std::uint64_t length);
  /// The error that replaces an answer with `status` made without this type: its body text
  /// cleaned and cut to 200 characters, else the status's reason phrase in lower case.
  static ApiError rejection(unsigned status, std::string_view body_text);
  /// A core error as the API answers it. Only the not-implemented text reaches the client;
  /// other texts go to the log.
  static ApiError from_core(const core::Error& e);

  /// The JSON answer; consumes the error.
  transport::http::Response into_response() &&;
  /// ApiError { code: NotFound, status: 404, message: "…", header: None }
  std::string debug() const;
};

}  // namespace keel::server::api

template <>
struct keel::core::EnumTexts<keel::server::api::ErrorCode> {
  static constexpr EnumTable<keel::server::api::ErrorCode, 8> table{
      "ErrorCode",
      {"forbidden", "not_found", "not_ready", "range_not_satisfiable", "bad_request", "internal",
       "not_linked", "plex_unreachable"}};
};
