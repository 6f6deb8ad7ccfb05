// GET /v1/items/{item_id} for Plex and upstream Jellyfin ids over real HTTP on 127.0.0.1,
// against a fake Plex Media Server and a fake upstream Jellyfin server.

#include <gtest/gtest.h>

#include "api/plex_rig.hpp"
#include "keel/core/json.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/library_port.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::api::plex {
namespace {

namespace json = core::json;
using testing::answer;
using testing::PeerRequest;
using testing::PlexRig;

// Upper case on purpose: the tests compare it with the lower-case form that appears in records and
// remembered facts.
constexpr std::string_view kUpper = "0123456789ABCDEF0123456789ABCDEF";

// A library without items, so that an id of the server's own kind ends in "no such item" while the
// Plex ids take their separate road.
class EmptyLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override {
    return core::library::LibrarySnapshot::empty_at(1, 5);
  }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

// Two media with two parts each, numbered 7 to 10. Only part 7 has a file, a size and streams; the
// others carry just an id and a key, enough to check that their keys are remembered too.
const std::string kFilm = R"({"ratingKey":"200","type":"movie","title":"Film","thumb":"/t/200",
  "Media":[{"Part":[{"id":7,"key":"/library/parts/7/1/file.mkv","file":"/far/Film.mkv",
  "size":100,"Stream":[{"id":1,"streamType":1,"codec":"h264","width":1920,"height":1080}]},
  {"id":8,"key":"/library/parts/8/1/file.mkv"}]},{"Part":[{"id":9,"key":"/library/parts/9/f.mkv"},
  {"id":10,"key":"/library/parts/10/f.mkv"}]}]})";

// Targets are matched whole, query included, so a changed request falls through to 404. Title 201
// has no Media, and 202 exists only under /playlists/, so its metadata lookup misses first.
std::optional<std::string> pms(const PeerRequest& r) {
  const auto ok = [](const std::string& m) {
    return server::plex::testing::ok_json(R"({"MediaContainer":{"Metadata":[)" + m + "]}}");
  };
  if (r.target == "/library/metadata/200?includeMarkers=1") return ok(kFilm);
  if (r.target == "/library/metadata/201?includeMarkers=1") {
    return ok(R"({"ratingKey":"201","type":"movie","title":"Bare","thumb":"/t/201",
      "Genre":[{"id":3,"tag":"Drama"}]})");
  }
  if (r.target == "/playlists/202") {
    return ok(R"({"ratingKey":"202","type":"playlist","title":"List"})");
  }
  return answer(404, "Not Found", "");
}

// Knows one title, in its upper-case spelling, and fails with 500 for the id of 32 letters e.
// Other targets get 404.
std::optional<std::string> upstream(const PeerRequest& r) {
  if (r.target == "/Users/u1/Items/" + std::string(kUpper)) {
    return answer(200, "OK",
                  R"({"Id":")" + std::string(kUpper) +
                      R"(","Name":"Up","Type":"Movie","MediaSources":[{"Id":"ms","Container":"mkv",
      "MediaStreams":[{"Type":"Video","Index":0,"Codec":"hevc","Width":3840,"Height":2160}]}]})",
                  "Content-Type: application/json\r\n");
  }
  if (r.target == "/Users/u1/Items/" + std::string(32, 'e')) return answer(500, "Oops", "");
  return answer(404, "Not Found", "");
}

class PlexItems : public ::testing::Test {
 protected:
  PlexItems() { rig.server_.state->library = std::make_shared<EmptyLibrary>(); }

  testing::WireResponse get(const std::string& id) { return rig.call("GET", "/v1/items/" + id); }

  PlexRig rig{pms, upstream};
};

TEST_F(PlexItems, APlexTitleAnswersItsRecordAndLeavesItsFactsBehind) {
  auto got = get("plex-200");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  auto record = json::parse(got.body);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], "plex-200");
  ASSERT_TRUE((*record)["parts"].is_array());
  // The served path is made from the part's id and file name: /library/parts/7/1/file.mkv becomes
  // /v1/plex/parts/7/file.mkv, without the middle segment.
  EXPECT_EQ((*record)["parts"][0]["media_path"], "/v1/plex/parts/7/file.mkv");
  // The file lies on another machine's path: it is read through this server.
  EXPECT_TRUE((*record)["parts"][0]["local_path"].is_null());
  // Reading the title registers the parts of both media, not only the first one, so a later
  // request by part id can find its key.
  for (std::uint64_t part : {7u, 8u, 9u, 10u}) EXPECT_TRUE(rig.hub_->part_key(part)) << part;
  EXPECT_TRUE(rig.hub_->facts().art("200"));

  // No file: 409, and the title's art and tags are remembered all the same.
  auto bare = get("plex-201");
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(
      bare.body,
      R"({"error":{"code":"not_ready","message":"Plex has no playable file for this title"}})");
  EXPECT_EQ(rig.hub_->facts().art("201")->thumb, "/t/201");
  // A playlist found under /playlists/ has no media either.
  EXPECT_EQ(get("plex-202").status, 409);
}

