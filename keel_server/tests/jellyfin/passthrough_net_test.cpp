/*
 * Runs the Jellyfin passthrough over real connections, between a test server and a fake upstream
 * that records what it is asked. A request for an upstream title on a claimed route is rewritten
 * to the linked user and token and sent on; its answer comes back either as rewritten JSON or as a
 * byte stream with chosen headers. Other requests go on to this server's own router. Most checks
 * therefore have two sides: what the client got, and what the peer saw. The link in the hub is the
 * shared state, and tests change it with link() or unlink() before they send a request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/passthrough.hpp"

namespace keel::server::jellyfin {
namespace {

namespace json = core::json;
namespace http = transport::http;
using testing::answer;
using testing::FakePeer;
using testing::JellyfinRig;
using testing::PeerRequest;

// The two tokens share no text, so a search of a forwarded request tells which of them travelled.
constexpr const char* kLinkedToken = "linked-tok-7";
constexpr const char* kClientToken = "c1e2d3a4b5c6d7e8f9a0b1c2d3e4f5a6";
// An upstream title as clients name it, and the upstream server's own GUID for it.
constexpr const char* kG = "0123456789abcdef0123456789abcdef";
// The same GUID as kG, in upper case and with dashes. The peer knows just the plain form, so the
// layer has to normalise the id before it asks upstream.
constexpr const char* kDashed = "01234567-89AB-CDEF-0123-456789ABCDEF";
// An id this server makes itself for a Plex title; a request for it must stay here.
const std::string kPlexTitle = dto::item_id("12");
constexpr std::size_t kMiB = 1024 * 1024;

// Any status but 200 is labelled Not Found, so this serves 200 and 404 answers. The extra text
// must be whole header lines, each ended by CRLF.
std::string json_answer(int status, const std::string& body, const std::string& extra = {}) {
  return answer(status, status == 200 ? "OK" : "Not Found", body,
                "Content-Type: application/json; charset=utf-8\r\n" + extra);
}

// The upstream Jellyfin server: it answers only with the linked token.
std::optional<std::string> upstream(const PeerRequest& r) {
  // A request without the linked token gets 401, so a test that sees a 200 from here has also
  // shown that the token was put in.
  const auto auth = r.header("authorization").value_or("");
  if (auth.find(std::string("Token=\"") + kLinkedToken + "\"") == std::string::npos) {
    return answer(401, "Unauthorized", "");
  }
  const std::string g = kG;
  const std::string& t = r.target;
  // Routes are matched without their query and in exact case. A path that was not rewritten as
  // expected falls through to the 404 at the end.
  const std::string path = t.substr(0, t.find('?'));
  if (path == "/Users/u-77/Items/" + g) {
    // Keys out of order and a cache lifetime that must not survive.
    return json_answer(200,
                       R"({"Name":"Upstream Film","Id":")" + g +
                           R"(","ServerId":"upstream-srv","UserData":{"Played":false,)"
                           R"("ServerId":"upstream-srv"},"Type":"Folder"})",
                       "Cache-Control: max-age=600\r\n");
  }
  if (path == "/Items/" + g + "/Similar") {
    return json_answer(404, R"({"ServerId":"upstream-srv","Message":"gone"})");
  }
  if (path == "/Items/" + g + "/Ancestors") {
    return answer(200, "OK", "<html>not json</html>", "Content-Type: text/html\r\nX-Up: 1\r\n");
  }
  if (path == "/Items/" + g + "/ThemeMedia") {
    return answer(500, "Internal Server Error", "<html>boom</html>", "Content-Type: text/html\r\n");
  }
  // The limit is 32 MiB, 33554432 bytes. The answer holds 33554429 letters and the four characters
  // that open and close the array and its string, 33554433 in all.
  if (path == "/Items/" + g + "/LocalTrailers") {
    // One byte over the most a JSON answer may hold.
    return json_answer(200, "[\"" + std::string((32u << 20) - 3, 'a') + "\"]");
  }
  // The headers are a mix: some belong to the picture and must reach the client, while Set-Cookie
  // and X-Upstream-Secret must be dropped on the way.
  if (path == "/Items/" + g + "/Images/Primary" || path == "/Items/" + g + "/Images/Backdrop/0") {
    return answer(200, "OK", "PNG-BYTES",
                  "Content-Type: image/png\r\nETag: \"e1\"\r\nCache-Control: max-age=99\r\n"
                  "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\nSet-Cookie: up=1\r\n"
                  "X-Upstream-Secret: s\r\n");
  }
  // The ETag holds a control byte. The z after it also ends the hex escape, since z is not a hex
  // digit.
  if (path == "/Items/" + g + "/Images/Logo") {
    return answer(200, "OK", "x", "Content-Type: image/png\r\nETag: a\x01z\r\n");
  }
  if (path == "/Audio/" + g + "/stream") {
    // A range other than this one, or none, gets the whole ten bytes with a 200, so a 206 shows
    // that the range arrived unchanged.
    if (r.header("range") == "bytes=2-5") {
      return answer(206, "Partial Content", "2345",
                    "Content-Type: audio/mpeg\r\nContent-Range: bytes 2-5/10\r\n"
                    "Accept-Ranges: bytes\r\n");
    }
    return answer(200, "OK", "0123456789", "Content-Type: audio/mpeg\r\nAccept-Ranges: bytes\r\n");
  }
  // The answer tells the size of the body received, which lets a test check a large upload without
  // comparing its bytes.
  if (path == "/Users/u-77/Items/" + g + "/UserData") {
    return json_answer(200, R"({"Length":)" + std::to_string(r.body.size()) + "}");
  }
  if (path == "/Users/u-77/PlayedItems/" + g) return json_answer(200, R"({"Played":true})");
  return answer(404, "Not Found", "");
}

// Each test gets its own server and peer, linked before the test body runs. The members are built
// before the constructor body, so the peer's address is known when link() needs it.
class Passthrough : public ::testing::Test {
 protected:
  Passthrough() { link(peer_.base()); }

  // Storing a link replaces the current one, so a test can point the running server at another
  // upstream. The values matter to the checks: u-77 must appear in the forwarded user paths, and
  // upstream-srv is the server id that rewriting has to remove.
  void link(const std::string& base) {
    rig_.hub->jellyfin()->store_link(
        {base, kLinkedToken, "u-77", "Kim", "upstream-srv", "Den", std::nullopt});
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The id that must stand in rewritten answers where the upstream wrote its own.
  const std::string server_id_ = dto::server_id("9f1e4c2a77b04d1e8a3b0c5d6e7f8091");
  JellyfinRig rig_;
  FakePeer peer_{upstream};
};

struct Route {
  std::string method;
  std::string target;
  // What the upstream server is asked; none: the request stays here.
  std::optional<std::string> upstream;
};

TEST_F(Passthrough, OnlyUpstreamTitlesOnTheClaimedRoutesGoUpstream) {
  const std::string g = kG;
  // The first group shows the rewriting: whatever user the client names, the upstream path says
  // u-77, and the method is kept. The last group has dot pieces and encoded slashes or
  // backslashes, which could lead out of the claimed path once decoded, so those requests are not
  // forwarded.
  const std::vector<Route> routes = {
      {"GET", "/Items/" + g, "GET /Users/u-77/Items/" + g},
      {"GET", "/Users/client-user/Items/" + std::string(kDashed), "GET /Users/u-77/Items/" + g},
      {"HEAD", "/Items/" + g, "HEAD /Users/u-77/Items/" + g},
      {"GET", "/Items/" + g + "/Images/Backdrop/0", "GET /Items/" + g + "/Images/Backdrop/0"},
      {"POST", "/UserPlayedItems/" + g, "POST /Users/u-77/PlayedItems/" + g},
      {"DELETE", "/Users/x/PlayedItems/" + g, "DELETE /Users/u-77/PlayedItems/" + g},
      // Other titles, other routes and other methods are this server's.
      {"GET", "/Items/" + kPlexTitle, std::nullopt},
      {"GET", "/Items/" + g + "/PlaybackInfo", std::nullopt},
      {"GET", "/Videos/" + g + "/stream", std::nullopt},
      {"POST", "/Items/" + g, std::nullopt},
      {"DELETE", "/Items/" + g + "/Images/Primary", std::nullopt},
      {"GET", "/Items", std::nullopt},
      {"GET", "/v1/items/" + g, std::nullopt},
      // Pieces the upstream server would read as another place.
      {"GET", "/Items/" + g + "/Images/Primary/..", std::nullopt},
      {"GET", "/Items/" + g + "/Images/Primary/.", std::nullopt},
      {"GET", "/Items/" + g + "/Images/Primary/%2e%2E", std::nullopt},
      {"GET", "/Items/" + g + "/Images/a%2F..%2F..%2FSystem", std::nullopt},
      {"GET", "/Items/" + g + "/Images/a%5cb", std::nullopt},
      {"GET", "/Videos/" + g + "/Trickplay/320/..%2f..%2fconfig", std::nullopt},
  };
  for (const auto& route : routes) {
    // The peer's list grows over the whole loop, so each route is judged by what was added after
    // this count.
    const auto before = seen().size();
    const auto got = rig_.request(route.method, route.target);
    const auto after = seen();
    if (route.upstream) {
      // This has to stop the test on failure, because back() on an empty list is undefined.
      ASSERT_EQ(after.size(), before + 1) << route.method << " " << route.target;
      EXPECT_EQ(after.back(), *route.upstream);
      // The peer answers 404 to a path it does not know, so another status shows the rewritten
      // path was one of its own.
      EXPECT_NE(got.status, 404) << route.target;
    } else {
      // This server's own handlers may read the title upstream; the request is not forwarded.
      for (auto i = before; i < after.size(); ++i) {
        EXPECT_EQ(after[i], "GET /Users/u-77/Items/" + g)
            << route.method << " " << route.target << " went upstream";
      }
    }
  }
}

TEST_F(Passthrough, TheClientsTokenNeverTravelsUpstream) {
  const std::string g = kG;
  const std::string token = kClientToken;
  // Every place a Jellyfin client puts its token, and a few headers of its own.
  const std::vector<std::string> headers = {
      JellyfinRig::auth(token),
      "X-Emby-Authorization: MediaBrowser Client=\"A\", Token=\"" + token + "\"",
      "X-Emby-Token: " + token,
      "X-MediaBrowser-Token: " + token,
      "Cookie: session=" + token,
      "X-Forwarded-For: 10.0.0.9",
  };
  // The token parameter comes in several spellings, and one target carries two of them at once.
  // The client's user id must go as well, while plain parameters such as Fields and maxWidth have
  // to survive.
  const std::vector<std::string> targets = {
      "/Items/" + g + "?api_key=" + token + "&Fields=Overview",
      "/Items/" + g + "?ApiKey=" + token,
      "/Items/" + g + "?API_KEY=" + token + "&apikey=" + token + "&UserId=client-user",
      "/Items/" + g + "/Images/Primary?api_key=" + token + "&maxWidth=300",
  };
  for (const auto& target : targets) {
    const auto got = rig_.request("GET", target, headers);
    EXPECT_EQ(got.status, 200) << target;
  }
  const auto requests = peer_.requests();
  // The later checks index into this list, so a wrong count must end the test here.
  ASSERT_EQ(requests.size(), targets.size());
  for (const auto& r : requests) {
    // The head is searched as a whole, so a token left in any header or in the request line is
    // found.
    EXPECT_EQ(r.head.find(token), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("client-user"), std::string::npos) << r.head;
    EXPECT_NE(r.header("authorization").value_or("").find(kLinkedToken), std::string::npos);
    for (const auto* name : {"cookie", "x-emby-token", "x-mediabrowser-token",
                             "x-emby-authorization", "x-forwarded-for"}) {
      EXPECT_FALSE(r.header(name)) << name;
    }
  }
  // The token was the first parameter. Taking it out must leave a well-formed query, with Fields
  // directly after the question mark.
  EXPECT_EQ(requests[0].target, "/Users/u-77/Items/" + g + "?Fields=Overview");
  EXPECT_EQ(requests[3].target, "/Items/" + g + "/Images/Primary?maxWidth=300");
}

TEST_F(Passthrough, JsonAnswersAreRewrittenAsThisServers) {
  const auto got = rig_.request("GET", "/Items/" + std::string(kG));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  // The upstream allowed caching for 600 seconds; the client is told not to store the answer.
  EXPECT_EQ(got.header("cache-control"), "no-store");
  // Written anew: keys in byte order, this server's id everywhere.
  EXPECT_EQ(got.body, R"({"Id":")" + std::string(kG) + R"(","Name":"Upstream Film","ServerId":")" +
                          server_id_ + R"(","Type":"Folder","UserData":{"Played":false,)" +
                          R"("ServerId":")" + server_id_ + R"("}})");

  // An error answer keeps its status and its text; nothing is rewritten.
  const auto missing = rig_.request("GET", "/Items/" + std::string(kG) + "/Similar");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("cache-control"), "no-store");
  // The upstream sent ServerId before Message. The sorted members show that the error body was
  // parsed and written again, with just the server id left as it came.
  EXPECT_EQ(missing.body, R"({"Message":"gone","ServerId":"upstream-srv"})");
}

TEST_F(Passthrough, AnswersThatAreNotJsonComeBackAsTheyCame) {
  const auto html = rig_.request("GET", "/Items/" + std::string(kG) + "/Ancestors");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "<html>not json</html>");
  // The body passes unchanged but its headers do not: neither the content type nor the upstream's
  // own X-Up reaches the client.
  EXPECT_FALSE(html.header("content-type"));
  EXPECT_FALSE(html.header("x-up"));

  // An error status among them becomes the JSON error body with the upstream text.
  const auto failed = rig_.request("GET", "/Items/" + std::string(kG) + "/ThemeMedia");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("content-type"), "application/json");
  const auto body = json::parse(failed.body);
  // The parsed value is read below, so a body that is not JSON has to stop the test here.
  ASSERT_TRUE(body) << failed.body;
  EXPECT_EQ((*body)["error"]["message"], "<html>boom</html>") << failed.body;
}

TEST_F(Passthrough, AJsonAnswerOverTheLimitIs502) {
  const auto got = rig_.request("GET", "/Items/" + std::string(kG) + "/LocalTrailers");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.header("content-type"), "application/json");
  // The client gets a short error body, not the first part of the oversized answer.
  EXPECT_LT(got.body.size(), 200u);
}

TEST_F(Passthrough, PicturesStreamThroughWithTheirOwnHeadersOnly) {
  const std::string image = "/Items/" + std::string(kG) + "/Images/Primary";
  // Both methods must give the same headers. HEAD has no body but still reports the picture's
  // length of 9.
  for (const std::string method : {"GET", "HEAD"}) {
    const auto got = rig_.request(method, image);
    EXPECT_EQ(got.status, 200) << method;
    EXPECT_EQ(got.body, method == "GET" ? "PNG-BYTES" : "") << method;
    EXPECT_EQ(got.header("content-type"), "image/png");
    EXPECT_EQ(got.header("content-length"), "9");
    EXPECT_EQ(got.header("etag"), "\"e1\"");
    // Unlike a JSON answer, a picture keeps the cache lifetime the upstream gave it.
    EXPECT_EQ(got.header("cache-control"), "max-age=99");
    EXPECT_EQ(got.header("last-modified"), "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_FALSE(got.header("set-cookie"));
    EXPECT_FALSE(got.header("x-upstream-secret"));
  }
  // HEAD is forwarded as HEAD, so the upstream is not asked for bytes that nobody will read.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET " + image, "HEAD " + image}));

  // A header value the client's connection could not carry safely spoils the answer.
  const auto bad = rig_.request("GET", "/Items/" + std::string(kG) + "/Images/Logo");
  // The whole answer fails; it is not sent on with the bad header left out.
  EXPECT_EQ(bad.status, 500);
  EXPECT_FALSE(bad.header("etag"));
}

TEST_F(Passthrough, ARangedAudioStreamPassesTheRangeBothWays) {
  const std::string audio = "/Audio/" + std::string(kG) + "/stream";
  const auto got = rig_.request("GET", audio + "?static=true", {"Range: bytes=2-5"});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "2345");
  // The client needs the upstream's Content-Range to place the four bytes within the ten.
  EXPECT_EQ(got.header("content-range"), "bytes 2-5/10");
  EXPECT_EQ(got.header("accept-ranges"), "bytes");
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query has no token or user in it, so it goes upstream as the client wrote it.
  EXPECT_EQ(requests[0].target, audio + "?static=true");
  EXPECT_EQ(requests[0].header("range"), "bytes=2-5");

  // Without a range there is no range upstream either.
  EXPECT_EQ(rig_.request("GET", audio).body, "0123456789");
  EXPECT_FALSE(peer_.requests().back().header("range"));
}

// The upstream holds back the rest of a stream until the client has its first bytes: a
// passthrough that buffered the answer would never deliver them.
TEST_F(Passthrough, StreamsReachTheClientBeforeTheUpstreamHasFinished) {
  // The promise is the signal from the client side to the peer. A shared future is used because
  // the writer captures it by copy, which a plain future does not allow.
  std::promise<void> client_has_start;
  auto start_seen = client_has_start.get_future().share();
  FakePeer slow{
      FakePeer::Writer([start_seen](const PeerRequest&, server::testing::PeerStream& out) {
        if (!out.write("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 10\r\n\r\n"
                       "01234")) {
          return false;
        }
        // The wait is bounded. A passthrough that buffers would wait for the end of the stream
        // while the client waits for its start, and without a limit neither would move.
        start_seen.wait_for(std::chrono::seconds(10));
        return out.write("56789");
      })};
  link(slow.base());

  // A raw socket is used because the test has to see the first bytes while the answer is still
  // incomplete.
  server::testing::RawClient c(rig_.server.port);
  c.send("GET /Audio/" + std::string(kG) + "/universal HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  char buf[4096];
  // The text gathered so far is kept between calls, and the check is on its end. That works for
  // the first call because the peer sends nothing after 01234 until it is released.
  const auto read_until = [&](std::string_view end) {
    while (!got.ends_with(end)) {
      boost::system::error_code ec;
      const std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
    }
    return true;
  };
  const bool started = read_until("\r\n\r\n01234");
  // The peer is released before the result is checked. If the check came first, a failure would
  // leave the test with the writer still waiting.
  client_has_start.set_value();
  ASSERT_TRUE(started) << got;
  ASSERT_TRUE(read_until("56789")) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

TEST_F(Passthrough, BodiesUpToOneMebibyteAreForwarded) {
  const std::string user_data = "/UserItems/" + std::string(kG) + "/UserData";
  // Exactly 1048576 bytes are still accepted. The body is a run of x and not JSON, so it is passed
  // on unparsed, yet it is labelled application/json.
  const auto exact = rig_.request("POST", user_data, {}, std::string(kMiB, 'x'));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, R"({"Length":1048576})");
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(peer_.requests()[0].header("content-type"), "application/json");

  const auto over = rig_.request("POST", user_data, {}, std::string(kMiB + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("content-type"), "application/json");
  // The count has not moved: the body that is one byte too long is refused here and no part of the
  // request goes upstream.
  EXPECT_EQ(peer_.requests().size(), 1u);

  // An empty body is not sent.
  const auto played = rig_.request("POST", "/UserPlayedItems/" + std::string(kG));
  EXPECT_EQ(played.status, 200);
  // Either no Content-Length or a length of 0 is fine for an empty body; a content type is not,
  // since there is nothing to describe.
  EXPECT_EQ(peer_.requests().back().header("content-length").value_or("0"), "0");
  EXPECT_FALSE(peer_.requests().back().header("content-type"));
}

TEST_F(Passthrough, WithoutALinkTheRouterAnswers) {
  rig_.hub->jellyfin()->unlink();
  const auto got = rig_.request("GET", "/Items/" + std::string(kG) + "/Intros");
  EXPECT_EQ(got.status, 200);
  // The same kind of path that is forwarded while linked now gets this server's own empty list,
  // and the peer hears nothing.
  EXPECT_EQ(got.body, R"({"Items":[],"StartIndex":0,"TotalRecordCount":0})");
  EXPECT_TRUE(peer_.requests().empty());

  // Linking again takes effect at the next request.
  link(peer_.base());
  // The server was not restarted in between, so the link is looked up for each request and not
  // kept from the start.
  EXPECT_EQ(rig_.request("GET", "/Items/" + std::string(kG)).status, 200);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(Passthrough, AnUpstreamThatIsGoneIs502) {
  // This replaces the link made by the fixture with an address where nothing listens.
  link(plex::testing::closed_address());
  const auto got = rig_.request("GET", "/Items/" + std::string(kG));
  EXPECT_EQ(got.status, 502);
  const auto body = json::parse(got.body);
  ASSERT_TRUE(body) << got.body;
  // The code is plex_unreachable for a Jellyfin upstream too, so the message is what names the
  // server. It gives the host without the port.
  EXPECT_EQ((*body)["error"]["code"], "plex_unreachable");
  EXPECT_EQ((*body)["error"]["message"], "The Jellyfin server at 127.0.0.1 did not answer.");
}

// A control byte in a header cannot come in over the listener's parser; the layer refuses it
// for requests made inside the server too (the remote doors).
TEST_F(Passthrough, ARangeWithAControlByteIsRefused) {
  // Stands in for the router behind the layer. No other answer in this test has status 418, so
  // seeing it proves that the request was handed on.
  class Rest final : public http::Service {
   public:
    boost::asio::awaitable<http::Response> call(http::Request&) const override {
      co_return http::Response::with_body(418, "text/plain", "router");
    }
  };
  const Rest rest;
  // The first value would end the header line and begin a second header in the upstream request;
  // the other holds a lone control byte with no line break.
  for (const std::string& range : {std::string("bytes=0-\r\nX-Evil: 1"), std::string("a\x01")}) {
    http::Request req;
    req.target = "/Audio/" + std::string(kG) + "/stream";
    req.headers.add("Range", range);
    // The layer is called directly, past the listener's parser, which would have stopped these
    // values earlier. run_co returns when the call is finished, so req and rest outlive it.
    const auto got = core::testing::run_co(upstream_passthrough(*rig_.server.state, req, rest));
    EXPECT_EQ(got.status, 400);
  }
  // The refusal comes before the upstream is contacted.
  EXPECT_TRUE(peer_.requests().empty());

  http::Request local;
  local.target = "/Items/" + kPlexTitle;
  EXPECT_EQ(core::testing::run_co(upstream_passthrough(*rig_.server.state, local, rest)).status,
            418u);
}

}  // namespace
}  // namespace keel::server::jellyfin
