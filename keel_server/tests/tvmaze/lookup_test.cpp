/*
 * Checks the path from an online show lookup to finished library records, with literal JSON and no
 * network. The first tests follow the lookup: a title becomes search texts and an address, the
 * answer is narrowed to candidates, and their fields are cleaned into a show and its episodes. The
 * later ones find episodes in such a show and lay it over records. Each test builds its own
 * values, so their order doesn't matter.
 */
#include "keel/server/tvmaze/lookup.hpp"

#include <gtest/gtest.h>

#include "keel/server/tvmaze/facts.hpp"

namespace keel::server::jellyfin::tvmaze {
namespace {

using core::json::Value;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value js(std::string_view text) { return *core::json::parse(text); }

TEST(TvmazeLookup, SearchTexts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(queries("Show - The Sequel"), (V{"Show The Sequel", "Show"}));
  EXPECT_EQ(queries("Plain"), (V{"Plain"}));
  // Neither part is trimmed or dropped: a separator at the very start gives " x" and an empty
  // query.
  EXPECT_EQ(queries(" - x"), (V{" x", ""}));
  EXPECT_EQ(search_url("http://h", "Tom & Jerry/é"),
            "http://h/search/shows?q=Tom%20%26%20Jerry%2F%C3%A9");
}

TEST(TvmazeLookup, MatchKeys) {
  EXPECT_EQ(match_key("Marvel's Agents of S.H.I.E.L.D."), "marvelsagentsofshield");
  // Folding goes beyond ASCII: the multiplication sign becomes a plain x, and below É is
  // lowercased but keeps its accent.
  EXPECT_EQ(match_key("9×9"), "9x9");
  EXPECT_EQ(match_key("ÉLITE"), "élite");
}

TEST(TvmazeLookup, Candidates) {
  const auto show = [](const char* name, const char* premiered) {
    std::string s = std::string(R"({"name":")") + name + "\"";
    if (premiered != nullptr) s += std::string(R"(,"premiered":")") + premiered + "\"";
    return s + "}";
  };
  // Only the first show gets the given score; the others get 0.1, so they can match by name but
  // not by score.
  const auto answer = [&](double score, std::vector<std::string> shows) {
    std::string a = "[";
    for (std::size_t i = 0; i < shows.size(); ++i) {
      if (i) a += ",";
      a += R"({"score":)" + std::to_string(i == 0 ? score : 0.1) + R"(,"show":)" + shows[i] + "}";
    }
    return js(a + "]");
  };
  struct Case {
    const char* name;
    Value answer;
    std::string wanted;
    std::optional<std::uint32_t> year;
    std::size_t count;
  };
  // A matching name counts at any score; otherwise only a first show scoring at least 0.8 does. A
  // wanted year filters both: for 2010, the shows of 2009, 2010 and 2011 stay, while 2008, 2012
  // and the undated one go, which leaves 3.
  const std::vector<Case> cases = {
      {"same names match",
       answer(0.1, {show("The Show", "2010-01-01"), show("the show!", nullptr)}), "The  Show",
       std::nullopt, 2},
      {"other names below 0.8", answer(0.79, {show("Else", "2010-01-01")}), "The Show",
       std::nullopt, 0},
      {"other names at 0.8: the top one", answer(0.8, {show("Else", "2010-01-01")}), "The Show",
       std::nullopt, 1},
      {"top one two years off", answer(0.9, {show("Else", "2008-01-01")}), "The Show", 2010u, 0},
      {"years one off fit",
       answer(0.1, {show("S", "2009-05-01"), show("S", "2010-01-01"), show("S", "2011-12-31"),
                    show("S", "2008-01-01"), show("S", "2012-01-01"), show("S", nullptr)}),
       "S", 2010u, 3},
      {"not an array", js(R"({"show":{}})"), "S", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidates(c.answer, c.wanted, c.year).size(), c.count) << c.name;
  }
  // A leading plus is accepted and reading ends before the dash, giving 201; "19" is too short for
  // a year.
  EXPECT_EQ(premiere_year(js(R"({"premiered":"+201-x"})")), 201u);
  EXPECT_FALSE(premiere_year(js(R"({"premiered":"19"})")));
}

TEST(TvmazeLookup, PlainTextAndImages) {
  // Tags go before entities are decoded, or the "<3" made from "&amp;lt;3" would be cut as an
  // unclosed tag. Decoding runs twice: "&amp;amp;" becomes "&amp;", then "&". Text that ends up
  // blank counts as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("<p>A <b>bold</b> plan</p>")", "A bold plan"},
      {R"("Tom &amp;amp; Jerry &amp;lt;3")", "Tom & Jerry <3"},
      {R"("<p> </p> <br>")", std::nullopt},
      {R"("open <tag never closed")", "open"},
      {R"("a > b &#39;c&#39; &nbsp;")", "a  b 'c'"},
      {"5", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plain_text(js(in)), want) << in;
  EXPECT_EQ(image_url(js(R"({"original":" ","medium":"m"})")), "m");
  EXPECT_EQ(image_url(js(R"({"original":" o ","medium":"m"})")), "o");
  EXPECT_FALSE(image_url(js(R"("o")")));
}

TEST(TvmazeLookup, ShowsAndEpisodes) {
  // Unusable fields fall back or vanish: the blank url takes the address passed in, the null
  // network gives way to webChannel, and the negative thetvdb id is left out.
  const auto show = parse_show(js(R"({"id":5,"url":" ","name":" Name ","summary":"<p>Sum</p>",
      "premiered":"2010-02-03","network":null,"webChannel":{"name":"Web"},
      "rating":{"average":7},"externals":{"imdb":"tt1","thetvdb":-3},
      "image":{"medium":"https://img/1.jpg"}})"),
                               "https://site/");
  EXPECT_EQ(show.url, "https://site/");
  EXPECT_EQ(show.name, "Name");
  EXPECT_EQ(show.summary, "Sum");
  EXPECT_EQ(show.network, "Web");
  EXPECT_EQ(show.rating, 7.0);
  EXPECT_EQ(show.imdb, "tt1");
  EXPECT_FALSE(show.tvdb);
  EXPECT_EQ(show.image, "https://img/1.jpg");

  // Every array element yields an episode, even the bare 7, which becomes a default one.
  const auto episodes = parse_episodes(js(R"([
      {"type":"regular","season":2,"number":3,"name":" N ","airdate":""},
      {"type":"significant_special","season":2,"number":4},
      {"type":"regular","season":-1,"number":1.5},
      7])"));
  ASSERT_EQ(episodes.size(), 4u);
  EXPECT_EQ(episodes[0], (OnlineEpisode{2, 3u, "N", {}, {}, {}}));
  // A special moves to season 0, whatever season the answer states, and keeps its number.
  EXPECT_EQ(episodes[1], (OnlineEpisode{0, 4u, {}, {}, {}, {}}));
  // A negative season turns into 0, and a fractional number into none.
  EXPECT_EQ(episodes[2], (OnlineEpisode{0, {}, {}, {}, {}, {}}));
  EXPECT_EQ(episodes[3], OnlineEpisode{});
  EXPECT_TRUE(parse_episodes(js("{}")).empty());
}

// The two specials sit between the seasons, so a count straight through the list has to skip them:
// 12 episodes, then 3 more, make 15.
OnlineShow numbered_show() {
  OnlineShow s;
  s.url = "https://www.tvmaze.com/shows/1";
  s.name = "Online";
  for (std::uint32_t n = 1; n <= 12; ++n) s.episodes.push_back({1, n, "s1e" + std::to_string(n)});
  s.episodes.push_back({0, 3u, "special 3"});
  s.episodes.push_back({0, std::nullopt, "special"});
  for (std::uint32_t n = 1; n <= 3; ++n) s.episodes.push_back({2, n, "s2e" + std::to_string(n)});
  return s;
}

TEST(TvmazeFacts, FindsOnlineEpisodes) {
  const auto show = numbered_show();
  const auto name = [&](std::uint32_t season, std::uint32_t number) -> std::string {
    const auto* e = show.episode(season, number);
    return e == nullptr ? "none" : *e->name;
  };
  EXPECT_EQ(name(1, 5), "s1e5");
  EXPECT_EQ(name(1, 13), "s2e1");  // numbered straight through
  EXPECT_EQ(name(2, 5), "none");   // the fallback is season 1's
  EXPECT_EQ(name(1, 0), "none");
  EXPECT_EQ(name(0, 3), "special 3");
  // One past the 15 regular episodes; the specials don't stretch the count.
  EXPECT_EQ(name(1, 16), "none");
}

TEST(TvmazeFacts, LaysFactsOverRecords) {
  auto show = numbered_show();
  // Too short to give a year, so the record keeps 1999, yet the date text itself is still copied.
  show.premiered = "201";
  show.imdb = "tt9";
  show.image = "https://static.tvmaze.com/p.jpg";
  // Index 4 is season 1, episode 5, the one applied below.
  show.episodes[4].image = "https://static.tvmaze.com/e5.jpg";

  plex::Metadata record;
  record.title = "Folder";
  record.summary = "local";
  record.year = 1999;
  record.thumb = "/art/x";
  apply_show(record, show);
  EXPECT_EQ(record.title, "Online");
  // A show without a summary clears the local one instead of leaving it.
  EXPECT_FALSE(record.summary);
  EXPECT_EQ(record.year, 1999u);
  EXPECT_EQ(record.originally_available_at, "201");
  EXPECT_EQ(record.tvmaze_url, show.url);
  EXPECT_EQ(record.guids, (std::vector<plex::Guid>{{"imdb://tt9"}}));
  EXPECT_EQ(record.thumb, "/online/" + image_hash("https://static.tvmaze.com/p.jpg"));

  show.image.reset();
  show.premiered = "2014-05-02";
  // Set again because the first call replaced it; without an online image the local picture must
  // survive.
  record.thumb = "/art/x";
  apply_show(record, show);
  EXPECT_EQ(record.year, 2014u);
  EXPECT_EQ(record.thumb, "/art/x");

  plex::Metadata episode;
  episode.title = "Episode 5";
  episode.thumb = "/thumb/r1";
  apply_episode(episode, show, 1, 5);
  EXPECT_EQ(episode.grandparent_title, "Online");
  EXPECT_EQ(episode.title, "s1e5");
  EXPECT_EQ(episode.thumb, "/online/" + image_hash("https://static.tvmaze.com/e5.jpg"));

  plex::Metadata missing;
  missing.title = "Episode 9";
  missing.summary = "kept";
  // Season 2 ends at 3, so nothing is found: the episode's own title and summary stay, but the
  // show's address is still filled in.
  apply_episode(missing, show, 2, 9);
  EXPECT_EQ(missing.title, "Episode 9");
  EXPECT_EQ(missing.summary, "kept");
  EXPECT_EQ(missing.tvmaze_url, show.url);

  EXPECT_EQ(guids(std::nullopt, 42u), (std::vector<plex::Guid>{{"tvdb://42"}}));
  EXPECT_TRUE(guids(std::nullopt, std::nullopt).empty());
}

TEST(TvmazeFacts, PictureNames) {
  EXPECT_EQ(hash16(""), "cbf29ce484222325");
  EXPECT_EQ(hash16("a"), "af63dc4c8601ec8c");
  // The query is part of the hashed address, so two versions of one picture get different names.
  EXPECT_NE(image_hash("https://static.tvmaze.com/a.jpg?1"),
            image_hash("https://static.tvmaze.com/a.jpg?2"));
}

}  // namespace
}  // namespace keel::server::jellyfin::tvmaze
