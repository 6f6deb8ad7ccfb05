/*
 * Checks how the answers of the enhancer's worker become replies to the API's client. Successful
 * answers pass through with headers set anew, while failures turn into errors with the server's
 * own status, code and text. A separate mapping covers the case where the worker gave no answer at
 * all. The rest are small helpers: a reply made from bytes already at hand, adding a rate to a
 * path and looking for a number in a query.
 */
#include "keel/server/enhancer/replies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keel::server::api::enhanced {

namespace http = transport::http;
namespace {

using enhancer::EnhancerError;
using enhancer::WorkerAnswer;

// The optional fields of the answer stay unset, so a test adds just the headers it is about.
WorkerAnswer answer(std::uint16_t status, std::string body = "") {
  WorkerAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

std::string header(const http::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  // The marker keeps a header that is absent apart from one that is there but empty.
  return v ? std::string(*v) : "<none>";
}

TEST(IntoApiResponse, WorkerErrorsBecomeTheServersOwnTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::uint16_t want_status;
    ErrorCode code;
    std::string message;
  };
  const std::string late = "the PC's enhancer could not produce the segment in time";
  // For 400, 404 and 409 the text is fixed and the worker's body is ignored. The other statuses
  // here, even 301, become 503 and quote the body after trimming, if it is a single line of valid
  // UTF-8 that is not empty or too long: 300 letters pass, 301 do not. Otherwise the text of late
  // is used. The trimming also covers the no-break space after "moved".
  const Case cases[] = {
      {400, "bad key\n", 400, ErrorCode::BadRequest, "invalid enhanced stream request"},
      {404, "", 404, ErrorCode::NotFound, "no such item or segment"},
      {409, "Another title or setting is playing now.\n", 409, ErrorCode::NotReady,
       "another enhanced stream replaced this one"},
      {503, "still preparing\n", 503, ErrorCode::NotReady, "the enhancer: still preparing"},
      {500, "", 503, ErrorCode::NotReady, late},
      {500, "one\ntwo\n", 503, ErrorCode::NotReady, late},
      {500, std::string(301, 'x'), 503, ErrorCode::NotReady, late},
      {502, std::string(300, 'x'), 503, ErrorCode::NotReady,
       "the enhancer: " + std::string(300, 'x')},
      {500, "\xff\xfe", 503, ErrorCode::NotReady, late},
      {301, "  moved \u00a0", 503, ErrorCode::NotReady, "the enhancer: moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto a = answer(c.status, c.body);
    // The worker's own waiting time must not reach the client: each 503 below says 1, not 7.
    a.retry_after = "7";
    auto r = into_api_response(std::move(a), http::Method::Get, "video/mp4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, c.want_status);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    if (c.want_status == 503) {
      ASSERT_TRUE(r.error().header.has_value());
      EXPECT_EQ(r.error().header->first, "Retry-After");
      EXPECT_EQ(r.error().header->second, "1");
    } else {
      EXPECT_FALSE(r.error().header.has_value());
    }
  }
}

TEST(IntoApiResponse, RangeNotSatisfiableCarriesTheWorkersLength) {
  struct Case {
    std::optional<std::string> content_range;
    std::string want;
  };
  const Case cases[] = {{"bytes */5000", "bytes */5000"}, {std::nullopt, "bytes */0"},
                        {"bytes */ +77 ", "bytes */77"},  {"bytes */x", "bytes */0"},
                        {"bytes 0-1/9", "bytes */0"},     {"bytes */5\x01", "bytes */0"}};
  for (const auto& c : cases) {
    auto a = answer(416);
    a.content_range = c.content_range;
    auto r = into_api_response(std::move(a), http::Method::Get, "video/mp4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 416);
    ASSERT_TRUE(r.error().header.has_value());
    EXPECT_EQ(r.error().header->second, c.want);
  }
}

TEST(IntoApiResponse, PartialAnswerPassesWithItsHeaders) {
  // The worker's content type must win over the default given in the call, so the two differ on
  // purpose. Its retry_after is dropped, because a successful answer has nothing to wait for.
  auto a = answer(206, std::string(100, 'b'));
  a.content_range = "bytes 0-99/1000";
  a.content_type = "video/mp4";
  a.retry_after = "3";
  auto r = into_api_response(std::move(a), http::Method::Get, "application/json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 206u);
  EXPECT_EQ(header(*r, "Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(header(*r, "Content-Length"), "100");
  EXPECT_EQ(header(*r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(*r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(*r, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(*r, "Retry-After"), "<none>");
  EXPECT_EQ(r->body.data(), std::string(100, 'b'));
}

TEST(IntoApiResponse, HeadTakesTheWorkersLengthAndSendsNoBody) {
  struct Case {
    std::optional<std::string> length;
    std::string want;
  };
  // A HEAD answer has no body to measure, so the length comes from the worker's header. The plus
  // sign is accepted and removed. The last value is above 18446744073709551615, the 64-bit limit,
  // and gives 0 like any other unreadable one.
  const Case cases[] = {{"1048576", "1048576"}, {std::nullopt, "0"}, {"+12", "12"},
                        {"12x", "0"},           {"1\x7f", "0"},      {"99999999999999999999", "0"}};
  for (const auto& c : cases) {
    auto a = answer(200);
    a.content_length = c.length;
    auto r = into_api_response(std::move(a), http::Method::Head, "video/mp4");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(header(*r, "Content-Length"), c.want);
    EXPECT_TRUE(r->body.data().empty());
  }
}

TEST(IntoApiResponse, DefaultContentTypeAndJsonUnchanged) {
  // The worker named no content type, so the one given in the call is used.
  auto r = into_api_response(answer(200, "#EXTM3U\n"), http::Method::Get,
                             "application/vnd.apple.mpegurl");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(header(*r, "Content-Type"), "application/vnd.apple.mpegurl");
  auto status = answer(200, "{\"a\":1}");
  status.content_type = "application/json";
  auto s = into_api_response(std::move(status), http::Method::Get, "application/json");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->body.data(), "{\"a\":1}");
}

TEST(MapEnhancerError, BothKindsAskTheClientToRetry) {
  auto io = map_enhancer_error(EnhancerError::io_error(
      core::IoError::message(core::IoErrorKind::TimedOut, "enhancer request timed out")));
  EXPECT_EQ(io.status, 503);
  EXPECT_EQ(io.code, ErrorCode::NotReady);
  // The error's own words, "enhancer request timed out", do not appear in this text; for the
  // unavailable kind below, the reason is quoted in brackets.
  EXPECT_EQ(io.message, "the PC's enhancer did not answer in time");
  ASSERT_TRUE(io.header);
  EXPECT_EQ(io.header->second, "1");
  auto off = map_enhancer_error(EnhancerError::unavailable("fake probe failed"));
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.message, "the PC's enhancer is not running (fake probe failed)");
  ASSERT_TRUE(off.header);
  EXPECT_EQ(off.header->first, "Retry-After");
}

TEST(ProcessorReply, LengthForGetAndHead) {
  auto get = processor_reply(http::Method::Get, "abcd");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(header(*get, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(*get, "Content-Length"), "4");
  EXPECT_EQ(get->body.data(), "abcd");
  auto head = processor_reply(http::Method::Head, "abcd");
  ASSERT_TRUE(head.has_value());
  // Here the bytes are at hand, so HEAD reports their real length, 4, and then leaves them out.
  // The worker's HEAD answers above depend on a header instead.
  EXPECT_EQ(header(*head, "Content-Length"), "4");
  EXPECT_TRUE(head->body.data().empty());
}

TEST(WithRate, AddsAfterQuestionMarkOrAmpersand) {
  // A path without a query gets a question mark, one that has a query gets an ampersand, and
  // without a rate the path stays as it was.
  EXPECT_EQ(with_rate("/v1/enhanced/i/seg/3", 1800), "/v1/enhanced/i/seg/3?rate=1800");
  EXPECT_EQ(with_rate("/v1/enhanced/i/seg/3?a=1", 1800), "/v1/enhanced/i/seg/3?a=1&rate=1800");
  EXPECT_EQ(with_rate("/p", std::nullopt), "/p");
}

TEST(QueryHasNumber, OnlyTheFirstPieceOfTheKeyCounts) {
  // The first maxh is not a number, and that settles it; the valid 720 after it is not looked at.
  EXPECT_FALSE(query_has_number("maxh=abc&maxh=720", "maxh"));
  EXPECT_TRUE(query_has_number("x=1&abr=+5000", "abr"));
  EXPECT_FALSE(query_has_number("abr=", "abr"));
  // A sign needs digits after it: "+5000" counts as a number, "+" alone does not.
  EXPECT_FALSE(query_has_number("abr=+", "abr"));
  EXPECT_FALSE(query_has_number("abr=-", "abr"));
  // The number must fit 32 unsigned bits, so 4294967296 is refused and 4294967295 is the largest
  // accepted.
  EXPECT_FALSE(query_has_number("abr=4294967296", "abr"));
  EXPECT_TRUE(query_has_number("abr=4294967295", "abr"));
  // The key must match as a whole; "abr" at the start of "abrx" is not enough.
  EXPECT_FALSE(query_has_number("abrx=1", "abr"));
  EXPECT_FALSE(query_has_number("", "abr"));
}

}  // namespace
}  // namespace keel::server::api::enhanced
