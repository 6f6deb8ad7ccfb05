/*
 * Checks how plain file paths become shows, seasons and episodes. Titles and library roots go into
 * Shows::of, which reads an episode marker and a show name from each path and groups the files;
 * the result is then queried by title id, show key or season key. The first tests run that whole
 * path, and the later ones take the text helpers one at a time: name cleaning, season words,
 * episode markers and comparison keys. Expected values are exact, including character offsets and
 * the order of shows and episodes, because keys and lookups are derived from them.
 */
#include "keel/server/jellyfin/folders/shows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin::shows {
namespace {

// The default of 1400 seconds is short enough for the file to count as an episode even when its
// number is a weak sign; one case raises it to 5000 to cross that limit.
struct File {
  std::string path;
  std::optional<double> duration = 1400.0;
};

// A file's place in the list is its identity: it picks the id given to the title and is the key
// under which the expected result is written.
struct GroupCase {
  const char* name;
  std::vector<File> files;
  /// File index to "show|season|episode|title"; files not named are no episode.
  std::map<std::size_t, std::string> want;
  std::vector<std::string> libraries = {"/lib"};
};

// The last two letters count in base 26, so index 0 ends in "aa" and index 27 in "bb". Ids stay
// distinct for up to 676 files.
std::string id_of(std::size_t i) {
  return "i_aaaaaaaaaaaaaa" + std::string(1, char('a' + i / 26)) +
         std::string(1, char('a' + i % 26));
}

// Turns the grouping into the text form used by the cases. A file without an episode is left out
// instead of being given an empty entry, so comparing the maps also catches files that were
// grouped when they should not be.
std::map<std::size_t, std::string> grouped(const GroupCase& c, const Shows& shows) {
  std::map<std::size_t, std::string> out;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const auto* e = shows.episode(id_of(i));
    if (e == nullptr) continue;
    // The episode stores its show as an index into the shows list, not as a key.
    out[i] = shows.shows[e->show].name + "|" + std::to_string(e->season) + "|" +
             std::to_string(e->episode) + "|" + e->title;
  }
  return out;
}