TEST_F(PlexItems, IdFormsChooseTheirRoad) {
  const std::string malformed = R"({"error":{"code":"bad_request","message":"malformed Plex id"}})";
  const std::string no_title =
      R"({"error":{"code":"not_found","message":"Plex has no such title"}})";
  const std::string bad_item = R"({"error":{"code":"bad_request","message":"malformed item id"}})";
  // Digits after "plex-" are passed on as written: 19 zeros and a 7 make 20 digits and reach Plex,
  // while 21 digits are refused. The "jf_" form needs 32 hex digits, so 31 are malformed. The
  // prefix is case-sensitive and needs its dash; without it the id is a malformed item id, not a
  // malformed Plex id.
  const struct {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"plex-0", 404, no_title},
      {"plex-" + std::string(19, '0') + "7", 404, no_title},
      {"plex-" + std::string(21, '1'), 400, malformed},
      {"plex-12a", 400, malformed},
      {"plex-", 400, malformed},
      {"plex-jf_" + std::string(31, 'a'), 400, malformed},
      // Not linked upstream: no such title, not a link error.
      {"plex-jf_" + std::string(kUpper), 404, no_title},
      {"Plex-1", 400, bad_item},
      {"plex", 400, bad_item},
      {"jf_" + std::string(kUpper), 400, bad_item},
      {"i_aaaaaaaaaaaaaaaa", 404, R"({"error":{"code":"not_found","message":"no such item"}})"},
  };
  for (const auto& c : cases) {
    auto got = get(c.id);
    EXPECT_EQ(got.status, c.status) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
  // Only the two well-formed numeric ids reach Plex. Each is tried as metadata and, after the 404,
  // as a playlist, which makes four requests in this order; the leading zeros are still there.
  EXPECT_EQ(
      PlexRig::seen(rig.pms_),
      (std::vector<std::string>{"GET /library/metadata/0?includeMarkers=1", "GET /playlists/0",
                                "GET /library/metadata/00000000000000000007?includeMarkers=1",
                                "GET /playlists/00000000000000000007"}));
  EXPECT_TRUE(rig.jellyfin_.requests().empty());
}

// The link must be made before the request, since an unlinked id of this form is answered with 404
// and nothing is sent upstream.
TEST_F(PlexItems, AnUpstreamTitleIsReadFromTheLinkedJellyfinServer) {
  rig.link_upstream();
  auto got = get("plex-jf_" + std::string(kUpper));
  ASSERT_EQ(got.status, 200) << got.body;
  auto record = json::parse(got.body);
  ASSERT_TRUE(record);
  // The record and the art are filed under the lower-case id, while the upstream request keeps the
  // caller's spelling. Lookups in the facts therefore have to use lower case.
  EXPECT_EQ((*record)["id"], "plex-jf_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(rig.jellyfin_.requests().front().target, "/Users/u1/Items/" + std::string(kUpper));
  EXPECT_TRUE(rig.hub_->facts().art("jf_0123456789abcdef0123456789abcdef"));

  // An upstream 404 means that the title does not exist, but an upstream 500 becomes 502. The
  // message names the standard phrase for the status, "Internal Server Error", and not the "Oops"
  // that the fake server sent.
  const struct {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"plex-jf_" + std::string(32, 'd'), 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      {"plex-jf_" + std::string(32, 'e'), 502,
       R"({"error":{"code":"plex_unreachable","message":"Plex answered 500 Internal Server Error"}})"},
  };
  for (const auto& c : cases) {
    auto failed = get(c.id);
    EXPECT_EQ(failed.status, c.status) << c.id;
    EXPECT_EQ(failed.body, c.body) << c.id;
  }
  // Ids of the "jf_" form go to the linked server alone, even when it fails; Plex is not asked as
  // a fallback.
  EXPECT_TRUE(PlexRig::seen(rig.pms_).empty());
}

}  // namespace
}  // namespace keel::server::api::plex
