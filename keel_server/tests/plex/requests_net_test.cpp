/*
 * Runs requests built by a PlexHub against a fake peer and checks both what the peer received and
 * how answers and failures read back. A test first calls link, which puts the account token and a
 * saved server into the hub's state; built or pms_json then makes a request from that state, and
 * run_co runs it to its end. Before link, the hub refuses to build a request for the server. The
 * ProfileToken tests send nothing: they build requests at chosen moments inside coroutines and
 * read the token from the headers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/profile_token.hpp"
#include "keel/server/plex/requests.hpp"
#include "support/fake_peer.hpp"

namespace keel::server::plex {
namespace {

namespace asio = boost::asio;
using jellyfin_source::HttpRequest;
using keel::core::testing::run_co;
using testing::answer;
using testing::FakePeer;
using testing::PeerRequest;

// Plays both the Plex account service (/api/v2/...) and a Plex Media Server.
std::optional<std::string> plex_peer(const PeerRequest& r) {
  // The order of the checks matters: the account paths come first because they do not carry the
  // server's token, which every path after them needs.
  const auto token = r.header("x-plex-token");
  if (r.target == "/api/v2/pins" && r.method == "POST") {
    return answer(201, "Created", R"({"id":7,"code":"ABCD","expiresIn":900})");
  }
  if (r.target == "/api/v2/user") {
    if (token != "account-secret") return answer(401, "Unauthorized", "{}");
    return answer(200, "OK", R"({"username":"kim","title":"Kim"})");
  }
  // Answers whatever the token is, so that a request without one can be tested too.
  if (r.target == "/api/v2/resources?includeHttps=1&includeRelay=0") {
    return answer(200, "OK", R"([{"name":"Den","clientIdentifier":"m1","provides":"server"}])");
  }
  // From here on a wrong or absent token gives 401 for any path, even one that does not exist.
  if (token != "server-secret") return answer(401, "Unauthorized", "");
  if (r.target == "/library/metadata/12?includeMarkers=1") {
    return answer(200, "OK", R"({"MediaContainer":{"Metadata":[{"ratingKey":"12","title":"A"}]}})");
  }
  if (r.target == "/broken") return answer(200, "OK", R"({"MediaContainer":{)");
  if (r.target == "/empty") return answer(200, "OK", "");
  if (r.target == "/trailing") return answer(200, "OK", "{} {}");
  if (r.target == "/crash") return answer(500, "Internal Server Error", "oops");
  // The client has to report the 302 itself; following it to /x would end in the 404 at the
  // bottom.
  if (r.target == "/moved") return answer(302, "Found", "", "Location: /x\r\n");
  if (r.target == "/slow") {
    // Well past the 150 ms that the timeout test allows, so that test does not hinge on a close
    // race.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return answer(200, "OK", "{}");
  }
  if (r.target == "/parts/1/file.mkv") return answer(206, "Partial Content", "xy");
  return answer(404, "Not Found", "");
}

class PlexRequests : public ::testing::Test {
 protected:
  PlexRequests() : peer_(plex_peer), hub_(std::nullopt, "Srv1", "Den PC") {}

  // May be called again within a test to point the hub at another address; the saved server is
  // replaced as a whole. The base is stored as given, trailing slash included.
  void link(std::string base) {
    hub_.with_state([&](HubState& s) {
      s.token = "account-secret";
      s.server = SavedServer{"m1", "Den", std::move(base), "server-secret", {}};
    });
  }

  // A request as built, without the proven connection it asks for: these tests look at what
  // is sent and how answers read; when a request may leave is the servers test's.
  tl::expected<HttpRequest, PlexError> built(std::string_view path,
                                             std::optional<std::string_view> range = {}) {
    auto req = hub_.pms_request("GET", path, range);
    if (req) {
      // Checks on each built request that it asks for a connection proven for the saved machine
      // id. The proof is then dropped because plex_peer has no "/identity" answer that names a
      // machine id.
      EXPECT_EQ(req->proof, proof_for("m1"));
      req->proof.reset();
    }
    return req;
  }

  // Returns the error of either stage in the same type: a request that cannot be built gives its
  // error at once and nothing is run.
  template <class T>
  tl::expected<T, PlexError> pms_json(std::string_view path) {
    auto req = built(path);
    if (!req) return tl::make_unexpected(req.error());
    HttpRequest r = std::move(*req);
    return run_co(json<T>(hub_, std::move(r), kPmsTimeout));
  }

  FakePeer peer_;
  PlexHub hub_;
};

// The refusal comes while the request is being built, before there is anything to run or to send.
TEST_F(PlexRequests, NothingLinkedFailsBeforeAnythingIsSent) {
  EXPECT_EQ(hub_.pms_request("GET", "/identity").error(), PlexError::not_linked());
  EXPECT_EQ(hub_.pms_request("GET", "/identity").error().text(),
            "Vorelan Server is not linked to Plex");
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(PlexRequests, ServerAndAccountServiceSeeIdentityHeadersAndTheirToken) {
  link(peer_.base());
  auto title = pms_json<Envelope>("/library/metadata/12?includeMarkers=1");
  ASSERT_TRUE(title) << title.error().text();
  ASSERT_EQ(title->media_container.metadata.size(), 1u);
  EXPECT_EQ(title->media_container.metadata[0].title, "A");

  // plex_tv takes a whole URL, which lets the same fake peer stand in for the account service.
  auto user_req = hub_.plex_tv("GET", peer_.base() + "/api/v2/user", "account-secret");
  ASSERT_TRUE(user_req);
  HttpRequest u = *user_req;
  auto user = run_co(json<User>(hub_, std::move(u), kAccountTimeout));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->title, "Kim");

  auto list_req =
      hub_.plex_tv("GET", peer_.base() + "/api/v2/resources?includeHttps=1&includeRelay=0");
  ASSERT_TRUE(list_req);
  HttpRequest l = *list_req;
  auto list = run_co(json<std::vector<Resource>>(hub_, std::move(l), kAccountTimeout));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].client_identifier, "m1");

  const auto seen = peer_.requests();
  // The three requests ran one after another, so the indexes below follow that order: server,
  // user, resource list.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    // The six identity headers, in their order, before the token.
    std::vector<std::string> names;
    // The peer records header names in lower case, hence the lower-case comparison.
    for (const auto& [n, v] : r.headers) {
      if (n.starts_with("x-plex-") || n == "accept") names.push_back(n);
    }
    const std::vector<std::string> want = {"x-plex-product",           "x-plex-version",
                                           "x-plex-client-identifier", "x-plex-device-name",
                                           "x-plex-platform",          "accept"};
    // The token's header starts with "x-plex-" too, so a request with a token gives seven names
    // and one without gives six. The check also keeps begin() + 6 within the vector.
    ASSERT_GE(names.size(), want.size()) << r.target;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), want) << r.target;
    EXPECT_EQ(r.header("x-plex-product"), "Vorelan Server");
    EXPECT_EQ(r.header("x-plex-version"), "1.0.5");
    // The id and the device name come from the fixture's constructor arguments, "Srv1" and "Den
    // PC".
    EXPECT_EQ(r.header("x-plex-client-identifier"), "vorelan-server-Srv1");
    EXPECT_EQ(r.header("x-plex-device-name"), "Den PC");
    EXPECT_EQ(r.header("x-plex-platform"), "macos");
    EXPECT_EQ(r.header("accept"), "application/json");
    // Both tokens contain the word "secret", so one search finds either of them in the target.
    EXPECT_EQ(r.target.find("secret"), std::string::npos);
  }
  EXPECT_EQ(seen[0].header("x-plex-token"), "server-secret");
  EXPECT_EQ(seen[1].header("x-plex-token"), "account-secret");
  // Without a token the header is absent, not empty.
  EXPECT_FALSE(seen[2].header("x-plex-token"));
}

TEST_F(PlexRequests, AnswersMapToStatusAndUnreadable) {
  link(peer_.base());
  core::testing::CapturedLog log;
  // Lets debug lines into the captured log. The later search for "plex json" shows that something
  // was logged; without it, the check that no secret is logged would also pass on an empty log.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  struct Case {
    std::string_view path;
    PlexError want;
    std::string_view text;
  };
  // The status is judged before the body: the body of /crash is not JSON either, yet the result is
  // the 500 and not unreadable. With a 200, cut-off JSON, an empty body and a second document
  // after the first all count as unreadable.
  const Case cases[] = {
      {"/nothing", PlexError::status_of(404), "Plex answered 404 Not Found"},
      {"/crash", PlexError::status_of(500), "Plex answered 500 Internal Server Error"},
      {"/moved", PlexError::status_of(302), "Plex answered 302 Found"},
      {"/broken", PlexError::unreadable(), "Plex sent something Vorelan cannot read"},
      {"/empty", PlexError::unreadable(), "Plex sent something Vorelan cannot read"},
      {"/trailing", PlexError::unreadable(), "Plex sent something Vorelan cannot read"},
  };
  for (const auto& c : cases) {
    auto got = pms_json<Envelope>(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.want) << c.path;
    EXPECT_EQ(got.error().text(), c.text) << c.path;
  }
  EXPECT_NE(log.text().find("plex json"), std::string::npos);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);

  // A wrong token is the server's 401.
  hub_.with_state([](HubState& s) { s.server->access_token = "stale"; });
  // The token is taken from the hub's state when a request is built, so the change made above
  // counts from this request on.
  EXPECT_EQ(pms_json<Envelope>("/library/metadata/12?includeMarkers=1").error(),
            PlexError::status_of(401));
}

TEST_F(PlexRequests, SlowAndAbsentPeersFailNamingTheHostWithoutPort) {
  core::testing::CapturedLog log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  link(peer_.base());
  auto req = built("/slow");
  ASSERT_TRUE(req);
  HttpRequest slow = *req;
  // The peer needs 600 ms for this answer, so the 150 ms limit ends the wait first.
  auto late = run_co(hub_.send(std::move(slow), std::chrono::milliseconds(150)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), PlexError::failed("127.0.0.1 did not answer in time."));
  // Running out of time does not write this line, while the refused connection further down does.
  EXPECT_EQ(log.text().find("plex request failed"), std::string::npos);

  std::uint16_t closed_port = 0;
  {
    // Exists just long enough to learn a port number. Its destructor frees the port at the end of
    // the block, so a later connection there is refused instead of timing out.
    FakePeer gone([](const PeerRequest&) { return std::nullopt; });
    closed_port = gone.port();
  }
  link("http://127.0.0.1:" + std::to_string(closed_port));
  auto refused = pms_json<Envelope>("/identity");
  ASSERT_FALSE(refused);
  // The two failures differ in their text alone: "in time" stands for a timeout, its absence for a
  // peer that could not be reached.
  EXPECT_EQ(refused.error(), PlexError::failed("127.0.0.1 did not answer."));
  EXPECT_EQ(refused.error().kind, PlexErrorKind::Failed);
  EXPECT_NE(log.text().find("plex request failed"), std::string::npos);
  EXPECT_NE(log.text().find("host=127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST_F(PlexRequests, RangeReachesTheServerUnchangedAndLineBreaksAreRefused) {
  link(peer_.base());
  auto req = built("/parts/1/file.mkv", "bytes=10-, 20-30");
  ASSERT_TRUE(req);
  HttpRequest r = *req;
  auto got = run_co(hub_.send(std::move(r), kPmsTimeout));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 206u);
  EXPECT_EQ(peer_.requests().back().header("range"), "bytes=10-, 20-30");

  // A carriage return or line feed would end the header line and let the rest pass as a header of
  // its own, as the first case tries. The request is refused while it is built.
  for (std::string_view bad : {"bytes=0-\r\nX-Plex-Token: x", "bytes=0-\n", "\rbytes"}) {
    EXPECT_EQ(hub_.pms_request("GET", "/parts/1/file.mkv", bad).error(), PlexError::unreadable());
  }
  // A URL that does not parse and a line break in the token are refused in the same way as a bad
  // range.
  EXPECT_EQ(hub_.plex_tv("GET", "not a url").error(), PlexError::unreadable());
  EXPECT_EQ(hub_.plex_tv("GET", peer_.base() + "/api/v2/user", "tok\r\nX: y").error(),
            PlexError::unreadable());
}

// Nothing tidies the joint, so a base ending in a slash gives "//identity". Whoever saves a base
// has to trim it first.
TEST_F(PlexRequests, BaseAndPathAreJoinedAsGiven) {
  link(peer_.base() + "/");
  auto req = hub_.pms_request("GET", "/identity");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, peer_.base() + "//identity");
}

// Two forms pass: a run of digits, here five long and refused at 21, and "jf_" with 32 hex digits
// in either case. The last "jf_" case fails on its final "g" alone. Characters such as "/", "?"
// and "%" are refused since they would change the path or query that the key is put into.
TEST(PlexKeys, OnlyRatingKeysAndUpstreamKeysReachAPath) {
  EXPECT_EQ(key_segment("12345").value_or(""), "12345");
  EXPECT_EQ(key_segment("jf_0123456789abcdef0123456789ABCDEF").value_or(""),
            "jf_0123456789abcdef0123456789ABCDEF");
  for (std::string_view bad : {"", "12a", "../1", "1/2", "1?x=2", "123456789012345678901",
                               "jf_0123", "jf_0123456789abcdef0123456789abcdeg", "%31"}) {
    EXPECT_FALSE(key_segment(bad)) << bad;
  }
}

}  // namespace
}  // namespace keel::server::plex

namespace keel::server::plex {
namespace {

// Shows which token a request would carry if it were built at this moment, without sending it. The
// hub must have a saved server, as value() throws on an error. An empty result means that the
// request has no token header.
std::string token_of(const PlexHub& hub) {
  auto r = hub.pms_request("GET", "/identity");
  for (const auto& h : r.value().headers) {
    if (h.name == "X-Plex-Token") return h.value;
  }
  return {};
}

TEST(ProfileToken, OnlyTheScopedTaskSpeaksWithTheProfileToken) {
  PlexHub hub(std::nullopt, "Srv1", "Den PC");
  hub.with_state([](HubState& s) {
    s.token = "account-secret";
    s.server = SavedServer{"m1", "Den", "http://127.0.0.1:1", "server-secret", {}};
  });
  asio::io_context io;
  std::vector<std::string> seen;
  std::string other_task;
  // Reads the token before and after two timer waits, since the profile token has to survive each
  // suspension and resumption of the coroutine.
  auto inner = [&]() -> asio::awaitable<int> {
    seen.push_back(token_of(hub));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    seen.push_back(token_of(hub));
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    seen.push_back(token_of(hub));
    co_return 7;
  };
  auto outer = [&]() -> asio::awaitable<int> {
    // The scope ends with this co_await: the next line runs in the outer coroutine and must see
    // the saved token again.
    const int n = co_await with_profile_token("profile-secret", inner());
    seen.push_back(token_of(hub));
    co_return n;
  };
  // Another task, running between the scoped task's waits, keeps the saved token.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Seven milliseconds fall between the scoped task's waits, which end at about 5 and 25 ms,
        // so this task runs while the scope is open but suspended.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(7));
        co_await t.async_wait(asio::use_awaitable);
        other_task = token_of(hub);
      },
      asio::detached);
  auto done = asio::co_spawn(io, outer(), asio::use_future);
  // A single thread runs both tasks, so the shared vector and string need no lock. run() returns
  // when the tasks have ended, after which done.get() does not block.
  io.run();
  EXPECT_EQ(done.get(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"profile-secret", "profile-secret", "profile-secret",
                                            "server-secret"}));
  EXPECT_EQ(other_task, "server-secret");
  EXPECT_EQ(token_of(hub), "server-secret");
}

TEST(ProfileToken, ATaskStartedInsideTheScopeOnTheBareExecutorSpeaksWithTheSavedToken) {
  PlexHub hub(std::nullopt, "Srv1", "Den PC");
  hub.with_state([](HubState& s) {
    s.token = "account-secret";
    s.server = SavedServer{"m1", "Den", "http://127.0.0.1:1", "server-secret", {}};
  });
  asio::io_context io;
  std::string inherited;
  std::string bare;
  // Waits before it looks, so the token is read after the coroutine that spawned this one has
  // returned. The reference stays valid because both strings outlive io.run().
  auto later = [&](std::string& out) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    out = token_of(hub);
  };
  auto scoped = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, later(inherited), asio::detached);
    // The same coroutine as on the line above, on an executor with the profile token taken off.
    // Background work that should use the saved token has to be spawned in this way.
    asio::co_spawn(without_profile_token(ex), later(bare), asio::detached);
    co_return;
  };
  asio::co_spawn(io, with_profile_token("profile-secret", scoped()), asio::detached);
  io.run();
  // The scope's executor carries the token to whatever runs on it.
  EXPECT_EQ(inherited, "profile-secret");
  EXPECT_EQ(bare, "server-secret");
}

}  // namespace
}  // namespace keel::server::plex
