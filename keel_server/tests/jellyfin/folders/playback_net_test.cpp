// A folder title's media source plays: its part bytes fetched from the real router on
// 127.0.0.1 decode with ffprobe, its embedded subtitles are listed by the real ffprobe, and a
// browser that cannot play its sound is offered the converted-sound stream.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "api/serving_rig.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/jellyfin/folders/media_sources.hpp"

namespace keel::server::jellyfin::folders {
namespace {

namespace fs = std::filesystem;
using keel::server::testing::ServingRig;

// Encodes a real two-second film, then publishes a library snapshot that points at it, so the
// tests go through the server's own state, router and tools rather than canned answers.
class FolderPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(rig.lib() / "Films");
    file = rig.lib() / "Films" / "Harbour.mkv";
    const auto srt = rig.dir.write_file("s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    // Three inputs are mapped in the order picture, tone, subtitles, and the tests rely on that
    // stream order. AC-3 is picked for the sound because the browser check needs a codec that has
    // to be converted, and the subtitle track is tagged "eng" so that its label can be tested.
    core::testing::make_fixture({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=160x96:rate=10:duration=2",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:duration=2",
                                 "-i",
                                 srt.string(),
                                 "-map",
                                 "0",
                                 "-map",
                                 "1",
                                 "-map",
                                 "2",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "ac3",
                                 "-c:s",
                                 "srt",
                                 "-metadata:s:s:0",
                                 "language=eng",
                                 file.string()});
    // The film must be on disk before this call, which reads its size and modification time. The
    // folder state is set up after it, with an art cache that shares the server's file system and
    // uses this fixture's pool.
    publish();
    rig.server.state->folders = std::make_shared<FolderState>(
        std::make_shared<art::ArtCache>(rig.server.state->fs, pool.get_executor()));
  }
  // Waits for work still on the pool while the rig and the other members are alive.
  void TearDown() override { pool.join(); }

  // Puts the film into the rig's library as one item with one part. The facts a scan would find
  // are filled in by hand, while size and modification time come from the file itself, so the
  // entry agrees with what is on disk.
  void publish() {
    const auto meta = rig.os.metadata(file);
    ASSERT_TRUE(meta);
    core::dto::PartRecord part{.id = ServingRig::part_id()};
    part.file_name = "Harbour.mkv";
    part.playable.mode = core::dto::ServingMode::Direct;
    // This is the route that media_url later hands out, so the item and part ids in it must be the
    // ones used in the records below.
    part.media_path =
        "/v1/items/" + ServingRig::item_id().text() + "/parts/" + part.id.text() + "/media";
    core::dto::ItemRecord item{.id = ServingRig::item_id()};
    item.title = "Harbour";
    item.duration_sec = 2.0;
    item.total_bytes = meta->size;
    item.video = core::dto::VideoRecord{.codec = "h264", .width = 160, .height = 96, .fps = 10};
    item.audio = {{"ac3", 1, std::nullopt}};
    item.parts = {part};
    // The item record describes the film to clients, while this entry ties the part id to the real
    // file, its type and its etag.
    core::library::PartEntry entry;
    entry.media = core::library::MediaSource{.path = file.string(),
                                             .etag = "\"h1\"",
                                             .mime = "video/x-matroska",
                                             .size = meta->size,
                                             .mtime_ms = meta->mtime_ms};
    // A first snapshot is built from the items alone to obtain a part index that already has a
    // slot for the part. The final snapshot reuses its items, item index and counts and replaces
    // only the part index.
    core::library::LibrarySnapshot plain(7, 0, {item});
    core::library::PartIndex::Editor index{plain.part_index()};
    // The slot is copied, given its file entry and put back under the same id, which leaves
    // whatever else it holds unchanged. The find cannot come back empty here, because the item
    // lists this part.
    auto slot = *index.find(part.id);
    slot.entry = std::make_shared<const core::library::PartEntry>(entry);
    index.put(part.id, slot);
    rig.library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        7, 0, plain.items(), plain.item_index(), std::move(index).done(),
        core::library::ThumbIndex{}, plain.counts());
  }

