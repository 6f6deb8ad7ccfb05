/*
 * Checks the decisions around the upstream server without any network: plan() says whether a
 * client's request is forwarded and under which URL, and fix() rewrites a JSON answer in place.
 * The query helpers are tested alone as well, since they decide which parameters travel on.
 * Expected URLs are written out in full, so the order and the encoding of parameters count too.
 * The last test covers two small readers of upstream records, last_played() and video_library().
 */
#include "keel/server/jellyfin/upstream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin_source/items.hpp"

namespace keel::server::jellyfin::upstream {
namespace {

namespace json = core::json;

// 32 hex digits without dashes, the form in which ids appear in the planned paths.
constexpr const char* kG = "0123456789abcdef0123456789abcdef";
// The same GUID as clients may write it: dashes and capitals.
constexpr const char* kDashed = "01234567-89AB-CDEF-0123-456789ABCDEF";
// Ids made by this server's own helpers; a request that asks for one of them must stay here.
const std::string kPlexTitle = dto::item_id("12");
const std::string kPlexLibrary = dto::library_id("3");

// An empty want means that the request is not forwarded.
struct PlanCase {
  const char* method;
  std::string path;
  std::optional<std::string> query;
  std::optional<UpstreamPlan> want;
};

// Returns a std::string because a literal and a const char* cannot be joined with "+".
std::string g() { return kG; }

// The user is "u1" throughout. It replaces the client's user in the path, or is added as the last
// parameter for routes such as Similar, Seasons, Genres and NextUp, whose paths name no user. The
// flag in UpstreamPlan is true in the rows for sound, pictures and trickplay tiles, and false in
// the others.
TEST(UpstreamPlanTable, RowsOfTheTable) {
  // A dashed GUID in the path comes out in plain form, but inside Ids it stays as the client wrote
  // it, because query values are passed on as they are. One of our own ids in Ids keeps the whole
  // list here, whereas empty entries are skipped: "g,,dashed" is forwarded, but "," names nothing
  // and is not. A GenreIds list that mixes genre_id(5) with an upstream GUID is forwarded.
  const std::vector<PlanCase> cases = {
      // One title: the client's user segment and api_key are not passed on.
      {"GET", "/Users/client-user/Items/" + g(), "api_key=clienttok&Fields=Overview%2CPath",
       UpstreamPlan{"/Users/u1/Items/" + g() + "?Fields=Overview%2CPath", false}},
      {"HEAD", "/Items/" + std::string(kDashed), std::nullopt,
       UpstreamPlan{"/Users/u1/Items/" + g(), false}},
      {"POST", "/Users/client-user/Items/" + g(), "api_key=x", std::nullopt},
      // Marks take any method.
      {"DELETE", "/UserFavoriteItems/" + g(), std::nullopt,
       UpstreamPlan{"/Users/u1/FavoriteItems/" + g(), false}},
      {"POST", "/Users/me/PlayedItems/" + g(), std::nullopt,
       UpstreamPlan{"/Users/u1/PlayedItems/" + g(), false}},
      {"POST", "/UserItems/" + g() + "/Rating", "Likes=true",
       UpstreamPlan{"/Users/u1/Items/" + g() + "/Rating?Likes=true", false}},
      {"POST", "/Users/me/Items/" + g() + "/UserData", std::nullopt,
       UpstreamPlan{"/Users/u1/Items/" + g() + "/UserData", false}},
      {"GET", "/MediaSegments/" + g(), std::nullopt, UpstreamPlan{"/MediaSegments/" + g(), false}},
      {"GET", "/Items/" + g() + "/Similar", "Limit=12",
       UpstreamPlan{"/Items/" + g() + "/Similar?Limit=12&userId=u1", false}},
      {"GET", "/Items/" + g() + "/Download", std::nullopt, std::nullopt},
      {"GET", "/Shows/" + g() + "/Seasons", "userId=client",
       UpstreamPlan{"/Shows/" + g() + "/Seasons?userId=u1", false}},
      {"GET", "/Audio/" + g() + "/universal", "Container=mp3",
       UpstreamPlan{"/Audio/" + g() + "/universal?Container=mp3", true}},
      // Pictures need at least one segment after Images.
      {"GET", "/Items/" + g() + "/Images/Primary/0", "maxWidth=300",
       UpstreamPlan{"/Items/" + g() + "/Images/Primary/0?maxWidth=300", true}},
      {"GET", "/Items/" + g() + "/Images", std::nullopt, std::nullopt},
      {"GET", "/Videos/" + g() + "/Trickplay/320/3.jpg", std::nullopt,
       UpstreamPlan{"/Videos/" + g() + "/Trickplay/320/3.jpg", true}},
      {"GET", "/Videos/" + g() + "/Trickplay", std::nullopt, std::nullopt},
      // Ids of our own never go upstream.
      {"GET", "/Items/" + kPlexTitle, std::nullopt, std::nullopt},
      {"GET", "/Items/i_aaaaaaaaaaaaaaab", std::nullopt, std::nullopt},
      // Lists: only when they name upstream items.
      {"GET", "/Items", "ParentId=" + kPlexLibrary, std::nullopt},
      {"GET", "/Items", "ParentId=" + g() + "&api_key=t&UserId=c&Recursive=true",
       UpstreamPlan{"/Users/u1/Items?ParentId=" + g() + "&Recursive=true", false}},
      {"GET", "/Items", "Ids=" + g() + "," + kPlexTitle, std::nullopt},
      {"GET", "/Items", "Ids=" + g() + ",," + std::string(kDashed),
       UpstreamPlan{"/Users/u1/Items?Ids=" + g() + ",," + kDashed, false}},
      {"GET", "/Items", "Ids=,", std::nullopt},
      {"GET", "/Items", "GenreIds=" + dto::genre_id(5) + "%2C%20" + g(),
       UpstreamPlan{"/Users/u1/Items?GenreIds=" + dto::genre_id(5) + "%2C%20" + g(), false}},
      {"POST", "/Items", "ParentId=" + g(), std::nullopt},
      {"GET", "/Genres", "parentid=" + g(),
       UpstreamPlan{"/Genres?parentid=" + g() + "&userId=u1", false}},
      {"GET", "/Items/Filters2", "ParentId=" + g(),
       UpstreamPlan{"/Items/Filters2?ParentId=" + g() + "&userId=u1", false}},
      {"GET", "/Users/me/Items/Latest", "ParentId=" + g(),
       UpstreamPlan{"/Users/u1/Items/Latest?ParentId=" + g(), false}},
      {"POST", "/Items/Latest", "ParentId=" + g(), std::nullopt},
      {"GET", "/UserItems/Resume", "ParentId=" + g(),
       UpstreamPlan{"/Users/u1/Items/Resume?ParentId=" + g(), false}},
      {"GET", "/Items/Resume", std::nullopt, std::nullopt},
      {"GET", "/Shows/NextUp", "SeriesId=" + g(),
       UpstreamPlan{"/Shows/NextUp?SeriesId=" + g() + "&userId=u1", false}},
      {"GET", "/Shows/NextUp", "SeriesId=" + kPlexTitle, std::nullopt},
      // Only the client's own parameters: no "?".
      {"GET", "/Items/" + g(), "api_key=a&userId=b", UpstreamPlan{"/Users/u1/Items/" + g(), false}},
      // Path words in any letter case, as the router takes them; forwarded as the routes spell
      // them.
      {"GET", "/items", "ParentId=" + g(), UpstreamPlan{"/Users/u1/Items?ParentId=" + g(), false}},
      {"GET", "/users/me/items/latest", "ParentId=" + g(),
       UpstreamPlan{"/Users/u1/Items/Latest?ParentId=" + g(), false}},
      {"GET", "/ITEMS/" + g() + "/images/Primary/0", std::nullopt,
       UpstreamPlan{"/Items/" + g() + "/Images/Primary/0", true}},
      // Two segments are not shortened.
      {"GET", "/Users/x", std::nullopt, std::nullopt},
      {"GET", "/Users/" + g(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares the whole plan, so a right URL with the wrong flag fails as well.
    const auto got = plan(c.method, c.path, c.query, "u1");
    EXPECT_EQ(got, c.want) << c.method << " " << c.path << "?" << c.query.value_or("") << " gave "
                           << (got ? got->url : "none");
  }
}

// The rest of a picture or trickplay path is copied into the upstream URL, so a step upwards would
// reach another route there. "Primary/../../System/Info" below "/Items/<id>/Images/" would resolve
// to "/Items/<id>/System/Info". Encoded dots, slashes and backslashes are refused too, since the
// receiver may decode them; "Primary%2fx" is refused for its encoded slash alone.
TEST(UpstreamPlanTable, ForwardedSegmentsThatLeaveTheirFolderAreRefused) {
  const std::string images = "/Items/" + g() + "/Images/";
  for (const std::string rest :
       {"..", ".", "%2e%2E", "%2E", "Primary/../../System/Info", "Primary%2F..%2FSystem",
        "Primary%2fx", "a%5Cb", "a%5c..", "Primary/./0"}) {
    // The same list is tried on both routes that pass on a free remainder of the path.
    EXPECT_EQ(plan("GET", images + rest, std::nullopt, "u1"), std::nullopt) << rest;
    EXPECT_EQ(plan("GET", "/Videos/" + g() + "/Trickplay/" + rest, std::nullopt, "u1"),
              std::nullopt)
        << rest;
  }
  // A dot inside a name is no step.
  EXPECT_TRUE(plan("GET", images + "Primary/0.jpg", std::nullopt, "u1"));
  // This name begins with two dots but is longer than "..", so it is an ordinary segment.
  EXPECT_TRUE(plan("GET", images + "..Backdrop", std::nullopt, "u1"));
}

// "/", "&" and "=" are escaped so that a user id stays one path segment or one parameter value:
// "u/../1" becomes "u%2F..%2F1" and adds no steps. Dots need no escape.
TEST(UpstreamPlanTable, TheUpstreamUserIsEncodedInPathAndQuery) {
  const auto p = plan("GET", "/Items/" + g() + "/Similar", std::nullopt, "u/1&x=..");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "/Items/" + g() + "/Similar?userId=u%2F1%26x%3D..");
  const auto user = plan("GET", "/Items/" + g(), std::nullopt, "u/../1");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->url, "/Users/u%2F..%2F1/Items/" + g());
}

TEST(UpstreamQuery, PairsAndParameters) {
  const auto pairs = query_pairs("a=1&&b&API_KEY=s&c=x=y&UserID=9&d=");
  // The text has seven pieces between the "&" signs; the empty one after "a=1" is dropped, which
  // leaves six and puts UserID at index 4.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"UserID", "9"}));
  // API_KEY and UserID are removed whatever their letter case. "c=x=y" is split at its first "=",
  // so its value is "x=y", and a parameter with an empty value is written without "=", so "d="
  // becomes "d".
  EXPECT_EQ(upstream_query(pairs, "u1", false), "?a=1&b&c=x=y&d");
  EXPECT_EQ(upstream_query(pairs, "u1", true), "?a=1&b&c=x=y&d&userId=u1");
  // With nothing to send there is not even a "?", so the result can be appended to any path.
  EXPECT_EQ(upstream_query({}, "u1", false), "");
  EXPECT_EQ(upstream_query(query_pairs(std::nullopt), "u1", true), "?userId=u1");

  // Form decoding: "+" a space, good escapes their byte, others kept, bad UTF-8 mended.
  const auto decoded = query_pairs("Name=a+b%20c%zz%4&q=%FF&first=1&FIRST=2");
  // "%20" is decoded, while "%zz" has no hex digits and "%4" is cut short, so both stay as text.
  EXPECT_EQ(param(decoded, "name"), "a b c%zz%4");
  // A lone FF byte is not valid UTF-8 and becomes U+FFFD, whose three bytes are expected here.
  EXPECT_EQ(param(decoded, "q"), "\xEF\xBF\xBD");
  // Names are compared without regard to case, and the first of several matches wins.
  EXPECT_EQ(param(decoded, "First"), "1");
  EXPECT_EQ(param(decoded, "missing"), std::nullopt);
}

// Built anew on each call from the same text, so the server ids of two calls are equal and can be
// compared.
dto::ItemContext context() { return {dto::server_id("9f1e4c2a"), std::nullopt}; }

// For valid JSON only: the result is dereferenced without a check.
json::Value parse(const std::string& text) { return *json::parse(text); }

TEST(UpstreamFix, ServerIdsAndOwnMediaSources) {
  // Used twice: inside the answer that fix() changes, and alone as the input for the expected
  // value.
  const std::string movie =
      R"({"Id":"0123456789abcdef0123456789abcdef","Name":"Film","Type":"Movie","ServerId":"up",)"
      R"("RunTimeTicks":72000000000,"MediaSources":[{"Id":"src1","Path":"/up/film.mkv",)"
      R"("MediaStreams":[{"Type":"Video","Index":0,"Codec":"hevc","Width":3840,"Height":2160}]}],)"
      R"("MediaStreams":[{"Type":"Video","Index":0}]})";
  json::Value answer = parse(R"({"Items":[)" + movie +
                             R"(,{"Id":"fedcba9876543210fedcba9876543210",)"
                             R"("Type":"Series","ServerId":"up","Name":"Show","ChildCount":3,)"
                             R"("UserData":{"ServerId":"up"}}],"TotalRecordCount":2})");
  fix(context(), answer);

  const auto& film = answer["Items"][0];
  EXPECT_EQ(film["ServerId"], context().server_id);
  EXPECT_EQ(film["Id"], "0123456789abcdef0123456789abcdef");  // ids stay
  // The expected sources are computed by the way this server's own records are made, through
  // metadata() and then dto::item(). The test thus demands that a fixed film looks like one of
  // ours, without spelling out each field.
  const auto mapped = jellyfin_source::map::metadata(parse(movie));
  ASSERT_TRUE(mapped);
  const dto::Record own = dto::item(context(), *mapped, true);
  EXPECT_EQ(film["MediaSources"], json::Value(own["MediaSources"]));
  EXPECT_EQ(film["MediaStreams"], json::Value(own["MediaStreams"]));
  // Guards the comparison above: if mapping let the upstream's path through, both sides would be
  // equal and still wrong.
  EXPECT_NE(film["MediaSources"][0].value("Path", ""), "/up/film.mkv");

  // A show keeps all but its server ids, nested ones included.
  const auto& show = answer["Items"][1];
  EXPECT_EQ(show["ServerId"], context().server_id);
  EXPECT_EQ(show["UserData"]["ServerId"], context().server_id);
  EXPECT_EQ(show["ChildCount"], 3);
  EXPECT_FALSE(answer.contains("ServerId"));  // none added
  EXPECT_EQ(answer["TotalRecordCount"], 2);
}

TEST(UpstreamFix, UnmappableAndOddRecordsStayAsTheyCame) {
  // An id that is no GUID cannot be mapped: its sources are left alone.
  json::Value odd =
      parse(R"([{"Id":"x","Type":"Episode","MediaSources":[{"Id":"s"}]},{"Type":"Movie",)"
            R"("MediaSources":{"Id":"s"}},3,"text",null])");
  // A copy from before the call. The array mixes a bad id, sources that are an object instead of a
  // list, and entries that are no records at all; none has a ServerId, so the whole value must
  // come back equal.
  const json::Value before = odd;
  fix(context(), odd);
  EXPECT_EQ(odd, before);
}

TEST(UpstreamFix, LastPlayedAndVideoLibraries) {
  // The date comes back as text, exactly as received, with its seven decimals.
  EXPECT_EQ(last_played(parse(R"({"UserData":{"LastPlayedDate":"2024-05-01T10:00:00.0000000Z"}})")),
            "2024-05-01T10:00:00.0000000Z");
  // A missing field, a wrong type, or a value that is no object gives an empty string and no
  // exception.
  for (const char* none :
       {R"({})", R"({"UserData":3})", R"({"UserData":{"LastPlayedDate":5}})", R"([1])", R"("x")"}) {
    EXPECT_EQ(last_played(parse(none)), "") << none;
  }
  struct Case {
    const char* view;
    bool video;
  };
  // Only a named type outside the known video ones rules a library out. A missing or null type, or
  // even a bare number as the view, counts as video, and "Movies" fails because the comparison
  // respects case.
  for (const auto& c : std::vector<Case>{{R"({"Name":"Films","CollectionType":"movies"})", true},
                                         {R"({"CollectionType":"tvshows"})", true},
                                         {R"({"CollectionType":"homevideos"})", true},
                                         {R"({"CollectionType":"boxsets"})", true},
                                         {R"({"CollectionType":"music"})", false},
                                         {R"({"CollectionType":"books"})", false},
                                         {R"({"CollectionType":"livetv"})", false},
                                         {R"({"CollectionType":"Movies"})", false},
                                         {R"({"CollectionType":null})", true},
                                         {R"({"Name":"Mixed"})", true},
                                         {R"(7)", true}}) {
    EXPECT_EQ(video_library(parse(c.view)), c.video) << c.view;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin::upstream
