#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/jellyfin_source/items.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
using keel::core::testing::run_co;
using plex::PlexError;
using testing::answer;
using testing::FakePeer;
using testing::PeerRequest;

constexpr std::string_view kItem =
    R"({"Id":"0123456789abcdef0123456789ABCDEF","Name":"Film","MediaSources":[{"Id":"src1",)"
    R"("MediaStreams":[{"Type":"Video","Index":0,"Codec":"hevc"}]}]})";

// Plays an upstream Jellyfin server that answers only requests carrying the token.
std::optional<std::string> upstream(const PeerRequest& r) {
  const auto auth = r.header("authorization").value_or("");
  if (!auth.starts_with("MediaBrowser ") ||
      auth.find(", Token=\"tok-secret\"") == std::string::npos) {
    return answer(401, "Unauthorized", "");
  }
  if (r.target == "/jf/Users/u1/Items/item") return answer(200, "OK", kItem);
  if (r.target == "/jf/broken") return answer(200, "OK", "{\"Id\":");
  if (r.target == "/jf/empty") return answer(204, "No Content", "");
  if (r.target == "/jf/trailing") return answer(200, "OK", "{} x");
  if (r.target == "/jf/moved") return answer(302, "Found", "", "Location: /elsewhere\r\n");
  if (r.target == "/jf/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return answer(200, "OK", "{}");
  }
  if (r.target == "/jf/big") return answer(200, "OK", "{\"big\":1}" + std::string(kJsonLimit, ' '));
  if (r.target == "/jf/huge") {
    return answer(200, "OK", "{\"big\":1}" + std::string(kJsonLimit - 9, ' '));
  }
  if (r.target.starts_with("/jf/report")) return answer(200, "OK", std::string(1 << 20, 'x'));
  return answer(404, "Not Found", "");
}

class UpstreamRequests : public ::testing::Test {
 protected:
  UpstreamRequests() : peer_(upstream), source_(std::nullopt, "AbC", "Den \"PC\"\x01Zoë") {}

  void link(std::string base) {
    source_.store_link({std::move(base), "tok-secret", "u1", "Kim", "s1", "Server", {}});
  }

  tl::expected<core::json::Value, PlexError> get(std::string path) {
    return run_co(source_.get_body(std::move(path)));
  }

  FakePeer peer_;
  JellyfinSource source_;
};

TEST(UpstreamRequestText, HeaderSafeReplacesOneUnderscorePerCharacter) {
  EXPECT_EQ(header_safe("Den \"PC\"\x01Zoë~"), "Den _PC__Zo_~");
  EXPECT_EQ(header_safe("日本"), "__");
  EXPECT_TRUE(header_value_ok("bytes=0-\t"));
  EXPECT_FALSE(header_value_ok("bytes=0-\r\nX-Evil: 1"));
  EXPECT_FALSE(header_value_ok("a\nb"));
  EXPECT_EQ(url_host("http://[::1]:8096/x").value_or(""), "[::1]");
  EXPECT_EQ(url_host("https://jf.example:8920").value_or(""), "jf.example");
  EXPECT_FALSE(url_host("jf.example/x"));
  EXPECT_FALSE(url_host("ftp://jf.example/x"));
  EXPECT_EQ(encode_component("a b/../%?&=Ü"), "a%20b%2F..%2F%25%3F%26%3D%C3%9C");
}

TEST_F(UpstreamRequests, AuthorizationWithAndWithoutTokenInItsOrder) {
  auto with = source_.request("POST", "http://127.0.0.1:1/x", "t\"k", std::string("{}"),
                              std::string("bytes=0-"));
  ASSERT_TRUE(with);
  ASSERT_EQ(with->headers.size(), 4u);
  EXPECT_EQ(with->headers[0].name, "Authorization");
  EXPECT_EQ(with->headers[0].value,
            "MediaBrowser Client=\"Vorelan Server\", Device=\"Den _PC__Zo_\", "
            "DeviceId=\"vorelan-server-AbC\", Version=\"1.0.5\", Token=\"t_k\"");
  EXPECT_EQ(with->headers[1].name, "Accept");
  EXPECT_EQ(with->headers[1].value, "application/json");
  EXPECT_EQ(with->headers[2].name, "Content-Type");
  EXPECT_EQ(with->headers[3].name, "Range");
  EXPECT_EQ(with->headers[3].value, "bytes=0-");

  auto without = source_.request("GET", "http://127.0.0.1:1/x", std::nullopt);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->headers.size(), 2u);
  EXPECT_TRUE(without->headers[0].value.ends_with("Version=\"1.0.5\""));
  EXPECT_FALSE(without->body);
}

TEST_F(UpstreamRequests, BadUrlsAndRangesWithLineBreaksAreUnreadable) {
  for (std::string_view url : {"not a url", "/relative", "file:///etc/passwd"}) {
    auto r = source_.request("GET", url, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), PlexError::unreadable()) << url;
  }
  for (std::string_view range : {"bytes=0-\r\nX-Evil: 1", "bytes=0-\n", "bytes=\r0-"}) {
    auto r = source_.request("GET", "http://127.0.0.1:1/x", std::nullopt, std::nullopt, range);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlexError::unreadable());
  }
}

