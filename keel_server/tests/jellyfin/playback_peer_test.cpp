// A folder title played by real clients: the playback information's address fetched with
// ranges by curl and decoded to the end by ffprobe, and the copy stream played by ffmpeg.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "jellyfin/subtitle_rig.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/server/jellyfin/folders/art.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/status.hpp"
#include "support/curl_fetch.hpp"

namespace keel::server::jellyfin {
namespace {

namespace asio = boost::asio;
using server::testing::SubtitleRig;
using Json = nlohmann::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Starts from the subtitle rig and gives its server what playing a file needs, then swaps the
// rig's title for a generated clip whose length and frame count are known exactly.
class PlaybackPeer : public ::testing::Test {
 protected:
  PlaybackPeer() {
    auto& s = *rig_.server.state;
    // The state gets receivers only, so the senders are kept as members for as long as the server
    // may read them.
    roots_tx_.emplace(
        std::make_shared<const ResolvedRoots>(ResolvedRoots{{rig_.lib()}, rig_.cache(), nullptr}));
    s.roots.emplace(roots_tx_->subscribe());
    ServerStatus status;
    status.address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), rig_.server.port);
    status_tx_.emplace(status);
    s.status.emplace(status_tx_->subscribe());
    s.folders = std::make_shared<folders::FolderState>(
        std::make_shared<art::ArtCache>(s.fs, pool_.get_executor()));
    s.cpu_streams = platform::cpu_stream::CpuStreams::make(s.clock, rig_.server.io.get_executor(),
                                                           pool_.get_executor());
    // A separate void method because ASSERT needs a function that returns nothing, which a
    // constructor is not. When it fails, GoogleTest skips the test body.
    publish_clip();
  }
  ~PlaybackPeer() override {
    auto& s = *rig_.server.state;
    // Stops the streams on the server's own io context and waits, which works only while that
    // context is still running on another thread. It must come first, because the streams also use
    // the pool.
    asio::co_spawn(rig_.server.io, s.cpu_streams->stop_all(), asio::use_future).get();
    s.cpu_streams.reset();
    // Reached only after the streams are stopped and let go, so join() waits for work that can
    // end.
    pool_.join();
  }

