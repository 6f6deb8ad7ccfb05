/*
 * Checks the helpers that Jellyfin handlers use to read a request and shape simple answers,
 * without any server running. Requests are built in memory and passed straight to the functions,
 * which pull out the token, the client's parameters, the query, the JSON body and the item key.
 * Bad input is the main concern: some helpers return an error with a status, while others fall
 * back to nothing, to null or to the text as sent.
 */
#include "keel/server/jellyfin/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::server::jellyfin {
namespace {

namespace http = transport::http;

http::Request request(std::vector<std::pair<std::string, std::string>> headers,
                      std::string target = "/Users/Me") {
  http::Request req;
  req.target = std::move(target);
  for (auto& [n, v] : headers) req.headers.add(n, v);
  return req;
}

// What the SDK sends: the MediaBrowser header with percent-encoded values, the token in the
// query under either name.
TEST(JellyfinContext, TokensAsClientsSendThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    bool with_query;
    std::optional<std::string> want;
  };
  // Values are decoded after the header is split, so the token t%2Bk%25 has to come out as t+k%.
  const std::string sdk =
      R"(MediaBrowser Client="Jellyfin%20Web", Device="Fire%20TV", DeviceId="a%2Fb", )"
      R"(Version="10.11.0", Token="t%2Bk%25")";
  // The query name matches in any of the cases shown but only as a whole, so apikeys is no token.
  // With both names present one value is returned, abc, and with with_query false the query is not
  // looked at.
  const std::vector<Case> cases{
      {{{"Authorization", sdk}}, "/x", false, "t+k%"},
      // A broken escape is taken as sent.
      {{{"Authorization", R"(MediaBrowser Token="t%zz")"}}, "/x", false, "t%zz"},
      {{}, "/x?ApiKey=abc", true, "abc"},
      {{}, "/x?APIKEY=abc&api_key=def", true, "abc"},
      {{}, "/x?api_key=abc", false, std::nullopt},
      {{}, "/x?apikeys=abc", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto req = request(c.headers, c.target);
    EXPECT_EQ(request_token(req, c.with_query), c.want) << c.target;
  }
}

TEST(JellyfinContext, AuthorizationParameters) {
  const auto req = request(
      {{"X-Emby-Authorization", R"(MediaBrowser Client="Jellyfin%20Web", DeviceId="a%2Fb", )"
                                R"(Device="TV",Token="k")"}});
  EXPECT_EQ(authorization_param(req, "DeviceId"), "a/b");
  // Names as sent: the same reading as the device profile's.
  EXPECT_EQ(authorization_param(req, "deviceid"), std::nullopt);
  // DeviceId stands earlier in the header and must not answer for Device. The missing space after
  // the comma before Token does no harm either.
  EXPECT_EQ(authorization_param(req, "Device"), "TV");
  EXPECT_EQ(authorization_param(req, "Client"), "Jellyfin Web");
  EXPECT_EQ(authorization_param(req, "Version"), std::nullopt);
  EXPECT_EQ(authorization_param(request({}), "DeviceId"), std::nullopt);
}

TEST(JellyfinContext, QueryAndBody) {
  // The two spellings differ in case, yet both values land in one list, in the order sent.
  const auto repeated =
      query_of(request({}, "/Items?IncludeItemTypes=Movie&includeItemTypes=Series"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->list("IncludeItemTypes"), (std::vector<std::string>{"Movie", "Series"}));
  // A broken escape makes the whole query an error here, unlike in the authorization header, where
  // it is kept as sent.
  const auto broken = query_of(request({}, "/Items?a=%zz"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400u);

  auto req = request({});
  req.body = R"({"a":1})";
  EXPECT_EQ(body_json(req)["a"], 1);
  req.body = "not json";
  // Text that is no JSON gives null instead of an error, so a caller cannot tell it from a body of
  // null.
  EXPECT_TRUE(body_json(req).is_null());
}

TEST(JellyfinContext, ItemKeys) {
  const auto plex = item_key(dto::item_id("12345"));
  ASSERT_TRUE(plex);
  EXPECT_EQ(*plex, *dto::parse_id(dto::item_id("12345")));
  // The bare 12345 is refused although item_id("12345") is accepted above: clients must send the
  // made id, not the key it came from. All four get the same 404.
  for (const std::string id : {"", "12345", "not-an-id", "zz000000000000000000000000000000"}) {
    const auto refused = item_key(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().status, 404) << id;
    EXPECT_EQ(refused.error().message, "no such item") << id;
  }
}

TEST(JellyfinContext, Redirects) {
  const auto ok = redirect("/web/index.html");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 302u);
  EXPECT_EQ(ok->headers.get("location"), "/web/index.html");
  // A line break in the target would start a header of its own, so no answer is built at all.
  const auto bad = redirect("/a\r\nSet-Cookie: x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 500);
  EXPECT_EQ(bad.error().message, "response could not be built");
}

}  // namespace
}  // namespace keel::server::jellyfin
