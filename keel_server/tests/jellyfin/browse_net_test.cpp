// The browsing routes over loopback with all three catalogues linked: a fake Plex Media
// Server, the PC's folders from the real library model and a fake upstream Jellyfin server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jellyfin/browse_rig.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::BrowseRig;
using testing::kLinkedToken;
using testing::upstream_guid;
using Json = nlohmann::json;

// Sent with each get_json call. It must differ from kLinkedToken, because the tests search the
// upstream's requests for it to prove that it was not passed on.
constexpr const char* kClientToken = "0123456789abcdef0123456789abcdef";

// Marker texts take the place of errors: a value that is no array gives "<not a list>" and an item
// without a name gives "?". A wrong answer then shows up in the comparison instead of throwing or
// looking like an empty list.
std::vector<std::string> names_of(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return {"<not a list>"};
  for (const auto& i : items) out.push_back(i.value("Name", std::string("?")));
  return out;
}

using V = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so preferences, favourites and recorded requests
// in rig_ do not carry over from one test to the next.
class Browse : public ::testing::Test {
 protected:
  // Parsing is told not to throw: a body that is no JSON comes back as a discarded value. A wrong
  // status is reported with the target and body, and the test goes on.
  Json get_json(const std::string& target, int status = 200) {
    const auto r = rig_.get(target, {"X-Emby-Token: " + std::string(kClientToken)});
    EXPECT_EQ(r.status, status) << target << "\n" << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // Accepts both answer shapes, the bare array of the Latest routes and the object with "Items".
  // "<no items>" keeps an answer without a list apart from a list that is empty. The status must
  // be 200.
  std::vector<std::string> names(const std::string& target) {
    const auto j = get_json(target);
    if (j.is_array()) return names_of(j);
    return j.is_object() && j.contains("Items") ? names_of(j["Items"]) : V{"<no items>"};
  }
  // The first check keeps the loop from passing on no requests at all. The client's token is
  // searched for in the whole request head, not just in the authorization header, so a leak
  // through the target or another header fails too.
  void expect_upstream_saw_only_the_linked_token() {
    ASSERT_FALSE(rig_.upstream.requests().empty());
    for (const auto& r : rig_.upstream.requests()) {
      EXPECT_EQ(r.head.find(kClientToken), std::string::npos) << r.head;
      EXPECT_NE(r.header("authorization").value_or("").find(kLinkedToken), std::string::npos);
    }
  }
  BrowseRig rig_;
};

TEST_F(Browse, ViewsListPlexThenFoldersThenUpstream) {
  const auto views = get_json("/UserViews");
  EXPECT_EQ(names_of(views["Items"]),
            (V{"Films", "Series", "PC folders", "PC shows", "Den Films"}));
  EXPECT_EQ(views["TotalRecordCount"], 5);
  const std::string server = dto::server_id("9f1e4c2a77b04d1e8a3b0c5d6e7f8091");
  // The fake upstream marks its items with "upstream-srv", so its view passes only if the id was
  // replaced by this server's own.
  for (const auto& v : views["Items"]) EXPECT_EQ(v["ServerId"], server) << v.dump();
  // In contrast to ServerId, the upstream's item id is handed on unchanged.
  EXPECT_EQ(views["Items"][4]["Id"], upstream_guid(90));
  expect_upstream_saw_only_the_linked_token();

  // Hidden from My Media: gone, back with includeHidden TRUE; "1" does not count.
  rig_.hub->prefs().update(
      Json::parse(R"({"MyMediaExcludes":["66696c65000000000000000000000000"]})"));
  EXPECT_EQ(names("/Users/x/Views").size(), 4u);
  EXPECT_EQ(names("/UserViews?includeHidden=TRUE").size(), 5u);
  EXPECT_EQ(names("/UserViews?includeHidden=1").size(), 4u);
}

TEST_F(Browse, ResumeJoinsDeckFoldersAndUpstreamByLastPlayed) {
  const auto resume = get_json("/UserItems/Resume");
  // The upstream title played last comes first; the deck episode never started and the folder
  // episode watched to its end are left out.
  EXPECT_EQ(names_of(resume["Items"]), (V{"Upstream Resume", "Alpha Film", "Quiet Harbour"}));
  // The count is taken from the joined list after the filtering, not added up from the totals of
  // the sources.
  EXPECT_EQ(resume["TotalRecordCount"], 3);
  EXPECT_EQ(resume["StartIndex"], 0);
  EXPECT_EQ(resume["Items"][0]["Id"], upstream_guid(11));
  expect_upstream_saw_only_the_linked_token();
}

// Rows with a parent must match exactly. The row without one checks only how the list begins, as
// the titles of the other sources follow.
TEST_F(Browse, LatestBySourceAndLimit) {
  struct Case {
    std::string query;
    V names;
  };
  const std::string folders_lib(dto::kFolderLibraryId);
  const Case cases[] = {
      // The upstream's newest first, then by date; Plex show sections give episodes.
      {"", {"Upstream Latest"}},
      {"?ParentId=" + folders_lib, {"Quiet Harbour"}},
      {"?ParentId=" + dto::library_id("2"), {"Gamma 2x1", "Gamma 1x2"}},
      {"?ParentId=" + dto::library_id("2") + "&Limit=0", {"Gamma 2x1"}},
  };
  for (const auto& c : cases) {
    const auto got = names("/Items/Latest" + c.query);
    // Has to stop the test here: the next line takes that many names from the front of `got`,
    // which would run past the end of a shorter list.
    ASSERT_GE(got.size(), c.names.size()) << c.query;
    EXPECT_EQ(V(got.begin(), got.begin() + static_cast<long>(c.names.size())), c.names) << c.query;
    if (!c.query.empty()) EXPECT_EQ(got.size(), c.names.size()) << c.query;
  }
  // 500 is wide enough to cut nothing, so each source's share can be counted.
  const auto all = names("/Users/x/Items/Latest?Limit=500");
  EXPECT_EQ(all.size(), 1u + 2u + 2u + 3u);  // upstream, films, episodes, folder titles
  bool asked_episodes = false;
  for (const auto& t : rig_.plex_targets()) {
    // With "type=4" the fake section answers episodes and without it the show, so the query sent
    // to Plex decides what the list holds.
    if (t.starts_with("/library/sections/2/all?sort=addedAt:desc&type=4")) asked_episodes = true;
  }
  EXPECT_TRUE(asked_episodes);
}

TEST_F(Browse, NextUpOverAllSourcesAndBySeries) {
  // The fake deck also holds "Alpha Film", which is no episode and must not appear. The folder
  // show gives "Episode 2" because the rig marks the first one as finished.
  EXPECT_EQ(names("/Shows/NextUp"), (V{"Gamma 1x2", "Episode 2", "Upstream Next"}));
  // A folder show: its own next episode only.
  EXPECT_EQ(names("/Shows/NextUp?seriesid=" + rig_.show_id()).size(), 1u);
  EXPECT_EQ(names("/Shows/NextUp?SeriesId=" + dto::item_id("201")), (V{"Gamma 1x2"}));
  // An unknown series gives an empty list with status 200, not a 404.
  EXPECT_EQ(names("/Shows/NextUp?SeriesId=" + dto::item_id("999")), V{});
}

// The kind of parent picks the list: the folder library gives films, the shows library gives shows
// or, when asked, episodes, a show gives its seasons and a season its episodes.
TEST_F(Browse, ItemsByParentKind) {
  EXPECT_EQ(names("/Items?ParentId=" + std::string(dto::kFolderLibraryId)), (V{"Quiet Harbour"}));
  EXPECT_EQ(names("/Items?parentid=" + std::string(dto::kShowsLibraryId)), (V{"Far Lands"}));
  EXPECT_EQ(
      names("/Items?ParentId=" + std::string(dto::kShowsLibraryId) + "&IncludeItemTypes=Episode")
          .size(),
      2u);
  EXPECT_EQ(names("/Items?ParentId=" + rig_.show_id()), (V{"Season 1"}));
  EXPECT_EQ(names("/Items?ParentId=" + rig_.season_id(1)).size(), 2u);
  // season_id makes a well-formed id for a season the show does not have, so this 404 comes from
  // the lookup and not from reading the id.
  get_json("/Items?ParentId=" + rig_.season_id(7), 404);
  // Plex children: the seasons in season order although Plex sent them the other way.
  EXPECT_EQ(names("/Items?ParentId=" + dto::item_id("201")), (V{"Season 1", "Season 2"}));
  // A person id holds no list: empty, not an error.
  const auto none = get_json("/Items?ParentId=" + dto::person_id(20) + "&StartIndex=4");
  EXPECT_EQ(none["TotalRecordCount"], 0);
  // The start asked for is echoed even though there is nothing to page through.
  EXPECT_EQ(none["StartIndex"], 4);
}

TEST_F(Browse, SectionListingPathFromRepeatedKeys) {
  const auto films = get_json("/Users/x/Items?ParentId=" + dto::library_id("1") +
                              "&IncludeItemTypes=Episode&IncludeItemTypes=Movie"
                              "&Filters=IsUnplayed&Filters=IsResumable&SearchTerm=al%20pha"
                              "&SortBy=DateCreated,SortName&SortOrder=Descending&Limit=9999");
  // The fake ignores filters and search text, so both films come back. What this test is about is
  // the target checked below.
  EXPECT_EQ(names_of(films["Items"]), (V{"Alpha Film", "Beta Film"}));
  // Kept in a variable because plex_targets returns a new vector, and the iterators below point
  // into it.
  const auto targets = rig_.plex_targets();
  const auto listing = std::find_if(targets.begin(), targets.end(), [](const std::string& t) {
    return t.starts_with("/library/sections/1/all");
  });
  ASSERT_NE(listing, targets.end());
  // Repeated keys are joined: both Filters values arrive, as unwatched=1 and inProgress=1. The
  // limit 9999 is cut to 500, only the first sort key carries the direction, and the space in the
  // search text is still written as %20.
  EXPECT_EQ(*listing,
            "/library/sections/1/all?sort=addedAt:desc,titleSort&X-Plex-Container-Start=0"
            "&X-Plex-Container-Size=500&type=4&unwatched=1&inProgress=1&title=al%20pha");
}

TEST_F(Browse, ItemsByIdsFavouritesSearchAndPages) {
  // Ids win over everything, keep their order and skip what finds nothing.
  const auto by_ids = get_json("/Items?Ids=" + dto::item_id("102") + "," +
                               rig_.folder_id("Quiet Harbour") + ",ffff," + dto::item_id("101") +
                               "&ParentId=" + std::string(dto::kFolderLibraryId) + "&StartIndex=5");
  EXPECT_EQ(names_of(by_ids["Items"]), (V{"Beta Film", "Quiet Harbour", "Alpha Film"}));
  // A list of ids is not paged: StartIndex=5 is ignored and all three titles found are returned.
  EXPECT_EQ(by_ids["StartIndex"], 0);

  boost::asio::io_context io;
  // The mark is set straight on the server's state and not through a route. run_co drives the
  // coroutine to its end, so the mark is in place before the next request.
  core::testing::run_co(
      io, folders::set_favorite(*rig_.server.state, rig_.title("Quiet Harbour")->id.text(), true));
  const auto favs = get_json("/Items?Filters=IsFavorite&ParentId=" + dto::library_id("1"));
  // A Plex library as parent does not narrow the favourites: the folder title and the upstream's
  // are both listed. With the folder library as parent, as below, only the folder title remains.
  EXPECT_EQ(names_of(favs["Items"]), (V{"Quiet Harbour", "Upstream Film"}));
  EXPECT_EQ(favs["TotalRecordCount"], 2);
  EXPECT_EQ(names("/Items?isfavorite=TRUE&ParentId=" + std::string(dto::kFolderLibraryId)),
            (V{"Quiet Harbour"}));

  // Search: Plex hits of the kinds asked, then folder titles, then the upstream's.
  EXPECT_EQ(names("/Items?SearchTerm=harb"), (V{"Beta Film", "Quiet Harbour", "Upstream Film"}));
  // The hub search answers "Beta Film" and a season to any text; neither is a Series, so both are
  // left out. The fake upstream gives the same film to every listing, and what it sends is not
  // filtered again by type.
  EXPECT_EQ(names("/Items?NameStartsWith=far&IncludeItemTypes=Series"),
            (V{"Far Lands", "Upstream Film"}));

  // Pages of a folder list: beyond the end, the full count and no items.
  const auto past = get_json("/Items?ParentId=" + std::string(dto::kShowsLibraryId) +
                             "&IncludeItemTypes=Episode&StartIndex=5&Limit=0");
  EXPECT_TRUE(past["Items"].empty());
  EXPECT_EQ(past["TotalRecordCount"], 2);
  const auto second = get_json("/Items?ParentId=" + std::string(dto::kShowsLibraryId) +
                               "&IncludeItemTypes=Episode&StartIndex=%2B1&Limit=0");
  // Limit=0 means one item here too, and "%2B1" is read as +1, so the second of the two episodes
  // is returned.
  EXPECT_EQ(second["Items"].size(), 1u);
  EXPECT_EQ(second["StartIndex"], 1);

  // In progress without a parent: by last played, the upstream's unplayed one last.
  EXPECT_EQ(names("/Items?Filters=IsResumable"),
            (V{"Alpha Film", "Quiet Harbour", "Upstream Film"}));

  // No parent: every Plex section, then the upstream's titles counted in.
  const auto all = get_json("/Items?IncludeItemTypes=Movie");
  EXPECT_EQ(names_of(all["Items"]), (V{"Alpha Film", "Beta Film", "Upstream Film"}));
  // Two Plex films plus the upstream's own total of 1.
  EXPECT_EQ(all["TotalRecordCount"], 3);
  expect_upstream_saw_only_the_linked_token();
}

// Without a parent, episodes and seasons come from the Plex show sections (as episodes and
// seasons), never from the film sections; films and shows keep to their own sections.
TEST_F(Browse, EpisodesAndSeasonsWithoutParentListTheShowSections) {
  struct Case {
    std::string types;
    V names;
    std::string listing;
  };
  const std::string paging = "&X-Plex-Container-Start=0&X-Plex-Container-Size=100";
  // The fake sends the later episode and the later season first, so the expected names also show
  // that the route sorts what it gets.
  const std::vector<Case> cases{
      {"Episode",
       {"Gamma 1x2", "Gamma 2x1"},
       "/library/sections/2/all?sort=titleSort" + paging + "&type=4"},
      {"Season",
       {"Season 1", "Season 2"},
       "/library/sections/2/all?sort=titleSort" + paging + "&type=3"},
      {"Series", {"Gamma Show"}, "/library/sections/2/all?sort=titleSort" + paging},
  };
  for (const auto& c : cases) {
    // The fake's record of requests grows over the whole test; only the targets after this
    // position belong to the current case.
    const auto before = rig_.plex_targets().size();
    const auto got = get_json("/Items?IncludeItemTypes=" + c.types);
    auto listed = names_of(got["Items"]);
    // Guards back() and pop_back() below, which must not be called on an empty vector.
    ASSERT_FALSE(listed.empty()) << c.types;
    EXPECT_EQ(listed.back(), "Upstream Film") << c.types;
    // The upstream answers the same film whatever type is asked. It is taken off so that the rest
    // can be compared with the Plex names alone.
    listed.pop_back();
    EXPECT_EQ(listed, c.names) << c.types;
    std::vector<std::string> sections;
    const auto targets = rig_.plex_targets();
    for (auto t = targets.begin() + static_cast<std::ptrdiff_t>(before); t != targets.end(); ++t) {
      if (t->starts_with("/library/sections/") && t->find("/all") != std::string::npos) {
        sections.push_back(*t);
      }
    }
    // Comparing the whole list proves two things: the show section was asked exactly once, and the
    // film section not at all.
    EXPECT_EQ(sections, (V{c.listing})) << c.types;
  }
}

TEST_F(Browse, SeasonsAndEpisodes) {
  const std::string series = dto::item_id("201");
  EXPECT_EQ(names("/Shows/" + series + "/Seasons"), (V{"Season 1", "Season 2"}));
  EXPECT_EQ(names("/Shows/" + series + "/Episodes"), (V{"Gamma 1x1", "Gamma 1x2", "Gamma 2x1"}));
  EXPECT_EQ(names("/Shows/" + series + "/Episodes?SeasonId=" + dto::item_id("211")),
            (V{"Gamma 1x1", "Gamma 1x2"}));
  // The start item is part of the answer, and the limit counts from it: 1x2 and 2x1.
  EXPECT_EQ(names("/Shows/" + series + "/Episodes?StartItemId=" + dto::item_id("302") + "&Limit=2"),
            (V{"Gamma 1x2", "Gamma 2x1"}));
  // An unknown start item does not empty the list; it begins with the first episode.
  EXPECT_EQ(names("/Shows/" + series + "/Episodes?StartItemId=" + dto::item_id("999") + "&Limit=2"),
            (V{"Gamma 1x1", "Gamma 1x2"}));
  // Unlike the /Items lists, where Limit=0 gives one item, this route takes zero at its word.
  const auto none = get_json("/Shows/" + series + "/Episodes?Limit=0");
  EXPECT_EQ(none["TotalRecordCount"], 0);

  EXPECT_EQ(names("/Shows/" + rig_.show_id() + "/Seasons"), (V{"Season 1"}));
  EXPECT_EQ(names("/Shows/" + rig_.show_id() + "/Episodes"), (V{"Episode 1", "Episode 2"}));
  // A season the folder show does not have gives an empty list here, while the same kind of id as
  // ParentId of /Items is a 404.
  EXPECT_EQ(names("/Shows/" + rig_.show_id() + "/Episodes?SeasonId=" + rig_.season_id(3)), V{});
  EXPECT_EQ(names("/Shows/" + rig_.show_id() +
                  "/Episodes?StartItemId=" + rig_.folder_id("Far Lands S01E02")),
            (V{"Episode 2"}));
  // A season, a library and text that is no id: none of them names a series, and they share one
  // error message.
  for (const auto& bad :
       {rig_.season_id(1), std::string(dto::kFolderLibraryId), std::string("xyz")}) {
    EXPECT_EQ(get_json("/Shows/" + bad + "/Seasons", 404)["error"]["message"], "no such item");
  }
}

TEST_F(Browse, ItemDetailByKind) {
  struct Case {
    std::string id;
    int status;
    // The expected Name for status 200, otherwise the expected error message.
    std::string name_or_message;
  };
  const std::string upper = dto::item_id("101");
  std::string shouted = upper;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Person 55 is in the fake's actor lists but in no writer list, so the same number is found as
  // Cast and not as Writer. Genre 9 exists only in the show section, so more than the first
  // section must be searched. The last id is one character short.
  const Case cases[] = {
      {upper, 200, "Alpha Film"},
      {shouted, 200, "Alpha Film"},
      {upstream_guid(14), 200, "Upstream Film"},
      {dto::library_id("2"), 200, "Series"},
      {dto::library_id("7"), 404, "no such library"},
      {std::string(dto::kFolderLibraryId), 200, "PC folders"},
      {std::string(dto::kShowsLibraryId), 200, "PC shows"},
      {rig_.folder_id("Quiet Harbour"), 200, "Quiet Harbour"},
      {rig_.show_id(), 200, "Far Lands"},
      {rig_.season_id(1), 200, "Season 1"},
      {dto::person_id(plex::person_key(55, plex::PersonKind::Cast)), 200, "Zoe Actor"},
      {dto::person_id(plex::person_key(55, plex::PersonKind::Writer)), 404, "no such person"},
      {dto::genre_id(9), 200, "Comedy"},
      {dto::genre_id(4), 404, "no such genre"},
      {dto::studio_id("Nobody"), 404, "no such studio"},
      {std::string(dto::kApiUserId), 404, "no such item"},
      {upper.substr(1), 404, "no such item"},
  };
  for (const auto& c : cases) {
    const auto j = get_json("/Users/anyone/Items/" + c.id, c.status);
    if (c.status == 200) {
      EXPECT_EQ(j["Name"], c.name_or_message) << c.id;
    } else {
      EXPECT_EQ(j["error"]["message"], c.name_or_message) << c.id;
    }
  }
  EXPECT_TRUE(get_json("/Items/" + upper).contains("MediaSources"));
  expect_upstream_saw_only_the_linked_token();
}

TEST_F(Browse, AncestorsOfPlexAndFolderTitles) {
  // Nearest parent first and the library last: season, show, section. A film has the library
  // alone.
  EXPECT_EQ(names("/Items/" + dto::item_id("301") + "/Ancestors"),
            (V{"Season 1", "Gamma Show", "Series"}));
  EXPECT_EQ(names("/Items/" + dto::item_id("101") + "/Ancestors"), (V{"Films"}));
  EXPECT_EQ(names("/Items/" + rig_.folder_id("Far Lands S01E01") + "/Ancestors"),
            (V{"Season 1", "Far Lands", "PC shows"}));
  EXPECT_EQ(names("/Items/" + rig_.folder_id("Quiet Harbour") + "/Ancestors"), (V{"PC folders"}));
  // A library and a person have nothing above them and answer 404 instead of an empty list.
  for (const auto& bad : {std::string(dto::kShowsLibraryId), dto::person_id(20)}) {
    EXPECT_EQ(get_json("/Items/" + bad + "/Ancestors", 404)["error"]["message"], "no such item");
  }
}

TEST_F(Browse, SimilarTitles) {
  const auto similar = get_json("/Items/" + dto::item_id("101") + "/Similar?Limit=0");
  // Limit 0 asks Plex for one; the title itself is dropped and the limit is one.
  EXPECT_EQ(names_of(similar["Items"]), (V{"Beta Film"}));
  EXPECT_EQ(names("/Items/" + dto::item_id("101") + "/Similar"), (V{"Beta Film"}));
  // No similar titles are offered for a folder title, yet the request succeeds; a library id below
  // is refused.
  EXPECT_EQ(names("/Items/" + rig_.folder_id("Quiet Harbour") + "/Similar"), V{});
  get_json("/Items/" + dto::library_id("1") + "/Similar", 404);
  const auto targets = rig_.plex_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/library/metadata/101/similar?count=1"),
            targets.end());
}

