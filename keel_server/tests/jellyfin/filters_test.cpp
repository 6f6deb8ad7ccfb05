/*
 * Checks the filter steps that need no server: parsing a query into typed ids and names, writing
 * them as a Plex section query, and narrowing lists of titles by type and search text. The list
 * tests mix titles from Plex, the upstream server and the PC folders, because the same filters
 * have to treat the three sources alike. Expected lists keep the order of the input.
 */
#include "keel/server/jellyfin/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin_source/items.hpp"

namespace keel::server::jellyfin {
namespace {

using more::Filters;
using plex::PersonKind;

// Takes the parse result without a check, so `text` has to be a query that parses.
QueryMap query(const std::string& text) { return *QueryMap::parse(text); }

std::string person(std::uint64_t tag, PersonKind kind) {
  return dto::person_id(plex::person_key(tag, kind));
}

TEST(ItemFilters, ParseKeepsOnlyIdsOfTheirKind) {
  // The genre id and "junk" among the persons are dropped, as is the writer among the genres,
  // while tag 12 stays twice because its kinds differ. "genreids" shows that parameter names match
  // in any case. Names split at "|" and ",": the lone "%20" is trimmed to nothing and dropped, and
  // "Film%20Noir%20" loses its last space.
  const auto f = Filters::parse(
      query("PersonIds=" + person(12, PersonKind::Cast) + "," + dto::genre_id(3) + ",junk," +
            person(12, PersonKind::Director) + "&genreids=" + dto::genre_id(9) + "," +
            person(1, PersonKind::Writer) + "&Genres=Drama|Comedy,%20,Film%20Noir%20" +
            "&StudioIds=" + dto::studio_id("Ghibli") + "&Studios=A24"));
  EXPECT_EQ(f.persons, (std::vector<std::pair<std::uint64_t, PersonKind>>{
                           {12, PersonKind::Cast}, {12, PersonKind::Director}}));
  EXPECT_EQ(f.genre_ids, (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(f.genres, (std::vector<std::string>{"Drama", "Comedy", "Film Noir"}));
  EXPECT_EQ(f.studio_ids, (std::vector<std::uint64_t>{plex::studio_key("ghibli")}));
  EXPECT_EQ(f.studios, (std::vector<std::string>{"A24"}));

  // A genre id among the persons is all there was: no filter at all.
  const auto only = Filters::parse(query("PersonIds=" + dto::genre_id(3)));
  EXPECT_TRUE(only.empty());
  EXPECT_EQ(more::section_query(only.persons, only.genre_ids, only.studios), "");
}

TEST(ItemFilters, SectionQueryParts) {
  // Tags are grouped by kind, so 12 and 40 share one part although the writer stands between them.
  EXPECT_EQ(more::section_query(
                {{12, PersonKind::Cast}, {7, PersonKind::Writer}, {40, PersonKind::Cast}}, {}, {}),
            "&actor=12,40&writer=7");
  // The same tag as actor and director gives both parts.
  EXPECT_EQ(more::section_query({{5, PersonKind::Director}, {5, PersonKind::Cast}}, {3, 0},
                                {"A24 Films", "Ghibli&Co"}),
            "&actor=5&director=5&genre=3,0&studio=A24%20Films,Ghibli%26Co");
}

TEST(ItemFilters, SearchIsContainmentInAnyCase) {
  struct Case {
    std::string query;
    std::string name;
    bool passes;
  };
  // An empty SearchTerm gives way to NameStartsWith, but a filled one decides: "Matrix" contains
  // "ma" and is still refused for "zz". Case is ignored beyond ASCII as well, as the accented row
  // shows.
  const std::vector<Case> cases = {
      {"", "Anything", true},
      {"SearchTerm=mat", "The Matrix", true},
      {"searchterm=MAT", "the matrix", true},
      {"SearchTerm=ÉTÉ", "Un été", true},
      {"SearchTerm=&NameStartsWith=ri", "Matrix", true},  // contains, not a prefix
      {"SearchTerm=&NameStartsWith=ri", "Alien", false},
      {"SearchTerm=zz&NameStartsWith=ma", "Matrix", false},
      {"NameStartsWith=", "Alien", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(more::matches_search(query(c.query), c.name), c.passes) << c.query << " " << c.name;
  }
  // Entries that are blank after decoding and trimming vanish, so separators alone give an empty
  // list.
  EXPECT_EQ(more::name_list(query("Studios=%20|,,"), "Studios"), std::vector<std::string>{});
}

TEST(ItemFilters, TypesMapEntryByEntry) {
  // The result has one entry for each input, with an empty string where there is no match. That
  // keeps the list non-empty: an empty list includes every type, while {"show", ""} still refuses
  // a movie.
  EXPECT_EQ(plex_types({"Episode", "Series", "Movie", "BoxSet", "movie"}),
            (std::vector<std::string>{"episode", "show", "movie", "", ""}));
  EXPECT_TRUE(includes_type({}, "movie"));
  EXPECT_TRUE(includes_type({"show", "movie"}, "movie"));
  EXPECT_FALSE(includes_type({"show", ""}, "movie"));
}

// `show` goes into the grandparent title, the field that lets an episode or a season be found by
// its show's name.
plex::Metadata titled(std::string key, std::string type, std::string name,
                      std::optional<std::string> show = std::nullopt) {
  plex::Metadata t;
  t.rating_key = std::move(key);
  t.type = std::move(type);
  t.title = std::move(name);
  t.grandparent_title = std::move(show);
  return t;
}

// Titles of the three sources: Plex, the upstream server (as the source maps them) and the
// PC folders (titles, shows, seasons as the folder door's records carry them).
TitleList three_sources() {
  TitleList out;
  out.push_back(titled("12", "movie", "Heat"));
  out.push_back(titled("13", "playlist", "Road trip"));
  out.push_back(titled("14", "collection", "Heat Collection"));
  // Goes through the source's own mapping instead of titled(), so the "jf_" key and the show title
  // tested below are the ones real upstream records get.
  out.push_back(*jellyfin_source::map::metadata(*core::json::parse(
      R"({"Id":"0123456789abcdef0123456789abcdef","Name":"Pilot","Type":"Episode",)"
      R"("SeriesName":"Heat Wave"})")));
  out.push_back(titled("i_aaaaaaaaaaaaaaab", "movie", "Holiday heat"));
  out.push_back(titled("fs_0123456789abcdef", "show", "Garden"));
  out.push_back(titled("fn_0123456789abcdef_1", "season", "Season 1", "Garden"));
  out.push_back(titled("i_aaaaaaaaaaaaaaac", "clip", "Camcorder"));
  return out;
}

std::vector<std::string> keys(const TitleList& titles) {
  std::vector<std::string> out;
  for (const auto& t : titles) out.push_back(t.rating_key);
  return out;
}

TEST(ItemFilters, TypeAndSearchFiltersOverThreeSources) {
  const std::string up = "jf_0123456789abcdef0123456789abcdef";
  // The type cases below count on this mapping; if it breaks, the test stops here with a clear
  // cause.
  ASSERT_EQ(three_sources()[3].type, "episode");
  struct TypeCase {
    std::vector<std::string> types;
    std::vector<std::string> want;
  };
  // plex_types has no match for "BoxSet", yet here it keeps the collection, and "Video" keeps the
  // clip. The lower-case "movie" is no known type and leaves nothing, not the whole list.
  for (const auto& c : std::vector<TypeCase>{
           {{"Movie"}, {"12", "i_aaaaaaaaaaaaaaab"}},
           {{"Episode", "Series"}, {up, "fs_0123456789abcdef"}},
           {{"Season"}, {"fn_0123456789abcdef_1"}},
           {{"Playlist", "BoxSet"}, {"13", "14"}},
           {{"Video"}, {"i_aaaaaaaaaaaaaaac"}},
           {{"movie"}, {}},
       }) {
    // A fresh list for each case, since the filter removes titles in place.
    auto list = three_sources();
    keep_item_types(list, c.types);
    EXPECT_EQ(keys(list), c.want) << c.types[0];
  }
  struct SearchCase {
    std::string text;
    std::vector<std::string> want;
  };
  // The season is found by "garden" through its show as well, as its own title is "Season 1". An
  // empty text keeps the full list.
  for (const auto& c : std::vector<SearchCase>{
           // The upstream episode matches by its show's title.
           {"heat", {"12", "14", up, "i_aaaaaaaaaaaaaaab"}},
           {"garden", {"fs_0123456789abcdef", "fn_0123456789abcdef_1"}},
           {"", keys(three_sources())},
           {"nothing", {}},
       }) {
    auto list = three_sources();
    keep_matching_search(list, c.text);
    EXPECT_EQ(keys(list), c.want) << c.text;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin
