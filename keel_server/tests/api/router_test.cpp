/*
 * Drives the HTTP layer from three depths: the whole application from `build_router`, a `Router`
 * filled by hand, and `json_errors` wrapped round scripted answers. Requests are built in place
 * and passed to the service with `call`, and the answers are compared by status, headers and exact
 * body. Tests on the whole application share a fixture that attaches a registered connection's
 * context to the request, since some handlers answer 500 without one. The hand-filled routers pin
 * how routes are chosen and how body limits are looked up. The scripted answers pin which error
 * bodies are rewritten to JSON and which pass through.
 */
#include "keel/server/api/router.hpp"

#include <gtest/gtest.h>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/server/api/layers.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/transport/testing/service_call.hpp"

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace http = keel::transport::http;
namespace api = keel::server::api;
using keel::transport::ConnectionRegistry;
using keel::transport::testing::call;
using keel::transport::testing::PiecesSource;
using keel::transport::testing::request;
using keel::transport::testing::ScriptedService;

namespace {

// Compared as whole bodies, so key order and spacing are part of the contract, not just the code
// and message.
constexpr const char* kNoSuchEndpoint =
    R"({"error":{"code":"not_found","message":"no such endpoint"}})";
constexpr const char* kMethodNotAllowed =
    R"({"error":{"code":"bad_request","message":"method not allowed"}})";

// The members depend on their order: `registry` is initialised first because both `state` and
// `guard` use it, and `app` needs `state`. Destruction runs in reverse, so the guard is gone
// before the fixture lets go of the registry.
struct AppTest : ::testing::Test {
  std::shared_ptr<ConnectionRegistry> registry =
      ConnectionRegistry::with_events(std::make_shared<keel::core::testing::ManualClock>(),
                                      std::make_shared<keel::core::testing::RecordingEventSink>());
  std::shared_ptr<api::ApiState> state =
      std::make_shared<api::ApiState>(api::ApiState{nullptr, registry});
  http::ServicePtr app = api::build_router(state);
  keel::transport::ConnectionGuard guard =
      registry->register_tcp({ip::make_address("127.0.0.1"), 1});

  http::Response get(http::Method m, const char* target) {
    auto req = request(m, target);
    // Stands in for what the serving layers attach to a request. `/v1/transport` reads it to name
    // the kind of connection and answers 500 when it is absent.
    req.extensions.insert(guard.context());
    return call(*app, req);
  }
};

TEST_F(AppTest, UnknownPathsAnswerNoSuchEndpoint) {
  // Near misses of real routes: `/v1/hello` exists, so a trailing slash or another case must give
  // a 404 rather than a redirect or a match. `/v1` is a bare prefix of served paths and is no
  // endpoint either.
  for (const char* p : {"/v1/nothing", "/v1/hello/", "/", "/v1", "/v1/HELLO", "/System/Info"}) {
    auto r = get(http::Method::Get, p);
    EXPECT_EQ(r.status, 404u) << p;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body.data(), kNoSuchEndpoint) << p;
  }
}

TEST_F(AppTest, WrongMethodAnswers405WithAllow) {
  struct Case {
    http::Method method;
    const char* path;
    const char* allow;
  };
  // The path matches in each case and just the method does not, which is what separates 405 from
  // 404. A path serving GET lists HEAD as well, and OPTIONS gets no automatic answer. The `Allow`
  // list is joined by commas without spaces.
  for (const Case c : {Case{http::Method::Delete, "/v1/hello", "GET,HEAD"},
                       Case{http::Method::Put, "/v1/plex/link", "POST,DELETE"},
                       Case{http::Method::Post, "/v1/items/i_x/parts/p_y/media", "GET,HEAD"},
                       Case{http::Method::Options, "/v1/transport", "GET,HEAD"}}) {
    auto r = get(c.method, c.path);
    EXPECT_EQ(r.status, 405u) << c.path;
    EXPECT_EQ(r.headers.get("Allow"), c.allow) << c.path;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body.data(), kMethodNotAllowed);
  }
}