TEST_F(Browse, GenresStudiosAndPersons) {
  const auto genres = get_json("/Genres");
  // The fake has "Drama" (7) in one section and "drama" (8) in the other. They become one entry,
  // and the next check shows that the first one's id is kept.
  EXPECT_EQ(names_of(genres["Items"]), (V{"Comedy", "Drama"}));
  EXPECT_EQ(genres["Items"][1]["Id"], dto::genre_id(7));
  EXPECT_EQ(names("/Genres?SearchTerm=OME"), (V{"Comedy"}));
  const auto persons = get_json("/Persons?StartIndex=1&Limit=5");
  // Zoe is an actor in both sections but counts once, so the sorted list is Adam, Zoe. Starting at
  // 1 leaves Zoe, with a total of 2.
  EXPECT_EQ(names_of(persons["Items"]), (V{"Zoe Actor"}));
  EXPECT_EQ(persons["TotalRecordCount"], 2);
  EXPECT_EQ(persons["Items"][0]["Type"], "Person");
  EXPECT_EQ(names("/Persons?PersonTypes=Director"), V{});
  // A studio without a name is not listed; a listed one is found again by its id.
  const auto studios = get_json("/Studios");
  EXPECT_EQ(names_of(studios["Items"]), (V{"Acme Films"}));
  EXPECT_EQ(get_json("/Items/" + dto::studio_id("Acme Films"))["Name"], "Acme Films");
}

}  // namespace
}  // namespace keel::server::jellyfin

namespace keel::server::jellyfin {
namespace {

// No token is sent, so the route has to answer without a sign-in. The parameter name matches in
// any case.
TEST(BitrateTest, SizedBlockOrBadRequest) {
  testing::BrowseRig rig;
  const auto block = rig.get("/Playback/BitrateTest?SIZE=1000000");
  EXPECT_EQ(block.status, 200);
  EXPECT_EQ(block.body.size(), 1'000'000u);
  EXPECT_EQ(block.header("cache-control"), "no-store");
  // Not a number, zero, missing, and one byte more than 1 GiB (1,073,741,824).
  for (const char* bad : {"?size=abc", "?size=0", "", "?size=1073741825"}) {
    const auto r = rig.get(std::string("/Playback/BitrateTest") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("bad_request"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin
