/*
 * Checks the in-memory store of facts gathered from titles already seen: people, studios,
 * playlists, art, part keys, previews and subtitle texts. remember_tags, remember_art and
 * remember_loaded take facts out of a Metadata, and later lookups by key return them or an empty
 * result. The tests build their own stores, so what one remembers cannot reach another.
 */
#include <gtest/gtest.h>

#include <string>

#include "keel/server/plex/map/remembered.hpp"
#include "plex/map_support.hpp"

namespace keel::server::plex {
namespace {

using testing::title_from;

// The key is the tag id times 4 plus the list's number, so one id in three lists gives three
// people: 5 becomes 20, 21 and 22. At 2^62 the product wraps to 0, leaving 2. A tag without an id
// has no key and is skipped.
TEST(PlexRemembered, PersonKeysByList) {
  EXPECT_EQ(person_key(5, PersonKind::Cast), 20u);
  EXPECT_EQ(person_key(5, PersonKind::Director), 21u);
  EXPECT_EQ(person_key(5, PersonKind::Writer), 22u);
  EXPECT_EQ(person_key(std::uint64_t{1} << 62, PersonKind::Writer), 2u);  // wraps

  RememberedFacts facts;
  facts.remember_tags(title_from(R"({"ratingKey":"1",
      "Role":[{"id":5,"tag":"Ann","thumb":"/p/ann"},{"tag":"No Id"},{"id":6,"tag":"Bo"}],
      "Director":[{"id":5,"tag":"Ann D"}], "Writer":[{"id":5,"tag":"Ann W"}],
      "Genre":[{"id":7,"tag":"Drama"}], "Country":[{"id":8,"tag":"France"}]})"));
  EXPECT_EQ(facts.person(20), (PersonEntry{"Ann", "/p/ann"}));
  EXPECT_EQ(facts.person(21), (PersonEntry{"Ann D", std::nullopt}));
  EXPECT_EQ(facts.person(22), (PersonEntry{"Ann W", std::nullopt}));
  EXPECT_EQ(facts.person(24), (PersonEntry{"Bo", std::nullopt}));
  // Ids 7 and 8 times 4 are 28 and 32, the keys these tags would have if they were stored as cast.
  EXPECT_EQ(facts.person(28), std::nullopt);  // genres are no persons
  EXPECT_EQ(facts.person(32), std::nullopt);

  // The first picture seen stays; remember_person replaces it.
  facts.remember_tags(
      title_from(R"({"ratingKey":"2","Role":[{"id":5,"tag":"Ann","thumb":"/p/2"}]})"));
  EXPECT_EQ(facts.person(20)->thumb, "/p/ann");
  facts.remember_person(20, PersonEntry{"Ann", "/p/new"});
  EXPECT_EQ(facts.person(20)->thumb, "/p/new");
}

// The name is trimmed, including the wide space U+3000, lowered and then hashed. Inner spaces
// count, so "A 24" is another studio.
TEST(PlexRemembered, StudiosByFoldedName) {
  EXPECT_EQ(studio_key("A24"), studio_key("  a24\u3000"));
  EXPECT_NE(studio_key("A24"), studio_key("A 24"));
  // Full lower-casing with the final sigma: ΟΔΟΣ lowers to οδος.
  EXPECT_EQ(studio_key("ΟΔΟΣ"), studio_key("οδος"));
  EXPECT_NE(studio_key("ΟΔΟΣ"), studio_key("οδοσ"));
  // FNV-1a of the empty text is the offset basis.
  EXPECT_EQ(studio_key(" \t"), 14695981039346656037ull);
  EXPECT_EQ(studio_key("a"), 0xaf63dc4c8601ec8cull);

  RememberedFacts facts;
  facts.remember_studio("A24");
  facts.remember_tags(title_from(R"({"ratingKey":"3","studio":" a24 "})"));
  // The text is returned as last given, spaces included; only the key is folded. Both spellings
  // share a key, so the second replaced the first.
  EXPECT_EQ(facts.studio(studio_key("A24")), " a24 ");
  EXPECT_EQ(facts.studio(studio_key("Other")), std::nullopt);
}

// Keys are compared as text, so "09" does not find "9".
TEST(PlexRemembered, PlaylistsByExactType) {
  RememberedFacts facts;
  facts.remember_tags(title_from(R"({"ratingKey":"9","type":"playlist"})"));
  facts.remember_tags(title_from(R"({"ratingKey":"10","type":"Playlist"})"));
  EXPECT_TRUE(facts.is_playlist("9"));
  EXPECT_FALSE(facts.is_playlist("10"));
  EXPECT_FALSE(facts.is_playlist("09"));
}

TEST(PlexRemembered, ArtAndClearLogo) {
  struct Case {
    std::string json;
    // By position: own thumb, own art, the parent's thumb, the parent's art, logo. For an episode
    // the show's thumb is preferred to the season's in the third place.
    Art want;
  };
  const Case cases[] = {
      {R"({"ratingKey":"7","thumb":"/t","art":"/a","parentThumb":"/season",
           "Image":[{"type":"clearLogo","url":"/library/metadata/7/clearLogo/1"}]})",
       {"/t", "/a", "/season", std::nullopt, "/library/metadata/7/clearLogo/1"}},
      // An episode's logo is its show's: kept out of the episode's art.
      {R"({"ratingKey":"40","parentThumb":"/season","grandparentThumb":"/show",
           "grandparentArt":"/show-art",
           "Image":[{"type":"clearLogo","url":"/library/metadata/20/clearLogo/1"}]})",
       {std::nullopt, std::nullopt, "/show", "/show-art", std::nullopt}},
      {R"({"ratingKey":"7","Image":[{"type":"clearLogo","url":"http://x/7"},
           {"type":"clearLogo","url":"/library/metadata/7/clearLogo/1"}]})",
       {}},
      {R"({"ratingKey":"7","Image":[{"type":"ClearLogo","url":"/library/metadata/7"}]})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Art::of(title_from(c.json)), c.want) << c.json;
  }

  // No rating key is set here and an id still comes back, so matching the logo to its title is
  // left to Art::of.
  const auto logo = [](const std::string& url) {
    Metadata m;
    m.images.push_back({"clearLogo", url});
    return map::clear_logo(m);
  };
  EXPECT_EQ(logo("/library/metadata/"), std::nullopt);
  EXPECT_EQ(logo("/library/metadata//x"), std::nullopt);
  EXPECT_EQ(logo("/library/metadata/12"),
            (std::pair<std::string, std::string>{"/library/metadata/12", "12"}));

  RememberedFacts facts;
  facts.remember_art(title_from(cases[0].json));
  EXPECT_EQ(facts.art("7"), cases[0].want);
  EXPECT_EQ(facts.art("70"), std::nullopt);
}

