// Records of folder titles, shows and seasons built by a door over a hand-made library, the
// two folder libraries, and the folder pieces of a playback answer.

#include <gtest/gtest.h>

#include "jellyfin/folders/door_fixture.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/jellyfin/folders/library_records.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"
#include "keel/server/jellyfin/folders/metadata.hpp"

namespace keel::server::jellyfin::folders {
namespace {

using namespace testing;
using core::dto::ItemRecord;

// Two episodes and a special of one show, and a film.
struct ShowRig {
  // Keys 1 to 4 are season 1, key 5 is the special and key 9 is the film. The library is declared
  // before the door because the door's initialiser uses it.
  std::shared_ptr<Library> lib = library_of({
      {title_at(1, "/lib/Far Lands/Season 1/Far Lands S01E01.mkv"),
       "/lib/Far Lands/Season 1/Far Lands S01E01.mkv"},
      {title_at(2, "/lib/Far Lands/Season 1/Far Lands S01E02.mkv"),
       "/lib/Far Lands/Season 1/Far Lands S01E02.mkv"},
      {title_at(3, "/lib/Far Lands/Season 1/Far Lands S01E03.mkv"),
       "/lib/Far Lands/Season 1/Far Lands S01E03.mkv"},
      {title_at(4, "/lib/Far Lands/Season 1/Far Lands S01E04.mkv"),
       "/lib/Far Lands/Season 1/Far Lands S01E04.mkv"},
      {title_at(5, "/lib/Far Lands/Specials/Far Lands S00E01.mkv"),
       "/lib/Far Lands/Specials/Far Lands S00E01.mkv"},
      {title_at(9, "/lib/Films/Quiet Harbour.mkv"), "/lib/Films/Quiet Harbour.mkv"},
  });
  Door door = door_over(lib);
  const shows::FolderShow& show() const { return lib->shows.shows.at(0); }
  // Numbers in the tests stand for titles: id(5) is the text key of the title made with
  // title_at(5, ...).
  std::string id(std::uint64_t n) const { return nth_key(n); }
};

// Width and height can each lift the label, which keeps cropped and narrow pictures in their
// class: 1920x800 is "1080p" by its width, and 1440x1080 is "1080p" by its height. The largest
// 32-bit width must still give "4K", so the comparison may not overflow.
TEST(FolderRecords, ResolutionLabels) {
  const struct {
    std::uint32_t w, h;
    const char* label;
  } cases[] = {{3840, 1600, "4K"},     {1440, 1080, "1080p"}, {720, 576, "576p"},
               {640, 480, "480p"},     {2560, 1440, "1440p"}, {1280, 720, "720p"},
               {0xffffffffu, 1, "4K"}, {1920, 800, "1080p"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolution_label(c.w, c.h), c.label) << c.w << "x" << c.h;
  }
}

// A finished title reports one view and no resume offset, even though its position is 600 seconds.
// A zero position gives neither. An unfinished 12.5 seconds becomes an offset of 12'500
// milliseconds.
TEST(FolderRecords, PositionFacts) {
  const auto t = title_at(1, "/lib/a.mkv");
  const struct {
    core::dto::ProgressRecord p;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint32_t> count;
  } cases[] = {{position(600, true, 5'000'999), std::nullopt, 1u},
               {position(0, false, 5'000'999), std::nullopt, std::nullopt},
               {position(12.5, false, 5'000'999), 12'500u, std::nullopt}};
  for (const auto& c : cases) {
    const auto m = metadata(t, {}, &c.p);
    EXPECT_EQ(m.view_offset, c.offset);
    EXPECT_EQ(m.view_count, c.count);
    // The stored time is in milliseconds and the record's in whole seconds, rounded down:
    // 5'000'999 becomes 5'000.
    EXPECT_EQ(m.last_viewed_at, 5'000);
  }
  // Without a progress record the title still gets its type, duration and added time, but no
  // viewing facts.
  const auto none = metadata(t, {}, nullptr);
  EXPECT_FALSE(none.last_viewed_at);
  EXPECT_EQ(none.type, "movie");
  EXPECT_EQ(none.added_at, 1'001);
  EXPECT_EQ(none.duration, 1'500'000u);
  EXPECT_FALSE(none.thumb);
}

// Streams are numbered from 1 across all kinds: one picture, two sound tracks, three embedded
// subtitles and two sidecars make ids 1 to 8. The track choices refer to these ids, so a change of
// order would select the wrong track.
TEST(FolderRecords, StreamsInOrderWithTheirNames) {
  // The extension is in capitals on purpose, since the container has to come out as "mkv".
  auto t = title_at(1, "/lib/Film.MKV");
  t.thumb_path = "/cache/thumbs/x.jpg";
  t.video = core::dto::VideoRecord{.codec = "hevc",
                                   .width = 1920,
                                   .height = 1080,
                                   .fps = 23.976,
                                   .bit_depth = 10,
                                   .hdr = core::dto::HdrFormat::Hdr10};
  t.audio = {{"ac3", 6, "eng"}, {"aac", 2, std::nullopt}};
  t.parts[0].subtitles = {{.index = 0, .language = "fra", .format = "srt"},
                          {.index = 1, .format = "ass"}};
  // The values are codec, language, title, default flag and forced flag. The three tracks cover a
  // language alone, a title alone, and neither.
  const std::vector<SubtitleTrack> extra = {{"srt", "eng", std::nullopt, true, false},
                                            {"pgs", std::nullopt, "Signs", false, true},
                                            {"ass", std::nullopt, std::nullopt, false, false}};
  const auto m = metadata(t, extra, nullptr);
  EXPECT_FALSE(m.thumb);  // the door's to name
  ASSERT_EQ(m.media.size(), 1u);
  ASSERT_EQ(m.media[0].parts.size(), 1u);
  const auto& part = m.media[0].parts[0];
  EXPECT_EQ(part.file, t.parts[0].media_path);
  EXPECT_EQ(part.container, "mkv");
  EXPECT_EQ(part.size, 5000u);
  const auto& s = part.streams;
  ASSERT_EQ(s.size(), 8u);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].id, i + 1);
  EXPECT_EQ(s[0].display_title, "1080p HEVC");
  // HDR10 is reported through its transfer function, smpte2084, and must not set the Dolby Vision
  // field.
  EXPECT_EQ(s[0].color_trc, "smpte2084");
  EXPECT_EQ(s[0].bit_depth, 10);
  EXPECT_EQ(s[0].frame_rate, 23.976);
  EXPECT_FALSE(s[0].dovi_present);
  EXPECT_EQ(s[1].display_title, "AC3 6ch");
  // The field the track lists read their language from.
  EXPECT_EQ(s[1].language_code, "eng");
  EXPECT_FALSE(s[2].language_code);
  EXPECT_EQ(s[2].display_title, "AAC 2ch");
  EXPECT_EQ(s[3].display_title, "eng (SRT)");
  EXPECT_EQ(s[3].is_default, true);
  EXPECT_EQ(s[3].language_code, "eng");
  // With no language to show, the track's own title takes its place in the label.
  EXPECT_EQ(s[4].display_title, "Signs (PGS)");
  EXPECT_EQ(s[4].forced, true);
  // An embedded track with neither language nor title gets no label, whereas the sidecar in the
  // same position further down is called "File (ASS)".
  EXPECT_FALSE(s[5].display_title);
  // A sidecar's key carries its own index, 0, and not its stream id, which is 7.
  EXPECT_EQ(s[6].key, "sidecar:0");
  EXPECT_EQ(s[6].display_title, "fra (SRT)");
  EXPECT_EQ(s[6].language_code, "fra");
  EXPECT_EQ(s[7].display_title, "File (ASS)");

  // Two parts: two Part entries, only the first filled, no sidecars listed.
  auto two = t;
  two.parts.push_back(t.parts[0]);
  two.parts[1].file_name = "Film part 2";
  const auto m2 = metadata(two, {}, nullptr);
  ASSERT_EQ(m2.media[0].parts.size(), 2u);
  // The first part still holds two sidecars, but the count is one picture plus two sound tracks,
  // so they were left out because the title has more than one part.
  EXPECT_EQ(m2.media[0].parts[0].streams.size(), 3u);
  EXPECT_TRUE(m2.media[0].parts[1].streams.empty());
  EXPECT_FALSE(m2.media[0].parts[1].file);

  auto bare = title_at(2, "/lib/Film");
  // A path without an extension falls back to "mp4".
  EXPECT_EQ(metadata(bare, {}, nullptr).media[0].parts[0].container, "mp4");
  bare.parts.clear();
  // A title without parts still has one media entry, so reading media[0] stays valid while its
  // part list is empty.
  EXPECT_TRUE(metadata(bare, {}, nullptr).media[0].parts.empty());
}

// This title has no picture stream, so its sound tracks have ids 1 and 2 and its embedded
// subtitles ids 3 and 4. The vector indexes below are one less than those ids.
TEST(FolderRecords, TrackChoices) {
  auto t = title_at(1, "/lib/Films/A.mkv");
  t.audio = {{"aac", 2, "eng"}, {"ac3", 6, "fra"}};
  const std::vector<SubtitleTrack> extra = {{"srt", "eng", std::nullopt, true, true},
                                            {"srt", "fra", std::nullopt, false, false}};
  auto door = door_over(library_of({{t, "/lib/Films/A.mkv"}}));
  // Stores a choice under the title's id and rebuilds the streams from it. Each call replaces the
  // previous choice, so the cases don't build on one another.
  const auto streams = [&](std::optional<std::uint64_t> a, std::optional<std::uint64_t> s) {
    door.marks.tracks[t.id.text()] = core::library::TrackChoice{a, s};
    return door.meta(t, extra).media[0].parts[0].streams;
  };
  // Off without an audio choice: defaults and forced flags go, nothing is selected.
  auto off = streams(std::nullopt, 0);
  for (const auto& s : off) EXPECT_FALSE(s.selected);
  // A subtitle choice of 0 means off, which differs from no choice at all. The flags have to go as
  // well, or a client that follows default and forced flags would still turn this track on.
  EXPECT_FALSE(off[2].is_default);
  EXPECT_FALSE(off[2].forced);
  auto chosen = streams(2, 4);
  EXPECT_EQ(chosen[1].selected, true);
  EXPECT_EQ(chosen[3].selected, true);
  EXPECT_FALSE(chosen[0].selected);
  // Picking another track moves the selection but leaves the file's own default flag alone.
  EXPECT_EQ(chosen[2].is_default, true);
  EXPECT_EQ(streams(1, std::nullopt)[0].selected, true);
}

TEST(FolderRecords, EpisodesSeasonsAndShows) {
  ShowRig rig;
  ASSERT_EQ(rig.lib->shows.shows.size(), 1u);
  const auto& show = rig.show();
  ASSERT_TRUE(show.seasons.contains(0));
  ASSERT_TRUE(show.seasons.contains(1));

  // The episode names its season and its show by key, and those keys must be the same ones the
  // door resolves for the season and the show below.
  const auto e2 = rig.door.record(rig.id(2));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->type, "episode");
  EXPECT_EQ(e2->index, 2u);
  EXPECT_EQ(e2->parent_index, 1u);
  EXPECT_EQ(e2->parent_title, "Season 1");
  EXPECT_EQ(e2->parent_rating_key, shows::season_key_of(show.key, 1));
  EXPECT_EQ(e2->grandparent_title, "Far Lands");
  EXPECT_EQ(e2->grandparent_rating_key, show.key);

  const auto special = rig.door.record(rig.id(5));
  EXPECT_EQ(special->parent_title, "Specials");
  const auto season0 = rig.door.record(shows::season_key_of(show.key, 0));
  ASSERT_TRUE(season0);
  EXPECT_EQ(season0->title, "Specials");
  EXPECT_EQ(season0->index, 0u);
  EXPECT_EQ(season0->leaf_count, 1u);
  EXPECT_EQ(season0->parent_rating_key, show.key);

  const auto s = rig.door.record(show.key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, "show");
  // The specials count as a season, giving two children, and the special counts as an episode,
  // giving four plus one leaves.
  EXPECT_EQ(s->child_count, 2u);
  EXPECT_EQ(s->leaf_count, 5u);
  EXPECT_EQ(s->viewed_leaf_count, 0u);
  EXPECT_FALSE(s->last_viewed_at);
  EXPECT_EQ(s->added_at, 1'005);

  const auto film = rig.door.record(rig.id(9));
  EXPECT_EQ(film->type, "movie");
  // Three kinds of miss come back empty: a well-formed show key that no show has, an item id that
  // is not in the library, and text that is neither form.
  EXPECT_FALSE(rig.door.record("fs_0000000000000000"));
  EXPECT_FALSE(rig.door.record(nth_key(77)));
  EXPECT_FALSE(rig.door.record("12345"));

  ASSERT_EQ(rig.door.movies().size(), 1u);
  EXPECT_EQ(rig.door.episodes().size(), 5u);
  EXPECT_EQ(collect_shows(rig.door).size(), 1u);

  // Seasons ascending: the special first, then season 1 in order.
  std::vector<std::string> below;
  for (const auto* t : rig.door.titles_of(show.key)) below.push_back(t->id.text());
  EXPECT_EQ(below,
            (std::vector<std::string>{rig.id(5), rig.id(1), rig.id(2), rig.id(3), rig.id(4)}));
  // The same call takes the key of a season, a show or a single title. A film yields itself, and
  // an unknown key yields an empty list rather than an error.
  EXPECT_EQ(rig.door.titles_of(shows::season_key_of(show.key, 1)).size(), 4u);
  EXPECT_EQ(rig.door.titles_of(rig.id(9)).size(), 1u);
  EXPECT_TRUE(rig.door.titles_of("fs_1").empty());
  EXPECT_EQ(rig.door.season_episodes(show, 1).size(), 4u);
  EXPECT_TRUE(rig.door.season_episodes(show, 7).empty());
  EXPECT_EQ(rig.door.show_episodes(show).size(), 5u);
}

TEST(FolderRecords, MarksAndWatchedCounts) {
  ShowRig rig;
  const auto& show = rig.show();
  // Favourites hold show keys and title ids side by side, and ratings use the same kind of key, so
  // one set of marks serves all levels.
  rig.door.marks.favorites = {show.key, rig.id(9)};
  rig.door.marks.ratings = {{shows::season_key_of(show.key, 1), 10.0}};
  rig.door.progress[*core::dto::ItemId::parse(rig.id(1))] = position(1500, true, 7'000'000);
  rig.door.progress[*core::dto::ItemId::parse(rig.id(2))] = position(30, false, 9'000'000);
  const auto s = rig.door.show_meta(show);
  EXPECT_TRUE(s.favorite);
  EXPECT_EQ(s.viewed_leaf_count, 1u);
  // The watched count takes finished episodes only, so it is 1, but the last viewing takes any
  // position. The unfinished episode 2 is the later one, and its 9'000'000 milliseconds give
  // 9'000.
  EXPECT_EQ(s.last_viewed_at, 9'000);
  const auto season = rig.door.season_meta(show, 1);
  EXPECT_EQ(season.user_rating, 10.0);
  // The show's favourite mark does not pass down to its seasons.
  EXPECT_FALSE(season.favorite);
  EXPECT_EQ(season.viewed_leaf_count, 1u);
  EXPECT_TRUE(rig.door.record(rig.id(9))->favorite);
  // Asking for a season the show does not have gives a record with zero episodes and an added time
  // of 0.
  const auto missing = rig.door.season_meta(show, 4);
  EXPECT_EQ(missing.leaf_count, 0u);
  EXPECT_EQ(missing.added_at, 0);
  // The played test of the record writer reads these counts.
  EXPECT_FALSE(dto::played(s));
}

// Episode 1 has no thumbnail, while episode 2 and the special do. The picture must come from
// episode 2: the search passes over the episode without one and does not settle for the special,
// although season 0 sorts first.
TEST(FolderRecords, ShowPosterFallsBackToARegularEpisodesThumbnail) {
  auto special = title_at(5, "/lib/Far Lands/Specials/Far Lands S00E01.mkv");
  special.thumb_path = "/cache/s.jpg";
  auto second = title_at(2, "/lib/Far Lands/Season 1/Far Lands S01E02.mkv");
  second.thumb_path = "/cache/2.jpg";
  const auto door = door_over(library_of({
      {title_at(1, "/lib/Far Lands/Season 1/Far Lands S01E01.mkv"),
       "/lib/Far Lands/Season 1/Far Lands S01E01.mkv"},
      {second, "/lib/Far Lands/Season 1/Far Lands S01E02.mkv"},
      {special, "/lib/Far Lands/Specials/Far Lands S00E01.mkv"},
  }));
  const auto& show = door.library->shows.shows.at(0);
  const std::string second_tag = thumb_tag("/cache/2.jpg", 0);
  EXPECT_EQ(show_poster_tag(door, show), second_tag);
  EXPECT_EQ(door.show_meta(show).thumb, second_tag);
  // The specials season shows the show's poster too, not the thumbnail of its own episode.
  EXPECT_EQ(door.season_meta(show, 0).thumb, second_tag);
  EXPECT_EQ(door.record(nth_key(2))->grandparent_thumb, second_tag);
  // A thumbnail stands in for a poster only; it is not offered as a backdrop.
  EXPECT_FALSE(show_backdrop_tag(door, show));
}

TEST(FolderRecords, NextUp) {
  ShowRig rig;
  const auto at = [&](std::uint64_t n) { return *core::dto::ItemId::parse(rig.id(n)); };
  // Reads the offers across all shows as plain keys, at the moment of the call, so each change of
  // progress below can be followed by a fresh look.
  const auto next_ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : rig.door.next_up(std::nullopt)) out.push_back(m.rating_key);
    return out;
  };
  // Episode list: the special, then 1..4. Nothing watched: nothing offered.
  EXPECT_TRUE(next_ids().empty());
  // The latest position is an unfinished episode: nothing.
  rig.door.progress = {{at(1), position(1500, true, 1000)}, {at(2), position(20, false, 2000)}};
  // Episode 2 was touched later than the finished episode 1, and it is that latest position which
  // decides, so the finished one does not lead to an offer.
  EXPECT_TRUE(next_ids().empty());
  // The latest is the finished episode 3: episode 4 (no position) is offered.
  rig.door.progress = {{at(1), position(1500, true, 1000)},
                       {at(3), position(1500, true, 3'000'500)}};
  const auto up = rig.door.next_up(std::nullopt);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].rating_key, rig.id(4));
  // Episode 4 has never been opened, so the time is taken from episode 3, whose finish made the
  // offer: 3'000'500 milliseconds become 3'000 seconds.
  EXPECT_EQ(up[0].last_viewed_at, 3'000);
  // Episode 4 unfinished: still offered; finished and last: nothing.
  rig.door.progress[at(4)] = position(10, false, 100);
  // Episode 4's time of 100 is older than episode 3's, so episode 3 remains the latest and still
  // points to its successor.
  EXPECT_EQ(next_ids(), std::vector<std::string>{rig.id(4)});
  rig.door.progress[at(4)] = position(1500, true, 100);
  // When the following episode is already finished, the search does not go on to look for an older
  // unwatched one.
  EXPECT_TRUE(next_ids().empty());
  // The finished last episode watched latest: nothing.
  rig.door.progress = {{at(4), position(1500, true, 9000)}};
  EXPECT_TRUE(next_ids().empty());
  // Equal times: the later episode wins.
  rig.door.progress = {{at(1), position(1500, true, 5000)}, {at(2), position(1500, true, 5000)}};
  // Episodes 1 and 2 share the time 5000. Episode 2 counts as the latest, so the offer is 3 and
  // not 2.
  EXPECT_EQ(next_ids(), std::vector<std::string>{rig.id(3)});
  // The argument limits the answer to one show. An unknown key gives nothing, and the real key
  // gives that show's single offer.
  EXPECT_TRUE(rig.door.next_up(std::string_view("fs_0000000000000000")).empty());
  EXPECT_EQ(rig.door.next_up(std::string_view(rig.show().key)).size(), 1u);
}

TEST(FolderRecords, NextUpKeepsTheShowsOrderOnEqualTimes) {
  auto lib = library_of({
      {title_at(1, "/lib/Alpha/Alpha S01E01.mkv"), "/lib/Alpha/Alpha S01E01.mkv"},
      {title_at(2, "/lib/Alpha/Alpha S01E02.mkv"), "/lib/Alpha/Alpha S01E02.mkv"},
      {title_at(3, "/lib/Beta/Beta S01E01.mkv"), "/lib/Beta/Beta S01E01.mkv"},
      {title_at(4, "/lib/Beta/Beta S01E02.mkv"), "/lib/Beta/Beta S01E02.mkv"},
  });
  auto door = door_over(lib);
  ASSERT_EQ(lib->shows.shows.size(), 2u);
  // Both first episodes finish at the same millisecond, so time cannot rank the two offers and the
  // order of the library's shows has to be kept.
  door.progress = {{*core::dto::ItemId::parse(nth_key(1)), position(1, true, 4000)},
                   {*core::dto::ItemId::parse(nth_key(3)), position(1, true, 4000)}};
  std::vector<std::string> want;
  for (const auto& show : lib->shows.shows) {
    // The vector counts from 0, so at(1) is the second episode of season 1, the one that follows
    // the finished one.
    want.push_back(show.seasons.at(1).at(1));
  }
  std::vector<std::string> got;
  for (const auto& m : door.next_up(std::nullopt)) got.push_back(m.rating_key);
  EXPECT_EQ(got, want);
}

TEST(FolderLibraries, TheTwoCollectionFolders) {
  const auto folders = library("766f726c000000000000000000000001");
  // The whole text is compared, which also fixes the field order and the empty lists and objects
  // that a field-by-field check could miss.
  EXPECT_EQ(dto::write_record(folders),
            R"({"BackdropImageTags":[],"CollectionType":"movies",)"
            R"("DisplayPreferencesId":"66696c65000000000000000000000000",)"
            R"("Id":"66696c65000000000000000000000000","ImageTags":{},"IsFolder":true,)"
            R"("LocationType":"FileSystem","MediaType":"Unknown","Name":"PC folders",)"
            R"("ServerId":"766f726c000000000000000000000001","Type":"CollectionFolder",)"
            R"("UserData":{"IsFavorite":false,"ItemId":"66696c65000000000000000000000000",)"
            R"("Key":"66696c65000000000000000000000000","PlayCount":0,)"
            R"("PlaybackPositionTicks":0,"Played":false},"VorelanLibraryKind":"folders"})");
  // The second library has its own name, id and collection type. Its id also appears as the
  // preferences id and inside the user data, and all of them must change together or a client
  // would mix the two libraries up.
  const auto shows = shows_library("s");
  EXPECT_EQ(shows["Name"], "PC shows");
  EXPECT_EQ(shows["Id"], "66736877000000000000000000000000");
  EXPECT_EQ(shows["DisplayPreferencesId"], "66736877000000000000000000000000");
  EXPECT_EQ(shows["CollectionType"], "tvshows");
  EXPECT_EQ(shows["UserData"]["Key"], "66736877000000000000000000000000");
  EXPECT_EQ(shows["UserData"]["ItemId"], "66736877000000000000000000000000");
  for (const char* same : {"Type", "IsFolder", "LocationType", "MediaType", "ImageTags",
                           "BackdropImageTags", "VorelanLibraryKind", "ServerId"}) {
    // Building the record twice must give the same value, and the next check holds these fields
    // equal to those of the first library.
    EXPECT_EQ(shows[same], shows_library("s")[same]) << same;
    EXPECT_EQ(shows[same], library("s")[same]) << same;
  }
}

// Conversion is wanted only when the picture can play as it is and the chosen sound cannot. A
// picture the browser can't play, or none at all, gives false, since new sound alone would not
// help. A position past the end, 5 with two tracks, also gives false, and "H264" in capitals
// counts like "h264".
TEST(FolderMediaSources, BrowserSound) {
  const struct {
    std::optional<std::string> video;
    std::vector<std::string> audio;
    std::size_t position;
    bool needs;
  } cases[] = {{"H264", {"AC3"}, 0, true},        {"H264", {"AAC"}, 0, false},
               {"mpeg2video", {"ac3"}, 0, false}, {std::nullopt, {"ac3"}, 0, false},
               {"hevc", {"aac", "dts"}, 1, true}, {"av1", {"aac", "dts"}, 5, false},
               {"vp9", {"opus"}, 0, false},       {"h264", {"flac", "eac3"}, 1, true}};
  for (const auto& c : cases) {
    auto t = title_at(1, "/lib/a.mkv");
    if (c.video) t.video = core::dto::VideoRecord{.codec = *c.video};
    for (const auto& a : c.audio) t.audio.push_back({a, 2, std::nullopt});
    EXPECT_EQ(browser_needs_audio_converted(t, c.position), c.needs)
        << c.video.value_or("-") << " " << c.position;
  }
}

TEST(FolderMediaSources, ConvertedSoundOffer) {
  auto t = title_at(1, "/lib/a.mkv");
  // A fixed id makes the full URL below predictable.
  t.id = *core::dto::ItemId::parse("i_bbbbbbbbbbbbbbbb");
  dto::Record source = {{"Path", "/Videos/x/stream.mkv"},
                        {"SupportsDirectPlay", true},
                        {"SupportsDirectStream", false},
                        {"Size", 5}};
  // The position is passed straight on, so 1 becomes "audio=1" in the address. The address uses
  // the Jellyfin form of the title's id, not its "i_" text.
  offer_converted_audio(source, t, 1);
  EXPECT_FALSE(source.contains("Path"));
  EXPECT_EQ(source["SupportsDirectPlay"], false);
  EXPECT_EQ(source["SupportsTranscoding"], true);
  EXPECT_EQ(source["TranscodingSubProtocol"], "hls");
  EXPECT_EQ(source["TranscodingContainer"], "mp4");
  EXPECT_EQ(source["TranscodingUrl"],
            "/Videos/66696c65000008421084210842108421/original/start.m3u8?audio=1");
  // Fields that have nothing to do with the way of playing are kept.
  EXPECT_EQ(source["Size"], 5);
  dto::Record not_object = dto::Record::array();
  offer_converted_audio(not_object, t, 0);
  // A record that is not an object has no fields to set and must come back unchanged.
  EXPECT_EQ(not_object, dto::Record::array());
}

TEST(FolderMediaSources, WithoutSubtitlesKeepsTheRest) {
  auto t = title_at(1, "/lib/a.mkv");
  t.video = core::dto::VideoRecord{.codec = "h264"};
  t.audio = {{"aac", 2, std::nullopt}, {"ac3", 6, std::nullopt}};
  // With one picture and two sound tracks these get ids 4 to 6, so removing them leaves ids 1 to 3
  // without a gap and nothing has to be renumbered.
  const std::vector<SubtitleTrack> three(3, SubtitleTrack{"srt"});
  auto m = metadata(t, three, nullptr);
  without_subtitles(m);
  const auto& s = m.media[0].parts[0].streams;
  ASSERT_EQ(s.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i].id, i + 1);
  EXPECT_EQ(media_url(t), t.parts[0].media_path);
  t.parts.clear();
  // The address is that of the first part, so a title without parts has none.
  EXPECT_FALSE(media_url(t));
}

TEST(FolderMediaSources, FfprobeBesideFfmpeg) {
  api::ApiState state;
  core::Settings s;
  core::WatchSender<std::shared_ptr<const core::Settings>> tx(
      std::make_shared<const core::Settings>(s));
  // The state holds a subscription and not a copy, so each send below is seen by the next
  // ffprobe_path call.
  state.settings.emplace(tx.subscribe());
  s.tools.ffmpeg_path = "/opt/ff/bin/ffmpeg";
  tx.send(std::make_shared<const core::Settings>(s));
  // With no path set for ffprobe, it is looked for in the directory of the configured ffmpeg. A
  // path set for it explicitly wins, as the second half checks.
  EXPECT_EQ(api::plex::ffprobe_path(state), "/opt/ff/bin/ffprobe");
  s.tools.ffprobe_path = "/elsewhere/ffprobe";
  tx.send(std::make_shared<const core::Settings>(s));
  EXPECT_EQ(api::plex::ffprobe_path(state), "/elsewhere/ffprobe");
}

TEST(FolderImages, TagsAndStems) {
  EXPECT_EQ(art_tag("/lib/a/poster.jpg").size(), 5u + 16u);
  EXPECT_NE(art_tag("/lib/a/poster.jpg"), art_tag("/lib/a/poster2.jpg"));
  // The byte 0xFF is not valid UTF-8. It is treated as the replacement character, encoded EF BF
  // BD, so such a path still gets a usable tag, at the price that these two paths share one.
  EXPECT_EQ(art_tag("/x/\xff.jpg"), art_tag("/x/\xef\xbf\xbd.jpg"));
  // Only the last extension is cut off, and the rest is put in lower case so that names can be
  // compared without regard to case.
  EXPECT_EQ(file_stem("Film.Part.MKV"), "film.part");
  // A leading dot starts the name and is not taken for an extension, so the stem does not end up
  // empty.
  EXPECT_EQ(file_stem(".hidden"), ".hidden");
  EXPECT_EQ(file_stem("NoDot"), "nodot");
  EXPECT_FALSE(file_stem(".."));
  // Unlike a tag, a stem is refused when the name is not valid UTF-8.
  EXPECT_FALSE(file_stem("\xff.mkv"));
  const auto door = door_over(library_of({}));
  // A key that is not in the library yields no picture from either source.
  EXPECT_FALSE(door.online_image(nth_key(1), "Primary"));
  EXPECT_FALSE(door.local_image(nth_key(1), "Primary"));
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