TEST_F(AppTest, ReaderRefusalsOfTheSourceRoutesStayPlainText) {
  struct Case {
    http::Method method;
    const char* path;
    const char* type;
    const char* body;
    // Sets the request's flag instead of sending a huge body: the 413 case carries just `{}`, so
    // the refusal must come from the flag and not from the body's length.
    bool too_large;
    unsigned status;
    const char* content_type;
    const char* answer;
  };
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  constexpr const char* kJson = "application/json";
  // Columns in the messages count from 1 and are part of the expected text. In `{"watched":tru}`
  // the brace at column 15 stands where the `e` of `true` was due; in `{"address":1}` the number
  // is at column 12. In `{"title":"a","title":1}` column 20 is the closing quote of the second
  // `title`, so the duplicate is reported before the wrong type of its value.
  const Case cases[] = {
      {http::Method::Put, "/v1/plex/server", "text/plain", "{}", false, 415, kPlain,
       "Expected request with `Content-Type: application/json`"},
      {http::Method::Post, "/v1/plex/items/1/watched", kJson, R"({"watched":tru})", false, 400,
       kPlain, "Failed to parse the request body as JSON: expected ident at line 1 column 15"},
      {http::Method::Post, "/v1/jellyfin-source/quick-connect", kJson, R"({"address":1})", false,
       422, kPlain,
       "Failed to deserialize the JSON body into the target type: invalid type: a number, "
       "expected a string at line 1 column 12"},
      {http::Method::Post, "/v1/jellyfin-source/link", kJson, "{}", true, 413, kPlain,
       "length limit exceeded"},
      // A method the path does not serve is the router's answer, not a reader's.
      {http::Method::Put, "/v1/plex/link", kJson, "{}", false, 405, kJson, kMethodNotAllowed},
      // Every other route keeps the error body.
      {http::Method::Put, "/v1/items/i_aaaaaaaaaaaaaaaa/progress", "text/plain", "{}", false, 415,
       kJson,
       R"({"error":{"code":"bad_request","message":"Expected request with `Content-Type: application/json`"}})"},
      {http::Method::Put, "/v1/items/i_aaaaaaaaaaaaaaaa/overrides", kJson,
       R"({"title":"a","title":1})", false, 422, kJson,
       R"({"error":{"code":"bad_request","message":"Failed to deserialize the JSON body into the target type: duplicate field `title` at line 1 column 20"}})"},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.path);
    req.extensions.insert(guard.context());
    req.headers.set("Content-Type", c.type);
    req.body = c.body;
    req.body_too_large = c.too_large;
    auto r = call(*app, req);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.get("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(r.body.data(), c.answer) << c.path;
  }
}

TEST_F(AppTest, TransportAnswersTcpAlsoToHead) {
  // HEAD is routed to the GET handler and its answer still carries the body at this level; the
  // application itself does not strip it.
  for (auto m : {http::Method::Get, http::Method::Head}) {
    auto r = get(m, "/v1/transport");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body.data(), R"({"kind":"tcp"})");
  }
  // Without a connection context (a path that never happens behind the serving layers).
  auto bare_app = api::json_errors(api::route_table(state));
  // Built directly rather than through `get`, so that no connection context is inserted. Just the
  // start of the message is compared, which leaves the rest of its wording free.
  auto req = request(http::Method::Get, "/v1/transport");
  auto r = call(*bare_app, req);
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(
      r.body.data().find(R"({"error":{"code":"internal","message":"Missing request extension)"),
      std::string::npos);
}

// The answers are refusals, but ones the router would not give: `no such title` differs from `no
// such endpoint`, and an unmatched path would be 404, not 400. That is enough to show the paths
// reach their handlers.
TEST_F(AppTest, SubtitleRenditionRoutesReachTheirHandlers) {
  auto r = get(http::Method::Get, "/v1/enhanced/i_aaaaaaaaaaaaaaaa/master.m3u8");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body.data(), R"j({"error":{"code":"not_found","message":"no such title"}})j");
  EXPECT_EQ(get(http::Method::Get, "/v1/enhanced/i_aaaaaaaaaaaaaaaa/subs/1/a.vtt").status, 400u);
}

TEST_F(AppTest, RequestsAreNotedWithTheirClientName) {
  const auto& ctx = guard.context();
  auto named = request(http::Method::Get, "/v1/transport");
  named.extensions.insert(ctx);
  // Surrounding spaces are trimmed and the control character is dropped, while the inner space
  // stays, giving `Quest 3`. The hex escape ends at the space; a hex digit directly after it would
  // become part of the escape.
  named.headers.set("x-client-name", "  Quest\x07 3 ");
  call(*app, named);
  EXPECT_EQ(ctx.client_name(), "Quest 3");
  auto blank = request(http::Method::Get, "/v1/nothing");
  blank.extensions.insert(ctx);
  // A name that is empty after trimming must not overwrite the one already noted for the
  // connection.
  blank.headers.set("x-client-name", "   ");
  call(*app, blank);
  EXPECT_EQ(ctx.client_name(), "Quest 3");
  // The second request hit an unknown path, so requests are counted whether or not a route
  // matches.
  EXPECT_EQ(ctx.stats->requests.load(), 2u);
}

