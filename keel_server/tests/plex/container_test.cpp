/*
 * Feeds literal JSON answers to read_answer<Envelope> and checks either the values that come out
 * or the exact error text. The accepted answers show that a struct may arrive as an object or as
 * an array of its fields in a fixed order, that unlisted keys are skipped and that absent fields
 * keep their defaults. The refused ones pin message and column through expect_failures. The last
 * two tests cover the extremes: counts at the top of u64 and the nesting depth at which reading
 * stops.
 */
#include "keel/server/plex/model/container.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/server/plex/model/reading.hpp"
#include "plex/expect_read.hpp"

namespace plex = keel::server::plex;

namespace {

// The array forms carry fields by position: `["3"]` sets just rating_key, and `["2", "Home",
// "movie"]` sets key, title and type, leaving agent empty and size and thumb unset.
TEST(PlexContainer, ListingWithEveryKey) {
  const auto e = plex::read_answer<plex::Envelope>(R"({"MediaContainer": {
    "size": 2, "totalSize": 10, "offset": 0, "allowSync": true,
    "machineIdentifier": "abc123", "friendlyName": "Den", "version": "1.40.0",
    "Metadata": [{"ratingKey": "1", "title": "A"}, {"ratingKey": "2"}, ["3"]],
    "Directory": [{"key": "1", "title": "Films", "type": "movie", "agent": "tv.plex.agents.movie",
                   "size": 120, "thumb": "/:/resources/movie.png", "uuid": "u"},
                  ["2", "Home", "movie"]],
    "Hub": [{"type": "movie", "hubIdentifier": "movie", "Metadata": [{"ratingKey": "9"}]},
            {"type": "show"}]
  }})");
  ASSERT_TRUE(e) << e.error().text();
  const auto& c = e->media_container;
  EXPECT_EQ(c.size, 2u);
  EXPECT_EQ(c.total_size, 10u);
  EXPECT_EQ(c.machine_identifier, "abc123");
  EXPECT_EQ(c.friendly_name, "Den");
  EXPECT_EQ(c.version, "1.40.0");
  // The counts are not compared with the lists.
  ASSERT_EQ(c.metadata.size(), 3u);
  EXPECT_EQ(c.metadata[0].title, "A");
  EXPECT_EQ(c.metadata[2].rating_key, "3");
  EXPECT_EQ(c.directories,
            (std::vector<plex::Directory>{
                {"1", "Films", "movie", "tv.plex.agents.movie", 120u, "/:/resources/movie.png"},
                {"2", "Home", "movie", "", std::nullopt, std::nullopt}}));
  ASSERT_EQ(c.hubs.size(), 2u);
  ASSERT_EQ(c.hubs[0].metadata.size(), 1u);
  EXPECT_EQ(c.hubs[0].metadata[0].rating_key, "9");
  // A hub without a Metadata key reads as one with an empty list, not as an error.
  EXPECT_TRUE(c.hubs[1].metadata.empty());
}

TEST(PlexContainer, EmptyForms) {
  // An empty array stands for a struct with no fields given, so `[[]]` is an Envelope holding an
  // empty Container. The five leading Container fields take null by position, while the lists are
  // given as `[]`. An unknown key is skipped with its contents, so the null inside `Other` raises
  // no error although a null `MediaContainer` at the top does.
  for (const char* doc : {"{}", R"({"MediaContainer": {}})", "[]", "[{}]", "[[]]",
                          R"({"MediaContainer": [null, null, null, null, null, [], [], []]})",
                          R"({"Other": {"MediaContainer": null}})"}) {
    const auto e = plex::read_answer<plex::Envelope>(doc);
    ASSERT_TRUE(e) << doc << ": " << e.error().text();
    EXPECT_EQ(*e, plex::Envelope{}) << doc;
  }
  // Positions three and five of the Container array are machineIdentifier and version; the array
  // may stop before the lists.
  const auto identity = plex::read_answer<plex::Envelope>(R"([[null, null, "m1", null, "1.2"]])");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->media_container.machine_identifier, "m1");
  EXPECT_EQ(identity->media_container.version, "1.2");
}

TEST(PlexContainer, RefusedValues) {
  // Columns count from 1. A wrong value is reported at its first character: in `{"MediaContainer":
  // null}` the null begins at column 20. A repeated key is reported at its closing quote: the
  // second `MediaContainer` spans columns 24 to 39. The field named is the innermost one on the
  // path, so a bad list element carries the name of its list.
  plex::testing::expect_failures<plex::Envelope>({
      {R"({"MediaContainer": null})",
       "field `MediaContainer`: invalid type: null, expected struct Container at line 1 "
       "column 20"},
      {R"({"MediaContainer": {"totalSize": "10"}})",
       "field `totalSize`: invalid type: string, expected u64 at line 1 column 34"},
      {R"({"MediaContainer": {"Metadata": null}})",
       "field `Metadata`: invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"MediaContainer": {"Metadata": [{}, null]}})",
       "field `Metadata`: invalid type: null, expected struct Metadata at line 1 column 38"},
      {R"({"MediaContainer": {"Directory": [{"agent": null}]}})",
       "field `agent`: invalid type: null, expected a string at line 1 column 45"},
      {R"({"MediaContainer": {"Hub": [{"Metadata": {}}]}})",
       "field `Metadata`: invalid type: map, expected a sequence at line 1 column 42"},
      {R"({"MediaContainer": {"Hub": [5]}})",
       "field `Hub`: invalid type: integer `5`, expected struct Hub at line 1 column 29"},
      {R"({"MediaContainer": {}, "MediaContainer": {}})",
       "duplicate field `MediaContainer` at line 1 column 39"},
      {R"({"MediaContainer": {"size": 1, "size": 1}})",
       "duplicate field `size` at line 1 column 37"},
      {R"([{}, {}])",
       "invalid length, expected struct Envelope with at most 1 element at line 1 "
       "column 6"},
      {R"({"MediaContainer": {"Metadata": [{"Media": [{"Part": [{"Stream": [{"bitDepth": 256}]}]}]}]}})",
       "field `bitDepth`: invalid value: integer `256`, expected u8 at line 1 column 80"},
      {R"("MediaContainer")", "invalid type: string, expected struct Envelope at line 1 column 1"},
  });
}

TEST(PlexContainer, HugeCountsSizeNothing) {
  // A count the server sends is kept as given and drives no allocation.
  const auto e = plex::read_answer<plex::Envelope>(
      R"({"MediaContainer": {"size": 18446744073709551615, "totalSize": 18446744073709551615,
          "Metadata": []}})");
  ASSERT_TRUE(e);
  // 2^64 - 1 has to be parsed as an integer, since a double cannot hold it exactly.
  EXPECT_EQ(e->media_container.size, UINT64_MAX);
  EXPECT_TRUE(e->media_container.metadata.empty());
}

TEST(PlexContainer, DeepestAnswerThatReads) {
  // Envelope, Container, Metadata list, title, Media list, media, Part list, part, Stream
  // list, stream: 10 levels; an unlisted value may take the rest up to 127.
  const std::string head =
      R"({"MediaContainer": {"Metadata": [{"Media": [{"Part": [{"Stream": [{"x": )";
  const std::string tail = "}]}]}]}]}}";
  // Gives n arrays inside one another. `head` opens 10 levels, so 117 more reach 127 and are read,
  // while 118 make 128 and fail, even though they sit under the skipped key `x`.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(plex::read_answer<plex::Envelope>(head + nested(117) + tail));
  const auto deep = plex::read_answer<plex::Envelope>(head + nested(118) + tail);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