  ServingRig rig;
  boost::asio::thread_pool pool{1};
  fs::path file;
};

// Follows one title from the door to its record, media source and URL, then lets the real tools
// read that URL.
TEST_F(FolderPlayback, TheMediaSourcePlaysOverLoopback) {
  const auto door = Door::of(*rig.server.state);
  const auto* title = door.library->title(ServingRig::item_id().text());
  ASSERT_NE(title, nullptr);
  const auto record = door.meta(*title);
  const dto::ItemContext context{dto::server_id(rig.server.state->server_id), std::nullopt};
  const auto source = dto::media_source(context, record, {});
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["Container"], "mkv");
  EXPECT_EQ((*source)["SupportsDirectPlay"], true);
  EXPECT_EQ((*source)["Id"], item_id(title->id.text()));

  // The part's bytes, as the server answers them, are the whole film.
  const auto url = media_url(*title);
  ASSERT_TRUE(url);
  // ffprobe prints one codec name per line in stream order, so the expected text also checks that
  // the three mapped streams arrived in their original order.
  const auto probed =
      core::testing::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                               "-of", "csv=p=0", rig.url(*url)});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  EXPECT_EQ(probed.out, "h264\nac3\nsubrip\n");
  // The null output makes ffmpeg decode the streams and discard the result, which reads far more
  // of the file than the probe does. With -nostdin it does not touch the test's standard input.
  const auto decoded = core::testing::run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", rig.url(*url), "-f", "null", "-"});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;

  // A browser plays H.264 but not AC-3: it is offered the converted sound instead.
  const auto position = dto::audio_choice(record, std::nullopt);
  ASSERT_TRUE(browser_needs_audio_converted(*title, position));
  // The offer rewrites the source in place, so it works on a copy. Removing "Path" and refusing
  // direct play leaves the HLS address as the way to play.
  auto browser = *source;
  offer_converted_audio(browser, *title, position);
  EXPECT_FALSE(browser.contains("Path"));
  EXPECT_EQ(browser["SupportsDirectPlay"], false);
  EXPECT_EQ(browser["TranscodingUrl"],
            "/Videos/" + item_id(title->id.text()) + "/original/start.m3u8?audio=0");
}

TEST_F(FolderPlayback, EmbeddedSubtitlesFromTheRealFfprobe) {
  const auto door = Door::of(*rig.server.state);
  const auto* title = door.library->title(ServingRig::item_id().text());
  ASSERT_NE(title, nullptr);
  // Only the file name is compared, because the directory depends on where the tool is installed.
  EXPECT_EQ(api::plex::ffprobe_path(*rig.server.state).filename(), "ffprobe");
  const auto record = core::testing::run_co(subtitle_record(*rig.server.state, door, *title));
  // Stream 0 is the picture and stream 1 the sound, which puts the embedded track at index 2. Its
  // codec reads "srt" here, although ffprobe itself calls it "subrip".
  const auto& streams = record.media.at(0).parts.at(0).streams;
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[2].stream_type, plex::Stream::kSubtitle);
  EXPECT_EQ(streams[2].codec, "srt");
  EXPECT_EQ(streams[2].display_title, "eng (SRT)");
  // Listed once for this file version.
  const auto again = core::testing::run_co(subtitle_record(*rig.server.state, door, *title));
  EXPECT_EQ(again, record);

  // without_subtitles edits its argument, so the full record is copied first. The source made from
  // the stripped copy must then list no subtitle stream.
  auto bare = record;
  without_subtitles(bare);
  const auto source = dto::media_source({"s", std::nullopt}, bare, {});
  ASSERT_TRUE(source);
  for (const auto& s : (*source)["MediaStreams"]) EXPECT_NE(s["Type"], "Subtitle");
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