TEST(FolderShows, GroupsEpisodesByTheirNames) {
  // The weaker the marker, the more files must agree: S01E02 counts alone, a dashed number needs
  // two files and a bare number three. In the long-file case the 5000-second file drops out,
  // leaving one dashed file, so neither counts. In the picture-height case 1080, 264 and the
  // leading 07 are passed over, and the single bare 10 left is too few.
  const std::vector<GroupCase> cases = {
      {"named after its folder, in a season folder",
       {{"/lib/Show Name/Season 1/Show.Name.S01E02.1080p.mkv"}},
       {{0, "Show Name|1|2|Episode 2"}}},
      {"a lone dashed number is dropped", {{"/lib/Show - 05.mkv"}}, {}},
      {"two dashed numbers count",
       {{"/lib/Show - 05.mkv"}, {"/lib/Show - 06 - The Road.mkv"}},
       {{0, "Show|1|5|Episode 5"}, {1, "Show|1|6|The Road"}}},
      {"a long dashed file does not count",
       {{"/lib/Show - 05.mkv", 5000.0}, {"/lib/Show - 06.mkv"}},
       {}},
      {"two bare numbers are not enough", {{"/lib/Show 07.mkv"}, {"/lib/Show 08.mkv"}}, {}},
      {"three bare numbers are",
       {{"/lib/Show 07.mkv"}, {"/lib/Show 08.mkv"}, {"/lib/Show 09.mkv"}},
       {{0, "Show|1|7|Episode 7"}, {1, "Show|1|8|Episode 8"}, {2, "Show|1|9|Episode 9"}}},
      {"picture heights, codecs and a leading number are no episodes",
       {{"/lib/Show 1080.mkv"}, {"/lib/Show 264.mkv"}, {"/lib/07 Show.mkv"}, {"/lib/Show 10.mkv"}},
       {}},
      {"extras folders in any case",
       {{"/lib/Show/Extras/Show S01E01.mkv"},
        {"/lib/Show/Behind The Scenes/Show S01E02.mkv"},
        {"/lib/Show/Show S01E03.mkv"}},
       {{2, "Show|1|3|Episode 3"}}},
      {"a library kept under a folder named like an extra keeps its titles",
       {{"/srv/Extras/Show/Show S01E01.mkv"}, {"/srv/Extras/Show/Sample/Show S01E02.mkv"}},
       {{0, "Show|1|1|Episode 1"}},
       {"/srv/Extras"}},
      {"directly in the library or a generic folder: named from the file",
       {{"/lib/Loose S02E03 Title Here.mkv"}, {"/lib/TV Shows/Other S01E01.mkv"}},
       {{0, "Loose|2|3|Title Here"}, {1, "Other|1|1|Episode 1"}}},
      {"one folder with two shows",
       {{"/lib/Mixed/A S01E01.mkv"}, {"/lib/Mixed/B S01E01.mkv"}},
       {{0, "A|1|1|Episode 1"}, {1, "B|1|1|Episode 1"}}},
      {"inside a season folder the show folder wins",
       {{"/lib/Mixed/Season 1/A S01E01.mkv"}, {"/lib/Mixed/Season 1/B S01E02.mkv"}},
       {{0, "Mixed|1|1|Episode 1"}, {1, "Mixed|1|2|Episode 2"}}},
      {"a year in the folder name",
       {{"/lib/Show (2019)/Show S01E01.mkv"}, {"/lib/Show (US)/Show (US) S01E01.mkv"}},
       {{0, "Show|1|1|Episode 1"}, {1, "Show (US)|1|1|Episode 1"}}},
      // Its name from the file is "Show.Name" (key "showname"), shown after a second cleaning.
      {"a bracketed group keeps the dots",
       {{"/lib/[Group] Show.Name.S01E01.mkv"}},
       {{0, "Show Name|1|1|Episode 1"}}},
      {"season and specials folders",
       {{"/lib/Anime/Specials/Anime E03.mkv"},
        {"/lib/Anime/OVA/Anime E04.mkv"},
        {"/lib/Anime/S02/Anime Episode 5.mkv"},
        {"/lib/Anime/Season-3/Anime Episode 6.mkv"},
        {"/lib/Other/Season 2 Extra/Other Episode 1.mkv"}},
       {{0, "Anime|0|3|Episode 3"},
        {1, "Anime|0|4|Episode 4"},
        {2, "Anime|2|5|Episode 5"},
        {3, "Anime|3|6|Episode 6"},
        {4, "Other|2|1|Episode 1"}}},
      {"1x02 and version suffixes",
       {{"/lib/Kids/Kids 1x02.mkv"}, {"/lib/Kids/Kids S01E03v2 Finale.mkv"}},
       {{0, "Kids|1|2|Episode 2"}, {1, "Kids|1|3|Finale"}}},
  };
  for (const auto& c : cases) {
    std::vector<ShowTitle> titles;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      titles.push_back({id_of(i), c.files[i].duration, c.files[i].path});
    }
    // The roots matter to the result: folder names are judged below them, so a library that itself
    // sits under "Extras" is not skipped.
    std::vector<std::filesystem::path> libs(c.libraries.begin(), c.libraries.end());
    const auto shows = Shows::of(titles, libs);
    EXPECT_EQ(grouped(c, shows), c.want) << c.name;
  }
}

