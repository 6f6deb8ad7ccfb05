// Marks, played state and subtitle tracks of folder titles over the real library model.

#include <gtest/gtest.h>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/folders/subtitle_tracks.hpp"
#include "keel/server/library_port.hpp"
#include "support/real_library.hpp"

namespace keel::server::jellyfin::folders {
namespace {

using core::testing::run_co;

// Changes played state, favourites and ratings through the API state and reads them back from a
// real library model. The rig adds the named files to that model and wraps its hub in the port
// that the functions under test use. Those functions are coroutines, and run_co runs each to its
// result before the next check. The subtitle tests need no API state: one passes a hub snapshot
// and a track cache to the lookup, the other parses ffprobe text directly.
struct Rig {
  core::testing::TempDir dir{"keel-folder-marks-"};
  testing::RealLibrary real;
  api::ApiState state;

  explicit Rig(const std::vector<std::string>& names) {
    real.add(dir.path().string(), names);
    // Wraps the hub that was just filled, so the state and the tests look at the same library.
    state.library = HubPort::make(real.hub);
  }
  // Returns copies of the records, which a test can change without touching the library.
  std::vector<core::dto::ItemRecord> titles() const {
    return state.library->snapshot()->items().to_vector();
  }
};

TEST(FolderMarks, PlayedAndUnplayedPositions) {
  Rig rig({"Show S01E01.mkv", "Show S01E02.mkv"});
  const auto titles = rig.titles();
  ASSERT_EQ(titles.size(), 2u);

  auto played = run_co(set_played(rig.state, titles, true));
  ASSERT_TRUE(played);
  for (const auto& t : titles) {
    const auto p = rig.state.library->progress().at(t.id);
    EXPECT_TRUE(p.finished);
    // Played is stored as a position at the full duration together with the finished flag.
    EXPECT_EQ(p.position_sec, *t.duration_sec);
    EXPECT_EQ(p.part_ids.size(), t.parts.size());
    EXPECT_EQ(p.part_ids.front(), t.parts.front().id);
  }

  ASSERT_TRUE(run_co(set_played(rig.state, titles, false)));
  for (const auto& t : titles) {
    // Unplayed keeps an entry at position 0; if the entry were removed, at() would throw here.
    const auto p = rig.state.library->progress().at(t.id);
    EXPECT_FALSE(p.finished);
    EXPECT_EQ(p.position_sec, 0.0);
  }

  // Without a known duration: position 0, finished.
  auto no_duration = titles.front();
  // The copy keeps its id, which was just set to unplayed, so the finished flag checked below can
  // only come from the next call.
  no_duration.duration_sec.reset();
  ASSERT_TRUE(run_co(mark_title_played(rig.state, no_duration, 0.0, true)));
  EXPECT_TRUE(rig.state.library->progress().at(no_duration.id).finished);
  EXPECT_EQ(rig.state.library->progress().at(no_duration.id).position_sec, 0.0);
}

TEST(FolderMarks, AFailureStopsTheRestAndKeepsTheFirst) {
  Rig rig({"Show S01E01.mkv", "Show S01E02.mkv"});
  auto titles = rig.titles();
  auto gone = titles.front();
  // Well formed, so parsing succeeds, but no title in the library has this id.
  gone.id = *core::dto::ItemId::parse("i_zzzzzzzzzzzzzzzz");
  // The unknown title is in the middle, to show what happens both before and after a failure.
  const std::vector<core::dto::ItemRecord> order = {titles[0], gone, titles[1]};
  const auto result = run_co(set_played(rig.state, order, true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 404);
  const auto progress = rig.state.library->progress();
  // The first title stays marked: a failure undoes nothing, and the title after it is never
  // reached.
  EXPECT_TRUE(progress.contains(titles[0].id));
  EXPECT_FALSE(progress.contains(titles[1].id));
}

TEST(FolderMarks, FavouritesAndRatings) {
  Rig rig({"Film.mkv"});
  const auto id = rig.titles().front().id.text();
  run_co(set_favorite(rig.state, id, true));
  run_co(set_likes(rig.state, id, 10.0));
  auto marks = rig.state.library->marks();
  EXPECT_TRUE(marks.favorites.contains(id));
  EXPECT_EQ(marks.ratings.at(id), 10.0);

  run_co(set_favorite(rig.state, id, false));
  // No value removes the rating; it does not store a zero.
  run_co(set_likes(rig.state, id, std::nullopt));
  // The earlier result is a copy and has to be fetched again to show the change.
  marks = rig.state.library->marks();
  EXPECT_FALSE(marks.favorites.contains(id));
  EXPECT_FALSE(marks.ratings.contains(id));

  // Any key is marked: a Plex rating key and an upstream title's key too.
  run_co(set_favorite(rig.state, "12345", true));
  run_co(set_likes(rig.state, "jf_4a1b", 8.0));
  marks = rig.state.library->marks();
  EXPECT_TRUE(marks.favorites.contains("12345"));
  EXPECT_EQ(marks.ratings.at("jf_4a1b"), 8.0);
}

TEST(FolderMarks, WhatATvMayList) {
  Rig rig({"Film.mkv"});
  const auto snapshot = rig.state.library->snapshot();
  const auto film = rig.titles().front();
  // The unchanged film must pass first, so that each refusal below comes from the one field that
  // was changed.
  ASSERT_TRUE(snapshot->plays_off_headset(film));
  auto with = [&](auto change) {
    auto copy = film;
    change(copy);
    return tv_lists(*snapshot, copy);
  };
  using core::dto::Layout;
  using core::dto::Projection;
  EXPECT_TRUE(tv_lists(*snapshot, film));
  // A layout explicitly set to mono is listed like the unchanged film, while side by side,
  // MV-HEVC, 180 degree video and short clips are not.
  EXPECT_TRUE(with([](auto& t) { t.stereo.layout = Layout::Mono; }));
  EXPECT_FALSE(with([](auto& t) { t.stereo.layout = Layout::SbsHalf; }));
  EXPECT_FALSE(with([](auto& t) { t.stereo.layout = Layout::MvHevc; }));
  EXPECT_FALSE(with([](auto& t) { t.stereo.projection = Projection::Equirect180; }));
  EXPECT_FALSE(with([](auto& t) { t.short_clip = true; }));
}

TEST(FolderSubtitles, ListsEmbeddedTracksOncePerFileVersion) {
  core::testing::TempDir media{"keel-folder-subs-"};
  // The single cue ends at 0.9 seconds, inside the one-second video.
  const auto srt = media.write_file("s.srt", "1\n00:00:00,000 --> 00:00:00,900\nHello\n");
  const auto file = media.path() / "Film.mkv";
  // Maps the video from the first input and the subtitles from the second. The language, title and
  // default flag set here are the values expected from the real ffprobe run below.
  core::testing::make_fixture({"-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=64x36:rate=5:duration=1",
                               "-i",
                               srt.string(),
                               "-map",
                               "0",
                               "-map",
                               "1",
                               "-c:v",
                               "mpeg4",
                               "-c:s",
                               "srt",
                               "-metadata:s:s:0",
                               "language=eng",
                               "-metadata:s:s:0",
                               "title=Main",
                               "-disposition:s:0",
                               "default",
                               file.string()});
  testing::RealLibrary real;
  real.add(media.path().string(), {"Film.mkv"});
  const auto snapshot = real.hub->snapshot();
  const auto title = snapshot->items()[0];
  // The lookup works from this snapshot, so the title's part has to be known to it.
  ASSERT_NE(snapshot->part_entry(title.parts.front().id), nullptr);

  SubtitleTracks cache;
  {
    core::testing::CapturedLog log;
    // A program that does not start gives an empty list, not a null result, and a log line of its
    // own.
    const auto none = run_co(subtitle_tracks(snapshot, cache, title, "/nonexistent/ffprobe"));
    EXPECT_TRUE(none->empty());
    EXPECT_NE(log.text().find("ffprobe did not start for subtitle tracks"), std::string::npos);
    // This one starts but exits with an error, which is logged with a different message.
    const auto failing = run_co(subtitle_tracks(snapshot, cache, title, "/bin/false"));
    EXPECT_TRUE(failing->empty());
    EXPECT_NE(log.text().find("ffprobe could not read a file's subtitle tracks"),
              std::string::npos);
  }
  // Failures were not kept: the real ffprobe is asked now.
  const auto tracks = run_co(subtitle_tracks(snapshot, cache, title, "ffprobe"));
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front(), (SubtitleTrack{"srt", "eng", "Main", true, false}));
  // Kept: a program that cannot run is not asked again for the same file version.
  EXPECT_EQ(run_co(subtitle_tracks(snapshot, cache, title, "/nonexistent/ffprobe")), tracks);

  // Repeats a part that does have a subtitle track, so the empty answer comes from the title
  // having two parts.
  auto two_parts = title;
  two_parts.parts.push_back(title.parts.front());
  EXPECT_TRUE(run_co(subtitle_tracks(snapshot, cache, two_parts, "ffprobe"))->empty());
}

TEST(FolderSubtitles, ReadsFfprobeJson) {
  const auto tracks = parse_subtitles(R"({"streams":[
      {"codec_name":"subrip","tags":{"LANGUAGE":"und","TITLE":"T"},"disposition":{"forced":1}},
      {"codec_name":"hdmv_pgs_subtitle","tags":{"language":"fra"}},
      {"codec_name":"dvd_subtitle"}, {"codec_name":"ass"}, 5]})");
  // Tag names match in any case, and the language "und" becomes no language. Codec names are
  // shortened, as with hdmv_pgs_subtitle to pgs, while ass stays as it is. The stray 5 still
  // yields an empty track, so entries keep the position of their stream.
  const std::vector<SubtitleTrack> want = {{"srt", {}, "T", false, true},
                                           {"pgs", "fra", {}, false, false},
                                           {"vobsub", {}, {}, false, false},
                                           {"ass", {}, {}, false, false},
                                           {"", {}, {}, false, false}};
  EXPECT_EQ(tracks, want);
  EXPECT_TRUE(parse_subtitles("not json").empty());
  EXPECT_TRUE(parse_subtitles(R"({"streams":{}})").empty());
  // With the "file:" prefix ffprobe takes the rest as a file name, even if it holds a colon, and
  // the argument can never look like an option.
  EXPECT_EQ(ffprobe_args("/m/-x.mkv").back(), "file:/m/-x.mkv");
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
