/*
 * Checks the JSON that the API records turn into, the mapping of Plex errors, and the two readers
 * of client input, valid_key and read_pick_server. Records are built in memory, passed to to_json
 * and compared as compact text, so a changed key order or number format fails as surely as a wrong
 * value. The readers give either a value or an error with an HTTP status, and the tables check
 * both sides without a server.
 */
#include <gtest/gtest.h>

#include "keel/server/api/plex/key.hpp"
#include "keel/server/api/plex/records.hpp"

namespace keel::server::api::plex {
namespace {

namespace json = core::json;
namespace http = transport::http;

std::string compact(const json::Value& v) { return json::write_compact(v); }

// An unset value keeps its key and is written as null, and an empty list as [], so a client can
// read a key without first testing for it. A default enhance record says "unavailable".
TEST(PlexRecords, EmptyValuesAreNullAndEmptyListsAreArrays) {
  PlexItemDetail d;
  d.id = "12";
  d.type = "movie";
  d.title = "Arrival";
  EXPECT_EQ(
      compact(to_json(d)),
      R"({"id":"12","type":"movie","title":"Arrival","year":null,"summary":null,"poster":null,)"
      R"("backdrop":null,"show_title":null,"season":null,"episode":null,"duration_sec":null,)"
      R"("resume_sec":null,"watched":false,"children":[],"playable":false,"video":null,)"
      R"("enhance":{"mode":"unavailable","label":null,"reason":null},"audio":[],"subtitles":[],)"
      R"("markers":[],"preview":null,"stereo":null})");

  EXPECT_EQ(compact(to_json(PlexStatus{})),
            R"({"linked":false,"linking":null,"account":null,"server":null,"servers":[],)"
            R"("message":null})");
  EXPECT_EQ(compact(to_json(PlexPage{})), R"({"total":0,"items":[]})");
  EXPECT_EQ(compact(to_json(PlexHomeScreen{})), R"({"continue":[],"sections":[]})");
}

TEST(PlexRecords, FilledRecordsKeepTheirKeyOrder) {
  PlexStatus s;
  s.linked = true;
  s.linking = PlexLinkCode{"AB12", "https://plex.tv/link", 37};
  s.account = "kim";
  s.server = PlexServerView{"m1", "Den", std::nullopt, false};
  s.servers = {{"m1", "Den", true}, {"m2", "Shared", false}};
  s.message = "Plex Media Server on Den did not answer.";
  EXPECT_EQ(compact(to_json(s)),
            R"({"linked":true,"linking":{"code":"AB12","url":"https://plex.tv/link",)"
            R"("expires_sec":37},"account":"kim","server":{"machine_id":"m1","name":"Den",)"
            R"("version":null,"reachable":false},"servers":[{"machine_id":"m1","name":"Den",)"
            R"("owned":true},{"machine_id":"m2","name":"Shared","owned":false}],)"
            R"("message":"Plex Media Server on Den did not answer."})");

  PlexHomeScreen home;
  // Progress and duration are doubles and keep their decimal point even when whole: 1.0 and
  // 5400.0, where the integer expires_sec above is written as a bare 37.
  home.continue_cards.push_back({"7", "movie", "Dune", "2021", std::nullopt, 1.0, true, 5400.0});
  home.sections.push_back({"1", "Films", "movie"});
  EXPECT_EQ(compact(to_json(home)),
            R"({"continue":[{"id":"7","type":"movie","title":"Dune","subtitle":"2021",)"
            R"("poster":null,"progress":1.0,"watched":true,"duration_sec":5400.0}],)"
            R"("sections":[{"key":"1","title":"Films","type":"movie"}]})");

  EXPECT_EQ(compact(to_json(PlexEnhance{EnhanceMode::Enhance, "1080p to 4K", std::nullopt})),
            R"({"mode":"enhance","label":"1080p to 4K","reason":null})");
  EXPECT_EQ(compact(to_json(PlexEnhance{EnhanceMode::Passthrough, std::nullopt, "No."})),
            R"({"mode":"passthrough","label":null,"reason":"No."})");
  // The 10 and the 180 reappear as count and height. The width of 320 is not among the values
  // passed in.
  EXPECT_EQ(compact(to_json(PlexPreview::of({55, 10, 180}))),
            R"({"interval_sec":5,"count":10,"width":320,"height":180})");
}

TEST(PlexRecords, NotFiniteNumbersAreNull) {
  PlexItemDetail d;
  // JSON has no way to write NaN, so printing it would make the whole document unreadable; the
  // value becomes null while its finite neighbour is kept.
  d.duration_sec = std::numeric_limits<double>::quiet_NaN();
  d.resume_sec = 12.5;
  const auto v = to_json(d);
  EXPECT_TRUE(v["duration_sec"].is_null());
  EXPECT_EQ(compact(v["resume_sec"]), "12.5");
}

TEST(PlexApiError, MapsEveryKind) {
  using server::plex::PlexError;
  // Only 404 keeps its own status. A 401 from Plex turns into 502, so a client does not take it
  // for a refusal of its own request to this server. A code without a known name, such as 599,
  // still gets a full message, and the text of failed() passes through unchanged.
  const struct {
    PlexError error;
    unsigned status;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {PlexError::not_linked(), 409, "not_linked", "Link Plex in Vorelan Server on your PC."},
      {PlexError::status_of(404), 404, "not_found", "Plex has no such title"},
      {PlexError::status_of(401), 502, "plex_unreachable", "Plex answered 401 Unauthorized"},
      {PlexError::status_of(599), 502, "plex_unreachable",
       "Plex answered 599 <unknown status code>"},
      {PlexError::failed("10.0.0.5 did not answer in time."), 502, "plex_unreachable",
       "10.0.0.5 did not answer in time."},
      {PlexError::unreadable(), 502, "plex_unreachable", "Plex sent something Vorelan cannot read"},
  };
  for (const auto& c : cases) {
    ApiError e = plex_error(c.error);
    EXPECT_EQ(e.status, c.status) << c.message;
    EXPECT_EQ(core::to_text(e.code), c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.header.has_value());
  }
}

TEST(PlexKey, AcceptsDigitsAndUpstreamIdsOnly) {
  // Has both upper and lower case digits, so the accepted row shows that either will do. After
  // "jf_" exactly 32 are needed: 31, 33 or a "g" among them is refused, and the prefix itself must
  // be lower case.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const struct {
    std::string key;
    bool ok;
  } cases[] = {
      {"1", true},
      {"00042", true},
      {std::string(20, '9'), true},
      {std::string(21, '9'), false},
      {"", false},
      {"jf_" + hex32, true},
      {"jf_" + hex32.substr(1), false},
      {"jf_" + hex32 + "0", false},
      {"jf_" + hex32.substr(1) + "g", false},
      {"JF_" + hex32, false},
      {"12/../3", false},
      {"12?x=1", false},
      {" 12", false},
      {"-1", false},
      {"+5", false},
      {"%31", false},
  };
  // A key is checked as text and handed back unchanged. Twenty nines pass although they exceed 64
  // bits, and "00042" keeps its zeros. "%31" is refused, as no decoding happens at this stage.
  for (const auto& c : cases) {
    auto checked = valid_key(c.key);
    EXPECT_EQ(checked.has_value(), c.ok) << c.key;
    if (checked) {
      EXPECT_EQ(checked->text(), c.key);
    } else {
      EXPECT_EQ(checked.error().status, 400);
      EXPECT_EQ(checked.error().message, "malformed Plex id");
    }
  }
}

TEST(PickServerBody, ReadsMachineIdAndRefusesOtherShapes) {
  // An empty content type means that the header is left out altogether, which is the case behind
  // the 415.
  auto request = [](std::string content_type, std::string body) {
    http::Request r;
    r.method = http::Method::Put;
    if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
  };
  auto ok = read_pick_server(request("application/json", R"({"other":1,"machine_id":"abc"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->machine_id, "abc");
  // The statuses tell the stages apart: 415 for a missing content type even with a good body, 400
  // for text that is not JSON, and 422 for JSON of the wrong shape. A repeated machine_id is
  // refused, so neither of the two values is silently picked.
  const struct {
    std::string content_type;
    std::string body;
    unsigned status;
  } refused[] = {
      {"", R"({"machine_id":"abc"})", 415},
      {"application/json", "not json", 400},
      {"application/json", "{}", 422},
      {"application/json", R"({"machine_id":5})", 422},
      {"application/json", R"({"machine_id":"a","machine_id":"b"})", 422},
  };
  for (const auto& c : refused) {
    auto read = read_pick_server(request(c.content_type, c.body));
    // Stops the test if the body was accepted, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
  }
}

}  // namespace
}  // namespace keel::server::api::plex
