/*
 * Builds a one-title library in a temporary folder and hands it to a TestServer, so that tests can
 * fetch its subtitles over HTTP. The cue tables are the common source: srt_of turns them into
 * files, ffmpeg muxes two of them into the clip, and tests can compare answers with the same
 * vectors. The constructor fills the server's state first and ends with make_title, which writes
 * the files, encodes the clip and only then puts a snapshot into the shared library object.
 * serve_processor is a further step, called after construction by tests that need that road.
 */
#pragma once

// A folder title with subtitles on a real loopback server (the Jellyfin routes included): a
// 65-second clip made by ffmpeg with two SRT tracks and an ASS track inside, and an SRT file
// beside it. The subtitle streams inside the file are listed with the real ffprobe.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/serving_rig.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "keel/server/jellyfin/subtitles.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/platform/cpu_stream.hpp"
#include "keel/server/plex/hub.hpp"
#include "support/test_server.hpp"

namespace keel::server::testing {

namespace srig_fs = std::filesystem;

/// Cues as (start, end, text): the sidecar's, then the two SRT tracks' inside the file.
struct SourceCue {
  // Seconds from the start of the clip; srt_time writes them with millisecond precision.
  double start;
  double end;
  std::string text;
};

// The second cue runs over the 30-second mark, from 29.5 to 31. The text is plain ASCII, so no
// encoding question enters these tests.
inline const std::vector<SourceCue>& sidecar_cues() {
  static const std::vector<SourceCue> cues{{1.0, 2.5, "Bonjour"},
                                           {29.5, 31.0, "A travers"},
                                           {45.25, 47.0, "Milieu"},
                                           {61.0, 63.0, "Fin"}};
  // The static is built on the first call and lives until the program ends, so callers may keep
  // the reference.
  return cues;
}
// "At thirty" begins exactly on 30 s, "Almost" runs over the 60-second mark, and "End" stops one
// second before the 65-second clip does.
inline const std::vector<SourceCue>& english_cues() {
  static const std::vector<SourceCue> cues{
      {2.0, 3.0, "Hello"}, {30.0, 32.0, "At thirty"}, {59.5, 60.5, "Almost"}, {62.0, 64.0, "End"}};
  return cues;
}
// The last cue ends at 41.5 s, so the rest of the clip has no German text at all.
inline const std::vector<SourceCue>& german_cues() {
  static const std::vector<SourceCue> cues{{5.0, 6.0, "Hallo"}, {40.0, 41.5, "Vierzig"}};
  return cues;
}

inline std::string srt_time(double s) {
  // The cast cuts off the fraction, so half a millisecond is added first to round to the nearest
  // one. 45.25 becomes 45250 and prints as "00:00:45,250"; 61.0 becomes 61000 and prints as
  // "00:01:01,000". Times must not be negative.
  const auto ms = static_cast<long long>(s * 1000 + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

// Cues are numbered from 1, and the blank line after each one ends it, so a cue's text must not
// hold a blank line itself. The first sidecar cue gives "1", "00:00:01,000 --> 00:00:02,500" and
// "Bonjour" on three lines. No cues give an empty string.
inline std::string srt_of(const std::vector<SourceCue>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += std::to_string(i + 1) + "\n" + srt_time(cues[i].start) + " --> " +
           srt_time(cues[i].end) + "\n" + cues[i].text + "\n\n";
  }
  return out;
}

// One styled cue from 4 s to 5 s. The values of the Style and Dialogue lines are matched by
// position to the names in the Format line above them, so a field added to one must be added to
// the other.
inline constexpr std::string_view kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,Styled\n";

class SubtitleRig {
 public:
  // Goes into the library record as the title's length. The ffmpeg arguments in make_title spell
  // 65 out again for picture and sound, so change them together.
  static constexpr double kSeconds = 65;

  /// With `late_video`, the clip also has AAC sound, which puts its pictures (and the tracks
  /// inside it) 21 ms after its start, as in any MKV that ffmpeg makes with AAC sound.
  explicit SubtitleRig(TestServer::RouterFactory make_router = jellyfin::server_router,
                       bool late_video = false)
      : late_video_(late_video), server(std::move(make_router)) {
    // The folders have to exist before the policy is resolved on them and before make_title writes
    // into lib().
    srig_fs::create_directories(lib());
    srig_fs::create_directories(cache());
    auto policy = core::PathPolicy::resolve(os, {lib()}, cache());
    EXPECT_TRUE(policy);
    policy_tx.emplace(std::make_shared<const core::PathPolicy>(std::move(*policy)));
    auto& s = *server.state;
    s.fs = std::make_shared<core::OsFileSystem>();
    s.plans = std::make_shared<core::mp4::PlanCache>();
    s.opened_media = std::make_shared<api::media::OpenCache>();
    s.policy.emplace(policy_tx->subscribe());
    // The server shares this object with the rig, so the snapshot that make_title stores in it
    // later is seen by the server without another assignment.
    s.library = library;
    s.plex = std::make_shared<plex::PlexHub>(std::nullopt, "Srv", "pc");
    s.file_tracks = std::make_shared<jellyfin::FolderFileTracks>();
    make_title();
  }

  // canonical() resolves symbolic links in the temporary path, and it fails on a path that does
  // not exist. It is therefore applied to the temporary folder, which is there already, and "lib"
  // is appended afterwards.
  srig_fs::path lib() const { return srig_fs::canonical(dir.path()) / "lib"; }
  srig_fs::path cache() const { return srig_fs::canonical(dir.path()) / "cache"; }
  srig_fs::path film() const { return lib() / "Film.mkv"; }

  static std::string item() { return "i_bcdefghijklmnopq"; }
  static std::string jellyfin_id() { return jellyfin::folders::item_id(item()); }

  // The path must begin with "/", since it follows the port directly.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }
  Fetched curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return curl_fetch(dir.path(), url(path), extra);
  }

  /// Lets the processor road ("cpu=1") make streams: runs below the cache folder, reading the
  /// title through this server's media route.
  void serve_processor() {
    // Takes the policy that the constructor published, so the roots and the policy agree on the
    // same folders.
    roots_tx.emplace(std::make_shared<const ResolvedRoots>(
        ResolvedRoots{{lib()}, cache(), policy_tx->subscribe().get()}));
    ServerStatus status;
    // The port is the one the test server really listens on, which is how the title can be read
    // back through its own media route.
    status.address =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port);
    status_tx.emplace(status);
    auto& s = *server.state;
    s.roots.emplace(roots_tx->subscribe());
    s.status.emplace(status_tx->subscribe());
    s.cpu_streams = platform::cpu_stream::CpuStreams::make(s.clock, server.io.get_executor(),
                                                           pool.get_executor());
  }

