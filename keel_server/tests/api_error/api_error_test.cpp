/*
 * Pins how errors turn into what a client or the log gets to read. The ApiError tests build an
 * error from a code, a failed request or a core error, then check its fields or the response made
 * from it. The ServerError test checks the plain text of each kind it builds. The expected strings
 * are compared whole, so a change of wording, spacing or JSON key order fails here.
 */
#include <gtest/gtest.h>

#include "keel/core/testing/captured_log.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/error.hpp"

using keel::core::IoError;
using keel::core::IoErrorKind;
using keel::server::api::ApiError;
using keel::server::api::ErrorCode;
namespace core = keel::core;

namespace {

// Fixes the pairing of code, wire text and HTTP status. Two codes share 409, so a client has to
// read the text to tell them apart.
TEST(ApiError, CodesCarryTheirStatusAndText) {
  struct Case {
    ErrorCode code;
    const char* text;
    unsigned status;
  };
  for (const Case c :
       {Case{ErrorCode::Forbidden, "forbidden", 403}, Case{ErrorCode::NotFound, "not_found", 404},
        Case{ErrorCode::NotReady, "not_ready", 409},
        Case{ErrorCode::RangeNotSatisfiable, "range_not_satisfiable", 416},
        Case{ErrorCode::BadRequest, "bad_request", 400}, Case{ErrorCode::Internal, "internal", 500},
        Case{ErrorCode::NotLinked, "not_linked", 409},
        Case{ErrorCode::PlexUnreachable, "plex_unreachable", 502}}) {
    // The message holds double quotes on purpose: the body stays valid JSON only if they are
    // escaped, as the backslashes in the raw string below expect.
    auto r = ApiError(c.code, "m \"q\"").into_response();
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body.data(),
              std::string(R"({"error":{"code":")") + c.text + R"(","message":"m \"q\""}})");
  }
}

TEST(ApiError, RangeNotSatisfiableNamesTheLength) {
  auto e = ApiError::range_not_satisfiable(1'048'576);
  // The debug text is taken first because into_response is called on the moved error below.
  EXPECT_EQ(e.debug(),
            R"(ApiError { code: range_not_satisfiable, status: 416, message: "the requested range )"
            R"(is outside the file", header: Some(("Content-Range", "bytes */1048576")) })");
  auto r = std::move(e).into_response();
  EXPECT_EQ(r.status, 416u);
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes */1048576");
  EXPECT_EQ(
      r.body.data(),
      R"({"error":{"code":"range_not_satisfiable","message":"the requested range is outside the file"}})");
}

// A rejection keeps the status it came with, even where the chosen code has another one of its
// own: 415 stays 415 under BadRequest, which alone gives 400.
TEST(ApiError, RejectionsKeepTheirStatusAndCleanTheirText) {
  struct Case {
    unsigned status;
    std::string text;
    ErrorCode code;
    std::string message;
  };
  // Long text is cut to 200 characters. Text with nothing printable gives way to the status's
  // usual phrase, or to "request failed" for 599, which has none. In the last case replace(0, 0,
  // ...) inserts a two-byte letter before the z's, so 150 + 1 + 49 characters make 201 bytes.
  const Case cases[] = {
      {415, "Expected request with `Content-Type: application/json`", ErrorCode::BadRequest,
       "Expected request with `Content-Type: application/json`"},
      {400, std::string(300, 'x'), ErrorCode::BadRequest, std::string(200, 'x')},
      {422, "\n", ErrorCode::BadRequest, "unprocessable entity"},
      {405, "", ErrorCode::BadRequest, "method not allowed"},
      {503, "", ErrorCode::Internal, "service unavailable"},
      {403, " no\tway\x01 ", ErrorCode::Forbidden, "no way"},
      {404, "gone", ErrorCode::NotFound, "gone"},
      {599, "", ErrorCode::Internal, "request failed"},
      // Characters, not bytes, are counted.
      {400, std::string(150, 'a') + std::string(100, 'z').replace(0, 0, "\xC3\xA9"),
       ErrorCode::BadRequest, std::string(150, 'a') + "\xC3\xA9" + std::string(49, 'z')},
  };
  for (const auto& c : cases) {
    const auto e = ApiError::rejection(c.status, c.text);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.message, c.message) << c.status;
    EXPECT_FALSE(e.header.has_value());
  }
}

TEST(ApiError, CoreErrorsRevealOnlyTheNotImplementedText) {
  const auto path = ApiError::from_core(core::Error::path_not_allowed());
  EXPECT_EQ(path.status, 404u);
  EXPECT_EQ(path.code, ErrorCode::NotFound);
  EXPECT_EQ(path.message, "no such file");

  const auto ni = ApiError::from_core(core::Error::unimplemented("plex"));
  // The status is 501 although the code is Internal, which alone gives 500.
  EXPECT_EQ(ni.status, 501u);
  EXPECT_EQ(ni.code, ErrorCode::Internal);
  EXPECT_EQ(ni.message, "not implemented yet (owner: plex)");

  // Capture starts just before the i/o error is converted, so the log must hold that one line. The
  // detail goes to the log while the client gets only "internal error".
  keel::core::testing::CapturedLog log;
  const auto io =
      ApiError::from_core(core::Error::io(IoError::message(IoErrorKind::Other, "disk on fire")));
  EXPECT_EQ(io.status, 500u);
  EXPECT_EQ(io.message, "internal error");
  EXPECT_EQ(log.text(), "warning request failed other=i/o error: disk on fire\n");
}

TEST(ServerError, TextsOfEveryKind) {
  using keel::server::Error;
  EXPECT_EQ(Error::unimplemented("mdns").text(), "not implemented yet (owner: mdns)");
  EXPECT_EQ(Error::mdns("no daemon").text(), "mDNS error: no daemon");
  EXPECT_EQ(Error::io(IoError::message(IoErrorKind::Other, "bad")).text(), "i/o error: bad");
  EXPECT_EQ(Error::invalid_settings("port").text(), "invalid settings: port");
  EXPECT_EQ(Error::apply_failed("busy").text(), "the server could not apply the settings: busy");
  EXPECT_EQ(Error::state("stopped").text(), "server is stopped");
  // A plain error adds no prefix to its text, unlike the mDNS, i/o and settings kinds above.
  EXPECT_EQ(Error::plain("just this").text(), "just this");
  EXPECT_EQ(Error::core(core::Error::path_not_allowed()).text(),
            "path is outside the library folders and the cache");
}

}  // namespace