// Part keys are taken from every part of every media entry, the preview from the first part: 10000
// ms at one thumbnail per 5 seconds gives 2.
TEST(PlexRemembered, LoadedTitlesPartsAndPreviews) {
  const auto film = title_from(R"({"ratingKey":"7","type":"movie","studio":"S",
      "Media":[{"Part":[{"id":1,"key":"/library/parts/1/5/file.mkv","indexes":"sd",
                          "duration":10000,"Stream":[{"streamType":1,"width":1920,"height":1080}]},
                         {"id":2,"key":"/library/parts/2/5/file.mkv"}]},
               {"Part":[{"id":3,"key":"/library/parts/3/5/file.mp4"}]}]})");
  RememberedFacts facts;
  facts.remember_loaded(film, false);
  EXPECT_EQ(facts.part_key(1), "/library/parts/1/5/file.mkv");
  EXPECT_EQ(facts.part_key(3), "/library/parts/3/5/file.mp4");
  EXPECT_EQ(facts.preview("7"), (map::PreviewFacts{1, 2, 180}));
  EXPECT_EQ(facts.studio(studio_key("S")), "S");
  EXPECT_TRUE(facts.art("7"));

  // Upstream titles give art and part keys only.
  auto upstream = film;
  upstream.rating_key = "jf_0123456789abcdef0123456789abcdef";
  upstream.studio = "U";
  upstream.media[0].parts[0].id = 11;
  RememberedFacts other;
  other.remember_loaded(upstream, true);
  EXPECT_EQ(other.part_key(11), "/library/parts/1/5/file.mkv");
  EXPECT_EQ(other.preview(upstream.rating_key), std::nullopt);
  EXPECT_EQ(other.studio(studio_key("U")), std::nullopt);
  EXPECT_TRUE(other.art(upstream.rating_key));

  // Unlinking forgets the part keys only.
  facts.forget_part_keys();
  EXPECT_EQ(facts.part_key(1), std::nullopt);
  EXPECT_TRUE(facts.art("7"));
  EXPECT_TRUE(facts.preview("7"));
}

// The oldest stored entry goes first. After 257 stores k0 is gone and k1 to k256 fill the cache.
TEST(PlexRemembered, SubtitleTextsKeepTheNewest256) {
  RememberedFacts facts;
  const auto text = [](int i) { return std::make_shared<const std::string>(std::to_string(i)); };
  for (int i = 0; i < 257; ++i) facts.cache_subtitle("k" + std::to_string(i), 0, text(i));
  EXPECT_EQ(facts.cached_subtitle("k0", 0), nullptr);
  for (int i = 1; i < 257; ++i) {
    ASSERT_NE(facts.cached_subtitle("k" + std::to_string(i), 0), nullptr) << i;
  }
  // Reading k1 does not save it; storing k2 again makes it the newest.
  EXPECT_EQ(*facts.cached_subtitle("k1", 0), "1");
  // Storing k2 again replaces its text and moves it behind k256 without adding an entry. The next
  // two stores then push out k1 and k3, and k4 stays.
  facts.cache_subtitle("k2", 0, text(1002));
  facts.cache_subtitle("new1", 0, text(1));
  facts.cache_subtitle("new2", 0, text(2));
  EXPECT_EQ(facts.cached_subtitle("k1", 0), nullptr);
  EXPECT_EQ(*facts.cached_subtitle("k2", 0), "1002");
  EXPECT_EQ(facts.cached_subtitle("k3", 0), nullptr);
  EXPECT_NE(facts.cached_subtitle("k4", 0), nullptr);

  // The same key with another track number is another entry; shared, not copied.
  const auto shared = text(5);
  facts.cache_subtitle("7:WebVtt", 1, shared);
  EXPECT_EQ(facts.cached_subtitle("7:WebVtt", 1).get(), shared.get());
  EXPECT_EQ(facts.cached_subtitle("7:WebVtt", 2), nullptr);
  EXPECT_EQ(facts.cached_subtitle("7:webvtt", 1), nullptr);
}

// Callers asking for one key must get the same lock, or two could work on the same subtitle at
// once. The guard is still held when the lock is looked up anew, and that lookup must see it
// locked.
TEST(PlexRemembered, OneSubtitleLockPerKey) {
  RememberedFacts facts;
  const auto a = facts.subtitle_lock("7");
  EXPECT_EQ(facts.subtitle_lock("7"), a);
  EXPECT_NE(facts.subtitle_lock("8"), a);
  EXPECT_FALSE(a->is_locked());
  auto guard = a->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(facts.subtitle_lock("7")->is_locked());
}

}  // namespace
}  // namespace keel::server::plex