TEST(FolderShows, ShowRecordsKeysSeasonsAndOrder) {
  // The titles are given out of order on purpose. Season 1 must list i_a before i_b because of
  // their episode numbers, although i_b comes first here.
  const std::vector<ShowTitle> titles = {
      {"i_b", 1400.0, "/lib/Zed (2019)/Season 1/Zed S01E02.mkv"},
      {"i_a", 1400.0, "/lib/Zed (2019)/Season 1/Zed S01E01.mkv"},
      {"i_c", 1400.0, "/lib/Zed (2019)/Specials/Zed S00E01.mkv"},
      {"i_d", 1400.0, "/lib/[Sub] Alpha - S01E01.mkv"},
  };
  const std::vector<std::filesystem::path> libs = {"/lib"};
  const auto shows = Shows::of(titles, libs);
  ASSERT_EQ(shows.shows.size(), 2u);
  // Ascending grouping keys: "alpha" before "zed".
  EXPECT_EQ(shows.shows[0].name, "Alpha");
  EXPECT_TRUE(shows.shows[0].bracketed);
  // The file lies directly in the library root, so there is no folder that belongs to the show.
  EXPECT_FALSE(shows.shows[0].folder);
  const auto& zed = shows.shows[1];
  EXPECT_EQ(zed.name, "Zed");
  EXPECT_EQ(zed.year, 2019u);
  EXPECT_EQ(zed.folder, "/lib/Zed (2019)");
  // The key is built from the grouping key "zed" alone. The year is kept on the show but does not
  // enter the key.
  EXPECT_EQ(zed.key, "fs_" + tvmaze::hash16("zed"));
  EXPECT_EQ((std::map<std::uint32_t, std::vector<std::string>>{{0, {"i_c"}}, {1, {"i_a", "i_b"}}}),
            zed.seasons);

  // The same input gives the same key; the key is FNV-1a of the grouping key.
  EXPECT_EQ(Shows::of(titles, libs).shows[1].key, zed.key);
  // The lookup returns a pointer into the shows vector and not a copy, so it is valid only as long
  // as that object.
  EXPECT_EQ(shows.show(zed.key), &shows.shows[1]);
  EXPECT_EQ(shows.show("fs_0000000000000000"), nullptr);

  const auto season = shows.season(season_key_of(zed.key, 1));
  ASSERT_TRUE(season);
  EXPECT_EQ(season->first, &shows.shows[1]);
  EXPECT_EQ(season->second, 1u);
  // A season key is the show key with its three-character prefix swapped, plus the season number.
  // A plus sign before the number is accepted, and season 0 exists, so this finds the specials. A
  // missing season, a negative number, no number and a show key all fail below.
  EXPECT_TRUE(shows.season("fn_" + zed.key.substr(3) + "_+0"));
  EXPECT_FALSE(shows.season(season_key_of(zed.key, 2)));
  EXPECT_FALSE(shows.season("fn_" + zed.key.substr(3) + "_-1"));
  EXPECT_FALSE(shows.season("fn_" + zed.key.substr(3)));
  EXPECT_FALSE(shows.season(zed.key));
}

TEST(FolderShows, SeasonIdsRoundTrip) {
  const std::string key = "fn_0123456789abcdef_10";
  const auto id = jellyfin_id(key);
  ASSERT_TRUE(id);
  // The id is a fixed eight-digit prefix, the season number as eight hex digits and the show's
  // sixteen-digit hash. Season 10 is therefore 0000000a, and 8 + 8 + 16 makes the 32 digits of an
  // id.
  EXPECT_EQ(*id,
            "66736561"
            "0000000a"
            "0123456789abcdef");
  // The reverse direction expects the id without its eight-digit prefix.
  EXPECT_EQ(season_key(id->substr(8)), key);
  EXPECT_EQ(season_key_of("fs_0123456789abcdef", 10), key);
}