  // The rig's title, played from a 30-second clip with a key frame every 2 seconds so the copy
  // stream can cut its 12-second segments.
  void publish_clip() {
    const auto clip = rig_.lib() / "Clip.mp4";
    // Ten frames per key frame at 5 frames a second give the 2-second spacing, so the cuts at 12
    // and 24 seconds both fall on key frames. The pixel format is named because the test picture
    // is RGB, and libx264 would otherwise not choose the common 4:2:0 form.
    const auto made = core::testing::run_ffmpeg(
        {"-f",   "lavfi",   "-i",        "testsrc=size=64x36:rate=5:duration=30",
         "-f",   "lavfi",   "-i",        "sine=frequency=440:duration=30",
         "-c:v", "libx264", "-preset",   "ultrafast",
         "-g",   "10",      "-pix_fmt",  "yuv420p",
         "-c:a", "aac",     "-shortest", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // A copy, so the published snapshot stays as it is while the title is changed.
    auto record = *rig_.library->snap->item(std::string_view(SubtitleRig::item()));
    // Must match the clip, because the playlist's segments are worked out from a duration and not
    // by watching the stream.
    record.duration_sec = kClipSeconds;
    record.parts.front().subtitles.clear();
    const auto part_id = record.parts.front().id;
    core::library::PartEntry entry;
    // Read after ffmpeg has finished, so the size and time belong to the complete file.
    const auto meta = rig_.os.metadata(clip);
    ASSERT_TRUE(meta);
    entry.media = core::library::MediaSource{core::library::MediaSource::Kind::File,
                                             clip.string(),
                                             "\"c1\"",
                                             "video/mp4",
                                             meta->size,
                                             meta->mtime_ms,
                                             nullptr};
    // Built only to derive the items, index and counts from the changed record; the final snapshot
    // below takes these over and replaces the part's entry.
    core::library::LibrarySnapshot plain(2, 0, std::vector<core::dto::ItemRecord>{record});
    core::library::PartIndex::Editor index{plain.part_index()};
    // The slot is copied, changed and put back under the same id, so its other values are kept.
    auto slot = *index.find(part_id);
    slot.entry = std::make_shared<const core::library::PartEntry>(entry);
    index.put(part_id, slot);
    core::library::ThumbIndex::Editor thumbs{core::library::ThumbIndex{}};
    // Snapshots are const and shared, so the change is published by replacing the pointer, as the
    // last step.
    rig_.library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        2, 0, plain.items(), plain.item_index(), std::move(index).done(), std::move(thumbs).done(),
        plain.counts());
  }

  // Also written out as "duration=30" in the ffmpeg arguments. The 150 frames and the last
  // segment's 6 seconds follow from it, so change them together.
  static constexpr double kClipSeconds = 30;

  // Puts the key into the address: "start.m3u8?audio=0" gets "&api_key=", and a path without a
  // query gets "?api_key=".
  std::string with_key(const std::string& path) {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "api_key=" + kToken;
  }

  SubtitleRig rig_;
  asio::thread_pool pool_{2};
  std::optional<core::WatchSender<RootsPtr>> roots_tx_;
  std::optional<core::WatchSender<ServerStatus>> status_tx_;
};

TEST_F(PlaybackPeer, DirectAddressServesRangesAndDecodesToTheEnd) {
  const auto info = rig_.curl("/Items/" + SubtitleRig::jellyfin_id() + "/PlaybackInfo",
                              {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                               std::string("X-Emby-Token: ") + kToken, "--data", "{}"});
  ASSERT_EQ(info.status, 200) << info.body;
  const auto answer = Json::parse(info.body);
  const auto& source = answer["MediaSources"][0];
  // The answer is const, and reading a missing key from a const object is undefined in this
  // library, so the key is checked first.
  ASSERT_TRUE(source.contains("Path")) << source.dump();
  const std::string path = source["Path"];

  // Both ends of a range count, so 100-199 is 100 bytes. -L follows a redirect, and the 206 must
  // come from the final address.
  const auto part = rig_.curl(with_key(path), {"-L", "-H", "Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);

  // -count_frames decodes the whole picture stream, so a file cut short gives a smaller number
  // even if its header looks right.
  const auto probe = core::testing::run_tool(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_frames", "-of", "csv=p=0", rig_.url(with_key(path))});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(std::stoi(probe.out), 150) << "30 seconds at 5 frames a second";
}

TEST_F(PlaybackPeer, CopyStreamDecodesToTheEnd) {
  const std::string playlist =
      "/Videos/" + SubtitleRig::jellyfin_id() + "/original/start.m3u8?audio=0";
  const auto listed = rig_.curl(with_key(playlist));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // 30 seconds split into 12, 12 and 6. Numbers start at 0, so the short last one is segment 2,
  // and its address repeats the audio choice.
  EXPECT_NE(listed.body.find("#EXTINF:6.000,\nseg/2.m4s?audio=0"), std::string::npos)
      << listed.body;

  core::testing::ToolOptions options;
  // The probe has to wait for every segment in turn, so a stalled stream ends in a failure after
  // two minutes.
  options.time_limit = std::chrono::seconds(120);
  const auto played = core::testing::run_tool(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_frames", "-of", "csv=p=0", rig_.url(playlist)},
      options);
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_EQ(std::stoi(played.out), 150);
  // Segments 0, 1 and 2 cover 0-12, 12-24 and 24-30 seconds, so 3 is the first number to refuse.
  const auto gone = rig_.curl("/Videos/" + SubtitleRig::jellyfin_id() + "/original/seg/3.m4s");
  EXPECT_EQ(gone.status, 404) << "the fourth segment would start at the end";
}

}  // namespace
}  // namespace keel::server::jellyfin