TEST_F(UpstreamRequests, NotLinkedBeforeAnythingIsSent) {
  EXPECT_EQ(get("/jf/Users/u1/Items/item").error(), PlexError::not_linked());
  EXPECT_EQ(run_co(source_.send_json("POST", "/x")).error(), PlexError::not_linked());
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(UpstreamRequests, ReadsItemsAndMapsAnswersToErrors) {
  link(peer_.base() + "/jf");
  auto item = get("/Users/u1/Items/item");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ((*item)["MediaSources"][0]["MediaStreams"][0]["Codec"], "hevc");
  const auto title = map::metadata(*item);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->rating_key, "jf_0123456789abcdef0123456789abcdef");
  ASSERT_EQ(title->media.size(), 1u);
  EXPECT_EQ(title->media[0].video_codec, "hevc");
  EXPECT_EQ(title->media[0].parts.at(0).key,
            "jf:/Videos/0123456789abcdef0123456789abcdef/stream?static=true&mediaSourceId=src1");
  const auto seen = peer_.requests().front();
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_FALSE(seen.header("user-agent"));
  EXPECT_FALSE(seen.header("content-type"));

  EXPECT_EQ(get("/missing").error(), PlexError::status_of(404));
  EXPECT_EQ(get("/missing").error().text(), "Plex answered 404 Not Found");
  EXPECT_EQ(get("/moved").error(), PlexError::status_of(302));
  EXPECT_EQ(get("/broken").error(), PlexError::unreadable());
  EXPECT_EQ(get("/trailing").error(), PlexError::unreadable());
  auto empty = get("/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());

  // send hands a redirect on unread; only the JSON readers judge the status.
  auto moved = run_co(source_.send("GET", "/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302u);
  EXPECT_EQ(moved->header("location"), "/elsewhere");
}

TEST_F(UpstreamRequests, WithoutTheTokenTheServerRefuses) {
  source_.store_link({peer_.base() + "/jf", "other", "u1", "Kim", "s1", "Server", {}});
  EXPECT_EQ(get("/Users/u1/Items/item").error(), PlexError::status_of(401));
}

TEST_F(UpstreamRequests, JsonBodiesUpToTheLimitAreRead) {
  link(peer_.base() + "/jf");
  auto exact = get("/huge");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ((*exact)["big"], 1);
  EXPECT_EQ(get("/big").error(), PlexError::unreadable());
}

TEST_F(UpstreamRequests, SendJsonWritesCompactBodyAndLeavesTheAnswerUnread) {
  link(peer_.base() + "/jf");
  core::json::Value body = {{"PositionTicks", 10}, {"Item", "a b"}};
  auto ok = run_co(source_.send_json("POST", "/report", body));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(run_co(source_.send_json("DELETE", "/gone")).error(), PlexError::status_of(404));
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"PositionTicks":10,"Item":"a b"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_FALSE(seen[1].header("content-type"));
}

TEST_F(UpstreamRequests, SlowAndAbsentServersFailWithSentencesNamingTheHost) {
  core::testing::CapturedLog log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  link(peer_.base() + "/jf");
  auto req = source_.request("GET", peer_.base() + "/jf/slow", "tok-secret");
  ASSERT_TRUE(req);
  HttpRequest slow = *req;
  auto late = run_co(send_timed(source_, std::move(slow), std::chrono::milliseconds(150)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(),
            PlexError::failed("The Jellyfin server at 127.0.0.1 did not answer in time."));

  // A port nothing listens on: the connection is refused.
  std::uint16_t closed_port = 0;
  {
    FakePeer gone([](const PeerRequest&) { return std::nullopt; });
    closed_port = gone.port();
  }
  link("http://127.0.0.1:" + std::to_string(closed_port));
  auto refused = get("/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PlexError::failed("The Jellyfin server at 127.0.0.1 did not answer."));
  EXPECT_NE(log.text().find("jellyfin request failed"), std::string::npos);
  EXPECT_NE(log.text().find("host=127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.text().find("tok-secret"), std::string::npos);
}

// A peer that answers the first request on each connection and drops the connection on the
// next one without answering, as a server closing an idle connection does.
TEST(UpstreamResend, PostIsNeverSentTwiceOverADroppedPooledConnection) {
  FakePeer peer([](const PeerRequest& r) -> std::optional<std::string> {
    if (r.index_on_connection > 0) return std::nullopt;
    return answer(200, "OK", "{}");
  });
  JellyfinSource source(std::nullopt, "AbC", "Den");
  source.store_link({peer.base(), "tok", "u1", "Kim", "s1", "Server", {}});
  ASSERT_TRUE(run_co(source.get_body("/first")));
  auto posted = run_co(source.send_json("POST", "/Sessions/Playing", core::json::Value::object()));
  EXPECT_TRUE(posted) << posted.error().text();
  int posts = 0;
  for (const auto& r : peer.requests()) posts += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 1);
  // An idempotent GET over the dropped connection is simply tried again.
  ASSERT_TRUE(run_co(source.get_body("/third")));
}

}  // namespace
}  // namespace keel::server::jellyfin_source