  // Members are destroyed in reverse order: the server goes first, while the pool, the senders and
  // the library still exist, and the folder goes last. Keep dir at the top and server at the
  // bottom.
  core::testing::TempDir dir{"keel-subtitles-"};
  bool late_video_ = false;
  core::OsFileSystem os;
  std::shared_ptr<FixedLibrary> library = std::make_shared<FixedLibrary>();
  std::optional<core::WatchSender<std::shared_ptr<const core::PathPolicy>>> policy_tx;
  std::optional<core::WatchSender<RootsPtr>> roots_tx;
  std::optional<core::WatchSender<ServerStatus>> status_tx;
  boost::asio::thread_pool pool{2};
  TestServer server;

 private:
  // The ASSERT macros need a function that returns void, so these steps cannot stand in the
  // constructor. A failed ASSERT leaves only this method: the constructor still finishes, and the
  // library gets no new snapshot.
  void make_title() {
    const auto d = dir.path();
    // The three source files go beside lib(), not into it, so the library folder holds just the
    // film and its sidecar.
    write_all(d / "en.srt", srt_of(english_cues()));
    write_all(d / "de.srt", srt_of(german_cues()));
    write_all(d / "styled.ass", kAss);
    const srig_fs::path sidecar = lib() / "Film.fr.srt";
    write_all(sidecar, srt_of(sidecar_cues()));
    // Explicit -map options replace ffmpeg's own choice of streams and fix the order in the file:
    // picture 0, English 1, German 2, ASS 3. The numbers in "-c:s:N" and "-metadata:s:s:N" count
    // subtitle streams only, so English is 0 there.
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=64x36:rate=5:duration=65",
                                  "-i",
                                  (d / "en.srt").string(),
                                  "-i",
                                  (d / "de.srt").string(),
                                  "-i",
                                  (d / "styled.ass").string(),
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "1",
                                  "-map",
                                  "2",
                                  "-map",
                                  "3",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:s:0",
                                  "srt",
                                  "-c:s:1",
                                  "srt",
                                  "-c:s:2",
                                  "ass",
                                  "-metadata:s:s:0",
                                  "language=eng",
                                  "-metadata:s:s:0",
                                  "title=English \"SDH\"",
                                  "-metadata:s:s:1",
                                  "language=ger",
                                  "-metadata:s:s:1",
                                  "title=Deutsch",
                                  "-metadata:s:s:2",
                                  "title=Styled",
                                  film().string()};
    // The first ten arguments are four for the picture and two for each of the three subtitle
    // files, so offset 10 is just before the first -map. Another input above would shift both this
    // offset and the 4 in "4:a".
    if (late_video_) {
      // Input 4, after the three subtitle files.
      args.insert(args.begin() + 10, {"-f", "lavfi", "-i", "sine=r=48000:d=65"});
      // Output options must stand before the output path, which is the last argument. Mapped last,
      // the sound becomes stream 4 and leaves the subtitle streams' indexes alone.
      args.insert(args.end() - 1, {"-map", "4:a", "-c:a", "aac"});
    }
    const auto made = core::testing::run_ffmpeg(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;

    core::dto::ItemRecord record{.id = *core::dto::ItemId::parse(item())};
    record.title = "Film";
    record.duration_sec = kSeconds;
    core::dto::VideoRecord video;
    video.codec = "h264";
    video.width = 64;
    video.height = 36;
    video.fps = 24;
    record.video = video;
    core::dto::PartRecord part{.id = ServingRig::part_id()};
    part.playable.mode = core::dto::ServingMode::Direct;
    // Describes the sidecar alone. Its path goes into entry.subtitles below, so the two lists must
    // keep the same order.
    part.subtitles.push_back({0, "fr", "srt", ""});
    record.parts.push_back(part);
    core::library::PartEntry entry;
    // Read after ffmpeg has finished, so that size and modification time are those of the complete
    // file.
    const auto meta = os.metadata(film());
    ASSERT_TRUE(meta);
    entry.media = core::library::MediaSource{core::library::MediaSource::Kind::File,
                                             film().string(),
                                             "\"f1\"",
                                             "video/x-matroska",
                                             meta->size,
                                             meta->mtime_ms,
                                             nullptr};
    entry.subtitles.push_back(sidecar.string());

    // A first snapshot made from the record alone provides a part index with a slot for the part.
    // The slot is then copied, given the entry with the real paths and put back, and the final
    // snapshot reuses the items and counts.
    core::library::LibrarySnapshot plain(1, 0, {record});
    core::library::PartIndex::Editor index{plain.part_index()};
    auto slot = *index.find(part.id);
    slot.entry = std::make_shared<const core::library::PartEntry>(entry);
    index.put(part.id, slot);
    core::library::ThumbIndex::Editor thumbs{core::library::ThumbIndex{}};
    library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        1, 0, plain.items(), plain.item_index(), std::move(index).done(), std::move(thumbs).done(),
        plain.counts());
  }
};

}  // namespace keel::server::testing
