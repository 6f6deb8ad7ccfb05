// Watched marks and timeline reports over real HTTP on 127.0.0.1, as the fake Plex Media
// Server and the fake upstream Jellyfin server receive them.

#include <gtest/gtest.h>

#include "api/plex_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/plex/reports.hpp"

namespace keel::server::api::plex {
namespace {

using testing::answer;
using testing::PeerRequest;
using testing::PlexRig;

// Sends watched marks and timeline reports to the rig's server as POST requests, then compares the
// last request recorded by a fake source with the expected method, target, body and token. A
// numeric id leads to the fake Plex server, while "jf_" followed by the 32 hex digits of kItem
// leads to the fake upstream one. The two handlers below choose what those sources answer, so a
// test steers failures through the id it sends. The upstream link has to be stored before a "jf_"
// report can pass. The last test calls the time conversions directly, without HTTP.
constexpr std::string_view kItem = "0123456789abcdef0123456789ABCDEF";

// The failures are picked by a case-sensitive substring of the target. A mark for title 404 sends
// "/:/scrobble?key=404&...", which matches. A timeline carries "ratingKey=404" and an escaped path
// after "key=", so it would still get 200.
std::optional<std::string> pms(const PeerRequest& r) {
  if (r.target.find("key=404") != std::string::npos) return answer(404, "Not Found", "");
  if (r.target.find("key=500") != std::string::npos) return answer(500, "Oops", "");
  return answer(200, "OK", "");
}

std::optional<std::string> upstream(const PeerRequest&) { return answer(204, "No Content", ""); }

// GoogleTest builds a new fixture for each test, so the request logs start afresh and a link
// stored by one test does not reach another.
class PlexReports : public ::testing::Test {
 protected:
  PlexRig rig{pms, upstream};
  const std::string jf = "jf_" + std::string(kItem);
};

TEST_F(PlexReports, PlexTitlesGetScrobblesAndTimelines) {
  struct Case {
    std::string path;
    std::string body;
    std::string sent;
  };
  // Bodies may be objects or arrays; an array gives its values in the order state, position,
  // duration. Times go out in whole milliseconds: 61.2345 s is 61234.5 ms and becomes 61235,
  // 0.0005 s is 0.5 ms and becomes 1, 0.0004 s becomes 0, and negative times become 0. The id is
  // sent as text, so "0042" keeps its zeros.
  const std::vector<Case> cases = {
      {"4711/watched", R"({"watched":true})",
       "GET /:/scrobble?key=4711&identifier=com.plexapp.plugins.library"},
      {"4711/watched", R"({"watched":false,"other":1})",
       "GET /:/unscrobble?key=4711&identifier=com.plexapp.plugins.library"},
      {"4711/watched", "[true]", "GET /:/scrobble?key=4711&identifier=com.plexapp.plugins.library"},
      {"4711/timeline", R"({"state":"paused","position_sec":61.2345,"duration_sec":5400})",
       "GET /:/timeline?ratingKey=4711&key=%2Flibrary%2Fmetadata%2F4711&state=paused&time=61235"
       "&duration=5400000"},
      {"4711/timeline", R"(["playing",-3,0.0005])",
       "GET /:/timeline?ratingKey=4711&key=%2Flibrary%2Fmetadata%2F4711&state=playing&time=0"
       "&duration=1"},
      {"0042/timeline", R"({"duration_sec":-1,"state":"stopped","position_sec":0.0004})",
       "GET /:/timeline?ratingKey=0042&key=%2Flibrary%2Fmetadata%2F0042&state=stopped&time=0"
       "&duration=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto got = rig.call("POST", "/v1/plex/items/" + c.path, c.body);
    EXPECT_EQ(got.status, 204) << got.body;
    EXPECT_TRUE(got.body.empty());
    // Stops the test here when nothing was recorded, because back() on an empty list is undefined.
    ASSERT_FALSE(rig.pms_.requests().empty());
    const auto last = rig.pms_.requests().back();
    EXPECT_EQ(last.method + " " + last.target, c.sent);
    // This is the token saved with the server in the rig, not the account token "acct".
    EXPECT_EQ(last.header("x-plex-token"), "pms-secret");
  }
  EXPECT_TRUE(rig.jellyfin_.requests().empty());
}

TEST_F(PlexReports, UpstreamTitlesGetPlayedItemsAndPlaybackReports) {
  // Not linked: the mark is refused as not linked, before anything is sent.
  auto unlinked = rig.call("POST", "/v1/plex/items/" + jf + "/watched", R"({"watched":true})");
  // Has to run before link_upstream(), since the refusal depends on the link being absent.
  EXPECT_EQ(unlinked.status, 409);
  EXPECT_EQ(
      unlinked.body,
      R"({"error":{"code":"not_linked","message":"Link Plex in Vorelan Server on your PC."}})");

  rig.link_upstream();
  struct Case {
    std::string path;
    std::string body;
    std::string sent;
    std::string sent_body;
  };
  const std::string item(kItem);
  // Upstream positions are ticks, ten million to the second: 12.5 s gives 125000000, 0.00000005 s
  // is half a tick and rounds up to 1, and -3 gives 0. Playing and paused share the Progress route
  // and differ in IsPaused, while stopped has a route of its own and a shorter body. The duration
  // is required in the report but is not passed on.
  const std::vector<Case> cases = {
      {"watched", R"({"watched":true})", "POST /Users/u1/PlayedItems/" + item, ""},
      {"watched", R"({"watched":false})", "DELETE /Users/u1/PlayedItems/" + item, ""},
      {"timeline", R"({"state":"stopped","position_sec":12.5,"duration_sec":99})",
       "POST /Sessions/Playing/Stopped",
       R"({"ItemId":")" + item + R"(","PositionTicks":125000000})"},
      {"timeline", R"({"state":"paused","position_sec":-3,"duration_sec":99})",
       "POST /Sessions/Playing/Progress",
       R"({"ItemId":")" + item + R"(","PositionTicks":0,"IsPaused":true,"CanSeek":true})"},
      {"timeline", R"({"state":"playing","position_sec":0.00000005,"duration_sec":1})",
       "POST /Sessions/Playing/Progress",
       R"({"ItemId":")" + item + R"(","PositionTicks":1,"IsPaused":false,"CanSeek":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto got = rig.call("POST", "/v1/plex/items/" + jf + "/" + c.path, c.body);
    EXPECT_EQ(got.status, 204) << got.body;
    const auto last = rig.jellyfin_.requests().back();
    EXPECT_EQ(last.method + " " + last.target, c.sent);
    EXPECT_EQ(last.body, c.sent_body);
    EXPECT_NE(last.header("authorization").value_or("").find("Token=\"jtok\""), std::string::npos);
  }
  // seen() leaves out the "/identity" probes, so an empty list means that no mark or report went
  // to Plex.
  EXPECT_TRUE(PlexRig::seen(rig.pms_).empty());
}

TEST_F(PlexReports, RefusalsAndSourceFailures) {
  struct Case {
    std::string path;
    std::string body;
    // Zero means that the status is not compared, just the start of the body and the content type.
    int status;
    std::string starts;
  };
  const std::string bad_id = R"({"error":{"code":"bad_request","message":"malformed Plex id"}})";
  const std::string good = R"({"state":"playing","position_sec":1,"duration_sec":2})";
  // Ids of 21 digits or with 31 hex digits after "jf_" are refused. The duplicate field is
  // reported at column 25, where the closing quote of the second "watched" stands. For title 500
  // the fake's reason phrase is "Oops", yet the message has the standard phrase for the status.
  const std::vector<Case> cases = {
      {"plex-4711/timeline", good, 400, bad_id},
      {std::string(21, '1') + "/watched", R"({"watched":true})", 400, bad_id},
      {"jf_" + std::string(31, 'a') + "/watched", R"({"watched":true})", 400, bad_id},
      {"abc/timeline", good, 400, bad_id},
      // The body is read before the id is looked at; its refusals are plain text.
      {"plex-4711/timeline", R"({"state":"Playing","position_sec":1,"duration_sec":2})", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `Playing`"},
      {"plex-4711/timeline", R"({"state":"playing","position_sec":1e400,"duration_sec":2})", 0,
       "Failed to "},
      {"4711/timeline", R"({"state":"playing","position_sec":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `duration_sec`"},
      {"4711/watched", R"({"watched":true,"watched":false})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `watched` at "
       "line 1 column 25"},
      {"4711/watched", R"({"watched":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"4711/watched", "not json", 400, "Failed to parse the request body as JSON: "},
      {"404/watched", R"({"watched":true})", 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      {"500/watched", R"({"watched":true})", 502,
       R"({"error":{"code":"plex_unreachable","message":"Plex answered 500 Internal Server Error"}})"},
  };
  // The log may already hold requests at this point, so the check after the loop compares the
  // growth and not the total.
  const auto before = PlexRig::seen(rig.pms_).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto got = rig.call("POST", "/v1/plex/items/" + c.path, c.body);
    if (c.status != 0) EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_TRUE(got.body.starts_with(c.starts)) << got.body;
    // The kind of refusal is read off the expected text: a JSON error starts with a brace,
    // anything else is plain text.
    const bool plain = !c.starts.starts_with("{");
    EXPECT_EQ(got.header("Content-Type"), plain ? "text/plain; charset=utf-8" : "application/json");
  }
  // Only the last two reached Plex.
  EXPECT_EQ(PlexRig::seen(rig.pms_).size(), before + 2);
  // An empty type makes call() leave the Content-Type header out while still sending the body and
  // its length.
  auto untyped = rig.call("POST", "/v1/plex/items/4711/watched", R"({"watched":true})", "");
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(untyped.header("Content-Type"), "text/plain; charset=utf-8");
}

// Both conversions clamp below at zero and saturate at the top of their result type, so 1e300
// gives UINT64_MAX and INT64_MAX instead of an undefined cast. The same 0.0005 s is 1 ms after
// rounding but exactly 5000 ticks.
TEST(PlexReportNumbers, MillisecondsAndTicksRoundHalvesAwayAndClampAtZero) {
  const struct {
    double sec;
    std::uint64_t ms;
    std::int64_t ticks;
  } cases[] = {{-3, 0, 0},
               {0.0005, 1, 5000},
               {0.0004, 0, 4000},
               {61.2345, 61235, 612345000},
               {1e300, UINT64_MAX, INT64_MAX},
               {-0.0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(plex_millis(c.sec), c.ms) << c.sec;
    EXPECT_EQ(position_ticks(c.sec), c.ticks) << c.sec;
  }
}

}  // namespace
}  // namespace keel::server::api::plex