TEST(FolderShows, CleansNames) {
  // The name ends at the first quality or season word, and the cut does not tidy what stood before
  // it: "Show (1080p)" leaves "Show (". With two years in brackets the last one is kept and both
  // leave the name. "Season 2" gives an empty name, so callers have to be ready for that.
  const std::vector<std::pair<std::string, CleanName>> cases = {
      {"Show.Name.S01E02.1080p", {"Show Name", {}}},
      {"Show (2019)", {"Show", 2019u}},
      {"Show (US)", {"Show (US)", {}}},
      {"Movie Title 2010", {"Movie Title", 2010u}},
      {"Some Show 720p x264", {"Some Show", {}}},
      {"Some Show WEB-DL", {"Some Show", {}}},
      {"Show Season 2", {"Show", {}}},
      {"Season 2", {"", {}}},
      {"Show 1080p [Group]", {"Show", {}}},
      {"Show (1080p)", {"Show (", {}}},
      {"  Show -  Name_ ", {"Show - Name", {}}},
      {"Show (2019) (2020)", {"Show", 2020u}},
      {"Show (unclosed", {"Show (unclosed", {}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_name(in), want) << in;
}

TEST(FolderShows, FindsSeasonWords) {
  // The first number is the offset where the season words begin, which is where a show name would
  // be cut, and the second is the season. "Show 2nd Season" gives 5 and 2. Three digits after S
  // are refused, and "Seasoned" does not count as the word.
  const std::vector<std::pair<std::string, std::optional<SeasonWord>>> cases = {
      {"Season 2", SeasonWord{0, 2}},
      {"Show Season-3", SeasonWord{5, 3}},
      {"Show 2nd Season", SeasonWord{5, 2}},
      {"Show S2", SeasonWord{5, 2}},
      {"Show S123", std::nullopt},
      {"Show", std::nullopt},
      {"Seasoned", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(season_word(in), want) << in;
}

TEST(FolderShows, FindsEpisodeMarkers) {
  using K = MarkerKind;
  struct Case {
    std::string stem;
    std::optional<Marker> want;
  };
  // The fields are start, end, season, episode and kind, with the end just past the marker. "Show
  // S01E02" covers 5 to 11, and a double episode such as S01E01-E02 stretches the end to 15 but
  // keeps episode 1. A dashed marker starts at the space before the dash, hence 4. Among bare
  // numbers the last one is taken, so "07 and 08" gives 8.
  const std::vector<Case> cases = {
      {"Show S01E02", Marker{5, 11, 1u, 2, K::Marked}},
      {"Show s1 ep7 x", Marker{5, 11, 1u, 7, K::Marked}},
      {"Show S01E01-E02 End", Marker{5, 15, 1u, 1, K::Marked}},
      {"Show S01E03v2", Marker{5, 13, 1u, 3, K::Marked}},
      {"Show S001E03", std::nullopt},
      {"Show 1x05", Marker{5, 9, 1u, 5, K::Marked}},
      {"Show 1x5", std::nullopt},
      {"Show Episode 7", Marker{5, 14, std::nullopt, 7, K::Marked}},
      {"Show E1", std::nullopt},
      {"Show E12", Marker{5, 8, std::nullopt, 12, K::Marked}},
      {"Show - 05", Marker{4, 9, std::nullopt, 5, K::Dashed}},
      {"Show - 2019", std::nullopt},
      {"Show 07 and 08", Marker{12, 14, std::nullopt, 8, K::Bare}},
      {"Show 720", std::nullopt},
  };
  // Offsets refer to the cleaned stem, so a caller must cut that text and not the raw file name.
  for (const auto& c : cases) EXPECT_EQ(find_marker(pre_clean(c.stem)), c.want) << c.stem;
}

TEST(FolderShows, KeysOfNamesAndFolders) {
  EXPECT_EQ(name_key("Show.Name!"), "showname");
  // Letters outside ASCII are kept and put in lower case too, so such names don't shrink to an
  // empty key.
  EXPECT_EQ(name_key("ÉCOLE 2"), "école2");
  // Slashes, case and a trailing separator are evened out, so different spellings of one Windows
  // folder share a key. The long-path prefix in the next check is dropped for the same reason.
  EXPECT_EQ(folder_key("C:\\Media\\Shows\\"), "c:/media/shows");
  EXPECT_EQ(folder_key("\\\\?\\D:\\TV"), "d:/tv");
  // Each closed bracket group becomes one space, and the spaces around it stay. A bracket that is
  // never closed is left as it is, so it cannot swallow the rest of the name.
  EXPECT_EQ(pre_clean("[A] x [B] y [open"), "  x   y [open");
  // A single dot is kept, while two or more are read as word separators. Underscores become spaces
  // in either case.
  EXPECT_EQ(pre_clean("a.b_c"), "a.b c");
  EXPECT_EQ(pre_clean("a.b.c"), "a b c");
}

}  // namespace
}  // namespace keel::server::jellyfin::shows