TEST(Router, ParametersLiteralsAndBodyLimits) {
  api::Router router(std::make_shared<api::ApiState>());
  // Writes out the parameters as the router stored them, so one string checks names, decoded
  // values and order. The coroutine captures nothing and refers to the caller's request, which
  // must outlive the call.
  auto echo = [](const api::ApiState&, http::Request& req) -> asio::awaitable<http::Response> {
    std::string out;
    for (const auto& [k, v] : req.params) out += k + "=" + v + ";";
    co_return http::Response::with_body(200, "text/plain", out);
  };
  auto fixed = [](const api::ApiState&, http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(200, "text/plain", "status");
  };
  router.route(http::Method::Get, "/v1/enhanced/{item_id}/subs/{file}", echo);
  // Added before the literal `/v1/enhanced/status` on purpose: the literal must win although this
  // pattern matches too and came first.
  router.route(http::Method::Get, "/v1/enhanced/{item_id}", echo);
  router.route(http::Method::Get, "/v1/enhanced/status", fixed);
  router.route(http::Method::Post, "/v1/upload", echo, {16, false});

  // `%20` reaches the handler as a space, and the query is cut off before matching, so `file` is
  // `en.vtt` without `?x=1`.
  auto req = request(http::Method::Get, "/v1/enhanced/i_a%20b/subs/en.vtt?x=1");
  EXPECT_EQ(call(router, req).body.data(), "item_id=i_a b;file=en.vtt;");
  req = request(http::Method::Get, "/v1/enhanced/status");
  EXPECT_EQ(call(router, req).body.data(), "status");
  req = request(http::Method::Get, "/v1/enhanced/other");
  EXPECT_EQ(call(router, req).body.data(), "item_id=other;");
  // The empty segment between the slashes does not count as a value for `{item_id}`, so the
  // request is a 404 instead of a handler call with an empty id.
  req = request(http::Method::Get, "/v1/enhanced//subs/x");
  EXPECT_EQ(call(router, req).status, 404u);

  EXPECT_EQ(router.body_limit("/v1/upload"), 16u);
  EXPECT_EQ(router.body_limit("/v1/enhanced/x"), http::kDefaultBodyLimit);
  // A path without a route still gets a limit, 1 MiB, so the lookup has an answer for any path a
  // client sends.
  EXPECT_EQ(router.body_limit("/v1/none"), 1024u * 1024u);
  req = request(http::Method::Post, "/v1/upload");
  req.body_too_large = true;
  // The router is moved from here, so every check on it directly has to come earlier. What follows
  // goes through the layer, which must also pass `body_limit` on to the router it wraps.
  auto layered = api::json_errors(std::make_shared<api::Router>(std::move(router)));
  auto r = call(*layered, req);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body.data(), R"({"error":{"code":"bad_request","message":"length limit exceeded"}})");
  EXPECT_EQ(layered->body_limit("/v1/upload"), 16u);
}

TEST(Router, LiteralRoutesWinInTheOrderAddedAndTheirOwnCase) {
  api::Router router(std::make_shared<api::ApiState>());
  // The name is copied into the answer's frame: the handler itself is no coroutine.
  static constexpr auto labelled = [](std::string name,
                                      http::Request& req) -> asio::awaitable<http::Response> {
    for (const auto& [k, v] : req.params) name += ";" + k + "=" + v;
    co_return http::Response::with_body(200, "text/plain", name);
  };
  auto named = [](std::string name) {
    // A plain lambda that hands its captured name to `labelled` by value. If it were itself a
    // coroutine, it would read the name from the closure while running. `labelled` is static, so
    // it needs no capture.
    return [name](const api::ApiState&, http::Request& req) { return labelled(name, req); };
  };
  router.route(http::Method::Get, "/v1/things/{id}", named("thing"));
  router.route(http::Method::Get, "/v1/things/new", named("new"));
  router.route(http::Method::Get, "/v1/stuff/new", named("stuff"));
  // Affects just the routes added after it. Those above keep matching in their own case, which is
  // why `/v1/STUFF/new` finds nothing below.
  router.literals_in_any_case();
  router.route(http::Method::Get, "/V1/Things/New", named("new-any-case"));
  router.route(http::Method::Get, "/Items/{id}", named("item"));
  router.route(http::Method::Get, "/Items/Latest", named("latest"));
  // Given without a leading slash, yet it answers `/items/latest/`. The trailing slash does count,
  // keeping this route apart from `/Items/Latest`.
  router.route(http::Method::Get, "Items/Latest/", named("latest-slash"));
  // An empty answer means 404. For `/v1/things/New` the first literal fails on case and `{id}`
  // would match, but the any-case literal beats the parameter, giving `new-any-case`. For
  // `/items/other` the literal part of a parameter route is matched in any case too.
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/things/new", "new"},  // both literal routes match: the first added
      {"/V1/THINGS/NEW", "new-any-case"},
      {"/v1/things/New", "new-any-case"},
      {"/v1/things/abc", "thing;id=abc"},
      {"/v1/stuff/new", "stuff"},
      {"/v1/STUFF/new", ""},  // a route in its own case only: no route
      {"/items/latest", "latest"},
      {"/items/latest/", "latest-slash"},
      {"/items/other", "item;id=other"},
      {"/v1/things", ""},
      {"/v1/things/new/more", ""},
  };
  for (const auto& [path, answer] : cases) {
    auto req = request(http::Method::Get, path);
    const auto res = call(router, req);
    if (*answer == '\0') {
      EXPECT_EQ(res.status, 404u) << path;
    } else {
      EXPECT_EQ(res.body.data(), answer) << path;
    }
  }
}

http::ServicePtr errors_over(ScriptedService::Make make) {
  return api::json_errors(std::make_shared<ScriptedService>(std::move(make)));
}

TEST(JsonErrors, RewritesOnlyNonJsonErrors) {
  // An error that is already JSON passes through untouched, and the `charset` parameter must not
  // hide that it is JSON.
  auto json404 = errors_over([](http::Request&) {
    return http::Response::with_body(404, "application/json; charset=utf-8",
                                     R"({"error":{"code":"not_found","message":"no such item"}})");
  });
  auto req = request(http::Method::Get, "/");
  auto r = call(*json404, req);
  EXPECT_EQ(r.body.data(), R"({"error":{"code":"not_found","message":"no such item"}})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");

  auto ok = errors_over(
      [](http::Request&) { return http::Response::with_body(200, "text/plain", "fine"); });
  EXPECT_EQ(call(*ok, req).body.data(), "fine");

  // These headers describe the old body and would be wrong for the new one: the text is 34 bytes,
  // while its JSON form is 79. They have to go, while unrelated headers such as `X-Kept` stay.
  auto text400 = errors_over([](http::Request&) {
    auto res = http::Response::with_body(400, "text/plain", "Failed to deserialize query string");
    res.headers.set("Content-Length", "34");
    res.headers.set("Content-Encoding", "gzip");
    res.headers.set("ETag", "\"x\"");
    res.headers.set("Content-Range", "bytes 0-1/2");
    res.headers.set("Content-Disposition", "attachment");
    res.headers.set("Transfer-Encoding", "chunked");
    res.headers.set("X-Kept", "yes");
    return res;
  });
  r = call(*text400, req);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.data(),
            R"({"error":{"code":"bad_request","message":"Failed to deserialize query string"}})");
  // Counting the headers catches a stale one left behind: just `X-Kept` and the new `Content-Type`
  // may remain.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.get("X-Kept"), "yes");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");

  auto long503 = errors_over([](http::Request&) {
    // One byte past 4096 is too long to carry over as a message, so the text is dropped whole, not
    // cut, and the status's own phrase takes its place.
    return http::Response::with_body(503, "text/html", std::string(4097, 'x'));
  });
  EXPECT_EQ(call(*long503, req).body.data(),
            R"({"error":{"code":"internal","message":"service unavailable"}})");

  // A header value that is not visible ASCII is not trusted as a JSON type.
  auto odd_type = errors_over([](http::Request&) {
    return http::Response::with_body(500, "application/json\x01", "boom");
  });
  EXPECT_EQ(call(*odd_type, req).body.data(), R"({"error":{"code":"internal","message":"boom"}})");
}

TEST(JsonErrors, StreamedErrorBodiesAreReadUpToTheLimit) {
  auto streamed = [](std::vector<std::string> pieces, bool fail) {
    // The pieces are captured by value because a new source is built from them on each call. The
    // answer has no content type, so it counts as not JSON.
    return errors_over([pieces, fail](http::Request&) {
      http::Response res;
      res.status = 502;
      res.body = http::Body::stream(std::make_unique<PiecesSource>(pieces, fail));
      return res;
    });
  };
  auto req = request(http::Method::Get, "/");
  EXPECT_EQ(call(*streamed({"up", "stream ", "down"}, false), req).body.data(),
            R"({"error":{"code":"internal","message":"upstream down"}})");
  // A stream that fails midway loses what was already read: `partial` is not shown, and the phrase
  // for 502 is used.
  EXPECT_EQ(call(*streamed({"partial"}, true), req).body.data(),
            R"({"error":{"code":"internal","message":"bad gateway"}})");
  // The limit applies to the sum of the pieces: 4000 + 97 = 4097 bytes, the same length that was
  // too long in one piece above.
  EXPECT_EQ(call(*streamed({std::string(4000, 'a'), std::string(97, 'b')}, false), req).body.data(),
            R"({"error":{"code":"internal","message":"bad gateway"}})");
}

}  // namespace
