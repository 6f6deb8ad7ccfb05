/*
 * Checks how a folder's description files and pictures become title details and artwork. The tests
 * work on XML strings and hand-filled folder listings, so no disk is read. Parsed details feed the
 * merge into a title's metadata, and the number of videos in a folder decides whether its shared
 * files may stand for one title.
 */
#include "keel/server/jellyfin/folders/art.hpp"

#include <gtest/gtest.h>

namespace keel::server::jellyfin::art {
namespace {

TEST(FolderArt, ElementTexts) {
  struct Case {
    const char* xml;
    const char* name;
    std::optional<std::string> want;
  };
  // The name has to match the whole tag, so "titlesort" and "titles" do not count as "title".
  // CDATA is kept as written, while plain text is decoded exactly once: "&amp;lt;" becomes "&lt;"
  // and not "<". Empty, self-closed and unclosed elements give no value.
  const Case cases[] = {
      {"<titlesort>B</titlesort><title>A</title>", "title", "A"},
      {"<title lang=\"en\">\n  Spaced  \n</title>", "title", "Spaced"},
      {"<title><![CDATA[Tom &amp; Jerry]]></title>", "title", "Tom &amp; Jerry"},
      {"<title>Tom &amp; Jerry</title>", "title", "Tom & Jerry"},
      {"<title>&amp;lt;b&amp;gt;</title>", "title", "&lt;b&gt;"},
      {"<title><![CDATA[]]></title>", "title", std::nullopt},
      {"<title></title>", "title", std::nullopt},
      {"<title/>", "title", std::nullopt},
      {"<titles>x</titles>", "title", std::nullopt},
      {"<title>never closed", "title", std::nullopt},
      // A description that declares an entity gets it back as text: nothing is resolved.
      {"<!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><title>&x;</title>", "title",
       "&x;"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_text(c.xml, c.name), c.want) << c.xml;
}

TEST(FolderArt, NfoFacts) {
  // With no plot the outline fills the second field, and with no year element the year 1999 is
  // taken from the date.
  const auto d = parse_nfo(R"(<movie><title>Film</title><outline>Short</outline>
      <aired>1999-03-31</aired><rating>7.5</rating><tagline>Go</tagline>
      <studio>S</studio><mpaa>PG</mpaa></movie>)");
  EXPECT_EQ(d, (NfoDetails{"Film", "Short", "1999-03-31", "Go", "S", "PG", 1999u, 7.5}));

  // Ratings of 11 and -0.5 are dropped, not clamped. An explicit year beats the one in the date,
  // and a plot beats an outline. For "+201-05-01" the first four characters, "+201", read as 201,
  // while the date text stays unchanged.
  const std::vector<std::pair<std::string, NfoDetails>> cases = {
      {"<rating>11</rating><year>x</year>", {}},
      {"<rating>-0.5</rating>", {}},
      {"<year>+2001</year><premiered>1999-01-01</premiered>",
       {{}, {}, "1999-01-01", {}, {}, {}, 2001u, {}}},
      {"<premiered>+201-05-01</premiered>", {{}, {}, "+201-05-01", {}, {}, {}, 201u, {}}},
      {"<plot>P</plot><outline>O</outline>", {{}, "P", {}, {}, {}, {}, {}, {}}},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(parse_nfo(xml), want) << xml;
}

// `videos` is the count the choices below depend on; paths are made up as "/f/" plus the name.
FolderArt folder_of(std::vector<std::string> names, std::size_t videos) {
  FolderArt art;
  for (auto& n : names) art.images[n] = "/f/" + n;
  art.videos = videos;
  return art;
}

TEST(FolderArt, PictureChoices) {
  EXPECT_EQ(folder_of({"movie-poster.jpg"}, 1).title_poster("movie"), "/f/movie-poster.jpg");
  // With both formats present the jpg wins, although the png is named first.
  EXPECT_EQ(folder_of({"movie-poster.png", "movie-poster.jpg"}, 1).title_poster("movie"),
            "/f/movie-poster.jpg");
  EXPECT_EQ(folder_of({"movie-poster.webp", "movie.jpg"}, 1).title_poster("movie"),
            "/f/movie-poster.webp");
  EXPECT_EQ(folder_of({"movie-thumb.jpeg"}, 1).title_poster("movie"), "/f/movie-thumb.jpeg");
  // A picture named like the video itself is no poster: the folder's shared one is.
  EXPECT_EQ(folder_of({"movie.jpg", "poster.jpg"}, 1).title_poster("movie"), "/f/poster.jpg");
  // With two videos a shared picture could belong to either, so a title gets none. The same holds
  // for poster.jpg and for the backdrop further down, while a folder with a count of 0 still gives
  // its cover.
  EXPECT_FALSE(folder_of({"movie.jpg"}, 2).title_poster("movie"));
  EXPECT_EQ(folder_of({"poster.jpg"}, 1).title_poster("movie"), "/f/poster.jpg");
  EXPECT_FALSE(folder_of({"poster.jpg"}, 2).title_poster("movie"));
  EXPECT_EQ(folder_of({"cover.png"}, 0).title_poster("x"), "/f/cover.png");
  EXPECT_EQ(folder_of({"movie-fanart.jpg", "fanart.jpg"}, 1).title_backdrop("movie"),
            "/f/movie-fanart.jpg");
  EXPECT_EQ(folder_of({"background.jpg"}, 1).title_backdrop("movie"), "/f/background.jpg");
  EXPECT_FALSE(folder_of({"backdrop.jpg"}, 3).title_backdrop("movie"));
  // A season poster carries its number in its name, so the nine videos do not matter. Numbers have
  // two digits (3 gives "season03"), and season 0 uses the "specials" name.
  EXPECT_EQ(folder_of({"season03-poster.jpg"}, 9).season_poster(3), "/f/season03-poster.jpg");
  EXPECT_EQ(folder_of({"season12-poster.png"}, 9).season_poster(12), "/f/season12-poster.png");
  EXPECT_EQ(folder_of({"season-specials-poster.jpg"}, 9).season_poster(0),
            "/f/season-specials-poster.jpg");
  EXPECT_FALSE(folder_of({}, 0).season_poster(1));

  EXPECT_EQ(image_mime("/a/b.WEBP"), "image/webp");
  EXPECT_EQ(image_mime("b.png"), "image/png");
  // Other extensions, or none, fall back to JPEG, so a caller has a type to send in any case.
  EXPECT_EQ(image_mime("b.gif"), "image/jpeg");
  EXPECT_EQ(image_mime("noext"), "image/jpeg");
}

TEST(FolderArt, DescriptionChoicesAndMerge) {
  FolderArt art;
  // Keys are file names without the extension. "movie" describes the folder's single video, and
  // "tvshow" is read for the show alone.
  art.nfos["movie"] = NfoDetails{"Shared"};
  art.nfos["tvshow"] = NfoDetails{"The Show"};
  art.nfos["ep1"] = NfoDetails{"One"};
  art.videos = 1;
  EXPECT_EQ(art.title_details("ep1")->title, "One");
  // "other" has no description of its own and gets the shared one while the folder holds one
  // video; with two it gets none.
  EXPECT_EQ(art.title_details("other")->title, "Shared");
  art.videos = 2;
  EXPECT_FALSE(art.title_details("other"));
  EXPECT_EQ(art.show_details()->title, "The Show");

  plex::Metadata m;
  m.title = "Kept";
  m.summary = "kept";
  m.year = 2000;
  // Fields that are set replace what the title had, and the empty first field leaves "Kept" alone.
  apply_details(m, NfoDetails{{}, "New plot", "2001-02-03", "T", "St", "R", 2001u, 6.0});
  EXPECT_EQ(m.title, "Kept");
  EXPECT_EQ(m.summary, "New plot");
  EXPECT_EQ(m.year, 2001u);
  EXPECT_EQ(m.originally_available_at, "2001-02-03");
  EXPECT_EQ(m.tagline, "T");
  EXPECT_EQ(m.studio, "St");
  EXPECT_EQ(m.content_rating, "R");
  EXPECT_EQ(m.audience_rating, 6.0);
}

}  // namespace
}  // namespace keel::server::jellyfin::art
