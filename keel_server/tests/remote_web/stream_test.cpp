// The web door's stream format: frames, request heads read strictly, requests built from them
// and response heads written with only the fields that can travel.

#include "keel/server/remote/web/stream.hpp"

#include <gtest/gtest.h>

namespace keel::server::remote::web_door {
namespace {

TEST(WebDoorFrame, CarriesTheStreamIdBigEndianAndShortMessagesAreNoFrames) {
  const std::string f = frame(4294967295u, Kind::Body, "abc");
  // The literal is split because "\x01abc" would read a, b and c as further hex digits. Eight
  // bytes: four of stream id, one of kind, three of payload.
  EXPECT_EQ(f, std::string("\xFF\xFF\xFF\xFF\x01" "abc", 8));
  const auto read = read_frame(frame(0x01020304u, Kind::Credit, ""));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stream, 0x01020304u);
  EXPECT_EQ(read->kind, 5);
  EXPECT_TRUE(read->payload.empty());
  // Four bytes hold a stream id but no kind. The Credit frame above has five and an empty payload,
  // which is the shortest message that still is a frame.
  EXPECT_FALSE(read_frame(std::string(4, '\0')));
}

TEST(WebDoorRequestHead, IsReadStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A head may be an object or an array by position, where the header list can be left off.
  // Unknown keys and trailing blanks are let through; a missing or repeated key, a wrong type, a
  // header without a value and other trailing text are not.
  const std::vector<Case> cases{
      {R"({"method":"GET","url":"/v1/hello"})", true},
      {R"({"method":"GET","url":"/","headers":[["A","b"],["A","c"]],"other":1})", true},
      {R"(["POST","/x",[["k","v"]]])", true},
      {R"(["POST","/x"])", true},
      {R"({"method":"GET","url":"/"} )", true},
      {R"({"method":"GET"})", false},
      {R"({"url":"/"})", false},
      {R"({"method":"GET","url":"/","url":"/b"})", false},
      {R"({"method":1,"url":"/"})", false},
      {R"({"method":"GET","url":"/","headers":[["only"]]})", false},
      {R"({"method":"GET","url":"/"} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request_head(c.text).has_value(), c.ok) << c.text;
  // Names that differ only in case stay two fields; they are not merged at this step.
  const auto head = read_request_head(R"(["GET","/a",[["X-A","1"],["x-a","2"]]])");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.size(), 2u);
}

TEST(WebDoorBuildRequest, RefusesWhatABrowserCannotMeanAndDropsConnectionFields) {
  struct Case {
    std::string method;
    std::string url;
    std::string error;  // empty: built
  };
  // Methods are checked for their form, not against a list, so "get" and "PURGE" are built while a
  // space or an empty name is not; CONNECT is well formed but refused on its own. "//evil" starts
  // with a slash, yet in a URL two slashes introduce a host, so it is no path.
  const std::vector<Case> cases{
      {"GET", "/", ""},
      {"GET", "/v1/items?x=1", ""},
      {"get", "/", ""},
      {"PURGE", "/", ""},
      {"GET", "//evil", "not a path"},
      {"GET", "", "not a path"},
      {"GET", "v1", "not a path"},
      {"GE T", "/", "invalid HTTP method"},
      {"", "/", "invalid HTTP method"},
      {"CONNECT", "/", "not a method a browser's fetch sends"},
      {"GET", "/a b", "bad target"},
  };
  for (const auto& c : cases) {
    auto built = build_request(RequestHead{c.method, c.url, {}}, {});
    if (c.error.empty()) {
      EXPECT_TRUE(built) << c.method << " " << c.url;
    } else {
      ASSERT_FALSE(built) << c.method << " " << c.url;
      EXPECT_EQ(built.error(), c.error);
    }
  }
  // Of these eleven fields three survive. The first five belong to the connection whatever their
  // case, "bad name" has a space in its name, and the values with 0x01 and 0x7F carry control
  // characters. A tab and bytes above 0x7F may stay.
  RequestHead head{"POST",
                   "/x",
                   {{"Host", "h"},
                    {"CONNECTION", "close"},
                    {"Content-Length", "3"},
                    {"Transfer-Encoding", "chunked"},
                    {"Upgrade", "x"},
                    {"X-Own", "with space"},
                    {"x-own", "\xC3\xA9"},
                    {"bad name", "v"},
                    {"x-ctl", "a\x01"},
                    {"x-del", "a\x7F"},
                    {"x-tab", "a\tb"}}};
  auto req = build_request(head, "abc");
  ASSERT_TRUE(req);
  std::vector<std::string> names;
  for (const auto& f : req->headers.fields()) names.push_back(f.name + "=" + f.value);
  // Names come out in lower case, in the order given, and a repeated name keeps both its values.
  EXPECT_EQ(names, (std::vector<std::string>{"x-own=with space", "x-own=\xC3\xA9", "x-tab=a\tb"}));
  EXPECT_EQ(req->body, "abc");
  EXPECT_EQ(req->method_token, "POST");
}

TEST(WebDoorResponseHead, LowersNamesAndLeavesOutValuesThatCannotTravel) {
  transport::http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("Cache-Control", "max-age=0, no-cache");
  // Bytes above 0x7F are left out of a response head, although the same value passes in a request.
  h.add("X-Bin", "\xC3\xA9");
  h.add("X-Tab", "a\tb");
  // In the raw string "a\tb" is a backslash and a t: the tab is written as a JSON escape.
  EXPECT_EQ(response_head_text(200, h),
            R"({"status":200,"headers":[["content-type","application/json"],)"
            R"(["cache-control","max-age=0, no-cache"],["x-tab","a\tb"]]})");
  // With no fields the list is still written, as an empty one.
  EXPECT_EQ(response_head_text(451, {}), R"({"status":451,"headers":[]})");
}

}  // namespace
}  // namespace keel::server::remote::web_door
