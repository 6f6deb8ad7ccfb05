/*
 * Runs the HTTP client against servers on the loopback address, so the tests need no outside
 * network. They pin down one split: an answer is a result even when its status is 404, while an
 * unusable URL or a server that is gone gives none.
 */
#include <gtest/gtest.h>

#include "sheenvale/http/http_client.hpp"
#include "sheenvale/http/http_server.hpp"
#include "support/range_server.hpp"

namespace sheenvale {
namespace {

HTTPHandler routes() {
  return [](const HTTPRequest& r) {
    if (r.path == "/json") return HTTPResponse::text(200, "{\"a\":1}", "application/json");
    return HTTPResponse::text(404, "not found\n");
  };
}

std::string base(const HTTPServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(HttpClientNet, GetGivesBodyAndStatus) {
  HTTPServer server;
  // Port 0 lets the system pick a free port, so base() is only right after start().
  ASSERT_TRUE(server.start("127.0.0.1", 0, routes()));
  auto json = http_get(base(server) + "/json", 5);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->first, "{\"a\":1}");
  EXPECT_EQ(json->second, 200);
  auto missing = http_get(base(server) + "/nope?x=1", 5);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->second, 404);
  EXPECT_EQ(missing->first, "not found\n");
}

TEST(HttpClientNet, NotAUrlOrNoServerGivesNothing) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http://:80/",
                          "http://127.0.0.1:99999/", "https://127.0.0.1/"}) {
    EXPECT_FALSE(http_get(url, 1)) << url;
  }
  std::string gone;
  {
    // Leaving this scope destroys the server, so the request below goes to a port it no longer
    // serves.
    HTTPServer server;
    ASSERT_TRUE(server.start("127.0.0.1", 0, routes()));
    gone = base(server);
  }
  EXPECT_FALSE(http_get(gone + "/json", 1));
}

TEST(HttpClientNet, ReadsRangesFromALocalServer) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  testing::RangeServer server(data);
  auto part = http_fetch(server.url(), "bytes=1000-1999", 5);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range count, so 1000-1999 is 1000 bytes, starting at 'm' (1000 % 26 = 12).
  EXPECT_EQ(part->body, data.substr(1000, 1000));
  EXPECT_EQ(part->content_range, "bytes 1000-1999/100000");
  EXPECT_EQ(server.ranges(), std::vector<std::string>{"1000-1999"});
}

}  // namespace
}  // namespace sheenvale
