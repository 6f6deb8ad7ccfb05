// GET /v1/plex/items/{id}/subtitles/{index} over real HTTP on 127.0.0.1: an MKV made with
// lavfi, read by the real ffmpeg through a stand-in of this server's part route or straight
// from disk, sidecars fetched from the fake Plex Media Server, and the cache and title lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/plex_rig.hpp"
#include "api/serving_rig.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/plex/subtitles.hpp"
#include "keel/server/api/processor.hpp"
#include "keel/server/plex/model/reading.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::api::plex {
namespace {

namespace fs = std::filesystem;
using server::plex::Metadata;
using testing::answer;
using testing::FakePeer;
using testing::PeerRequest;
using testing::PlexRig;

// Builds one small MKV with ffmpeg, describes it to the server through fake Plex metadata, and
// asks for its subtitles by number. The server's published address points at a fake part route
// that records requests, so the number of reads of a part shows whether a subtitle came from a new
// ffmpeg run, the cache, a sidecar or the local disk. Title keys 4711 to 4717 select the variants,
// and those with parts use the key less 4700 as their first part id. Later tests call the
// processor source, warming and library paths directly, without an HTTP request for the subtitle.
constexpr std::string_view kSrt =
    "1\n00:00:00,200 --> 00:00:01,000\nHello there\n\n2\n00:00:01,200 --> 00:00:01,800\nBye\n";
// The text differs from the embedded cues, so finding it in an answer proves that the sidecar was
// the source.
constexpr std::string_view kSidecar = "1\n00:00:00,500 --> 00:00:01,500\nFrom the side\n";

struct Fixture {
  core::testing::TempDir dir;
  fs::path mkv;
  std::string bytes;

  // The subtitle file has to exist before ffmpeg runs, and the MKV before its path can be made
  // canonical.
  Fixture() {
    const fs::path srt = dir.write_file("in.srt", kSrt);
    mkv = dir.path() / "films" / "Film.mkv";
    fs::create_directories(mkv.parent_path());
    // The same SRT file is given as inputs 1 and 2, so the MKV holds the video and two subtitle
    // tracks with equal cues, the first stored as SRT and the second as ASS. The two seconds of
    // video cover the last cue, which ends at 1.8 s.
    core::testing::make_fixture(
        {"-f",        "lavfi",      "-i",     "testsrc=size=64x48:rate=5:duration=2",
         "-i",        srt.string(), "-i",     srt.string(),
         "-map",      "0:v",        "-map",   "1:s",
         "-map",      "2:s",        "-c:v",   "mpeg4",
         "-c:s:0",    "srt",        "-c:s:1", "ass",
         mkv.string()});
    // Resolves symbolic links, for example in the temporary folder's path, so that the folder
    // allowed by the policy and the path told to Plex agree.
    mkv = fs::canonical(mkv);
    std::ifstream in(mkv, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
};

// The file is made on the first call and shared by the tests of this process. C++ runs the
// initialiser of a local static once even when several threads arrive together, which matters
// because fake peers call this from their handlers too.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Track 0 embedded SRT, 1 a sidecar, 2 embedded ASS, 3 a picture track.
std::string title_json(int key, int part, std::string file = "") {
  const std::string k = std::to_string(key);
  std::string part_json = R"({"id":)" + std::to_string(part) + R"(,"key":"/library/parts/)" +
                          std::to_string(part) + R"(/1/file.mkv","container":"mkv")";
  // Without a path the part has neither "file" nor "size", which leaves the server no local file
  // to read and sends it to the part route.
  if (!file.empty()) {
    // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
    part_json += R"(,"file":")" + file + R"(","size":)" + std::to_string(fixture().bytes.size());
  }
  // Subtitle numbers count the streams of type 3 from zero. The stream with its own "key" is the
  // sidecar and is not inside the MKV, so number 2 is the second subtitle track of the file, not
  // the third.
  part_json +=
      R"(,"Stream":[{"id":1,"streamType":3,"codec":"srt"},
    {"id":2,"streamType":3,"codec":"subrip","key":"/library/streams/)" +
      k + R"("},{"id":3,"streamType":3,"codec":"ass"},{"id":4,"streamType":3,"codec":"pgs"}]})";
  return R"({"MediaContainer":{"Metadata":[{"ratingKey":")" + k +
         R"(","type":"movie","title":"T","Media":[{"Part":[)" + part_json + "]}]}]}}";
}

// Members are destroyed in reverse order, so the rig goes first, while the watch senders, the fake
// part route and the folder it depends on still exist. Keep rig as the last member.
class PlexSubtitles : public ::testing::Test {
 protected:
  PlexSubtitles() {
    ServerStatus status;
    // Gives the fake part route's port as the server's own address. The part URLs built for ffmpeg
    // then lead to own_route_, where they can be counted, and not to the rig's real listener.
    status.address = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                    own_route_.port());
    status_tx_.send(status);
    rig.server_.state->status = status_tx_.subscribe();
    rig.server_.state->fs = std::make_shared<core::OsFileSystem>();
    core::OsFileSystem view;
    // Allows the folder that holds the MKV, which is what lets title 4714 be read straight from
    // disk.
    auto policy = core::PathPolicy::resolve(view, {fixture().mkv.parent_path()}, cache_.path());
    EXPECT_TRUE(policy);
    policy_tx_.send(std::make_shared<const core::PathPolicy>(std::move(*policy)));
    rig.server_.state->policy = policy_tx_.subscribe();
  }

  static std::optional<std::string> pms(const PeerRequest& r) {
    for (int key : {4711, 4712, 4713}) {
      if (r.target == "/library/metadata/" + std::to_string(key) + "?includeMarkers=1") {
        return server::plex::testing::ok_json(title_json(key, key - 4700));
      }
    }
    if (r.target == "/library/metadata/4714?includeMarkers=1") {
      return server::plex::testing::ok_json(title_json(4714, 14, fixture().mkv.string()));
    }
    if (r.target == "/library/metadata/4715?includeMarkers=1") {
      // Two parts: nothing is skipped, the first embedded text track is warmed.
      std::string two = title_json(4715, 15);
      // Replaces the seven characters that close the Part array and all that encloses it with a
      // second part and the same closing. The search skips the brackets that end the Stream array,
      // because they are followed by one more "]" where the pattern needs "}".
      two.replace(two.find("]}]}]}}"), 7,
                  R"(,{"id":16,"key":"/library/parts/16/1/file.mkv"}]}]}]}})");
      return server::plex::testing::ok_json(two);
    }
    if (r.target == "/library/metadata/4716?includeMarkers=1") {
      std::string timed = title_json(4716, 16);
      // The 17 characters replaced are exactly the container field, which is written back with a
      // duration of 9500 ms after it.
      timed.replace(timed.find(R"("container":"mkv")"), 17, R"("container":"mkv","duration":9500)");
      return server::plex::testing::ok_json(timed);
    }
    if (r.target == "/library/metadata/4717?includeMarkers=1") {
      // The title exists but has no Media, so there is no file to offer.
      return server::plex::testing::ok_json(
          R"({"MediaContainer":{"Metadata":[{"ratingKey":"4717","type":"movie","title":"T"}]}})");
    }
    // The sidecar exists for 4711 alone. Title 4712 names one as well, but its request falls
    // through to the 404 below.
    if (r.target == "/library/streams/4711") return answer(200, "OK", kSidecar);
    return answer(404, "Not Found", "");
  }

  // This server's own part route, as ffmpeg reads it over loopback.
  static std::optional<std::string> part_route(const PeerRequest& r) {
    // Any part number gets the same bytes; the number in the recorded target tells which title was
    // read.
    if (r.target.starts_with("/v1/plex/parts/") && r.target.ends_with("/file.mkv")) {
      return answer(200, "OK", fixture().bytes, "Content-Type: video/x-matroska\r\n");
    }
    return answer(404, "Not Found", "");
  }

  // Counts requests for one part. Each ffmpeg run that opens the part over HTTP is expected to add
  // one.
  std::size_t part_reads(int part) const {
    std::size_t n = 0;
    for (const auto& r : own_route_.requests()) {
      if (r.target == "/v1/plex/parts/" + std::to_string(part) + "/file.mkv") ++n;
    }
    return n;
  }

  testing::WireResponse get(const std::string& path) {
    return rig.call("GET", "/v1/plex/items/" + path);
  }

  core::testing::TempDir cache_;
  FakePeer own_route_{part_route};
  core::WatchSender<ServerStatus> status_tx_{ServerStatus{}};
  core::WatchSender<std::shared_ptr<const core::PathPolicy>> policy_tx_{nullptr};
  PlexRig rig{pms, [](const PeerRequest&) { return answer(404, "Not Found", ""); }};
};

TEST_F(PlexSubtitles, OnePassServesEveryEmbeddedTrackInBothFormats) {
  auto first = get("4711/subtitles/0");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "max-age=3600");
  EXPECT_FALSE(first.header("ETag"));
  EXPECT_TRUE(first.body.starts_with("WEBVTT")) << first.body;
  EXPECT_NE(first.body.find("Hello there"), std::string::npos);
  // The baseline for the rest of the test: the first request cost one read, and the count must
  // stay at 1 when track 2 is asked for.
  EXPECT_EQ(part_reads(11), 1u);

  // The pass left the ASS track in both formats: no further read of the file.
  auto ass = rig.hub_->facts().cached_subtitle("4711:Ass", 2);
  ASSERT_TRUE(ass);
  EXPECT_TRUE(ass->starts_with("[Script Info]"));
  auto second = get("4711/subtitles/2.vtt");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("Bye"), std::string::npos);
  EXPECT_EQ(part_reads(11), 1u);
}

TEST_F(PlexSubtitles, ASidecarIsFetchedFromPlexAndConverted) {
  auto got = get("4711/subtitles/1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body.starts_with("WEBVTT"));
  EXPECT_NE(got.body.find("From the side"), std::string::npos);
  const auto sent = PlexRig::seen(rig.pms_);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "GET /library/streams/4711"), sent.end());
  // A sidecar needs nothing from the video file, so the part is not opened.
  EXPECT_EQ(part_reads(11), 0u);
}

TEST_F(PlexSubtitles, RefusalsAndMissingTracks) {
  // Track 3 exists but holds pictures, and 9 is past the end; both get the same answer. One ".vtt"
  // suffix is accepted, a second makes the number malformed. When id and number are both bad, as
  // in "plex-4711/subtitles/x", the id is reported.
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"4711/subtitles/3", 404,
       R"({"error":{"code":"not_found","message":"no text subtitles with that number"}})"},
      {"4711/subtitles/9", 404,
       R"({"error":{"code":"not_found","message":"no text subtitles with that number"}})"},
      {"4711/subtitles/2.vtt.vtt", 400,
       R"({"error":{"code":"bad_request","message":"malformed subtitle number"}})"},
      {"4711/subtitles/-1", 400,
       R"({"error":{"code":"bad_request","message":"malformed subtitle number"}})"},
      {"plex-4711/subtitles/x", 400,
       R"({"error":{"code":"bad_request","message":"malformed Plex id"}})"},
      {std::string(21, '4') + "/subtitles/0", 400,
       R"({"error":{"code":"bad_request","message":"malformed Plex id"}})"},
      {"999/subtitles/0", 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      // Plex answers 404 for the sidecar file itself.
      {"4712/subtitles/1", 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
  };
  for (const auto& c : cases) {
    auto got = get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  // A leading plus sign is accepted, so "+0" names track 0, while "-1" above is refused.
  auto plus = get("4711/subtitles/+0");
  EXPECT_EQ(plus.status, 200) << plus.body;
}

TEST_F(PlexSubtitles, TwoTracksAskedTogetherCostOnePass) {
  // Each thread writes its own response, and both are joined before either is read, so no lock is
  // needed here.
  testing::WireResponse a, b;
  std::thread ta([&] { a = get("4713/subtitles/0"); });
  std::thread tb([&] { b = get("4713/subtitles/2"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_NE(a.body.find("Hello there"), std::string::npos);
  EXPECT_NE(b.body.find("Hello there"), std::string::npos);
  // Holds for either timing: requests that overlap have to share one pass, and a request that
  // comes late has to find its track in the cache.
  EXPECT_EQ(part_reads(13), 1u);
}

TEST_F(PlexSubtitles, APlexOnThisMachineIsReadStraightFromAnAllowedFile) {
  auto got = get("4714/subtitles/0");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("Hello there"), std::string::npos);
  EXPECT_EQ(part_reads(14), 0u);
}

// A processor stream of a Plex title reads the part's own file when it is on this computer,
// else this server's part route; Plex's answer decides the refusals.
TEST_F(PlexSubtitles, ProcessorStreamsReadPlexTitles) {
  const ApiState& state = *rig.server_.state;
  // Calls the function directly, so a refusal can be checked by its status and message without the
  // HTTP layer. The URL's query supplies the height limit checked below.
  auto source = [&](std::string item) {
    return core::testing::run_co(
        enhanced::processor_source(state, item, "/v1/enhanced/x/index.m3u8?maxh=720&abr=2500"));
  };
  auto remote = source("plex-4716~1");
  ASSERT_TRUE(remote) << remote.error().message;
  // The "~1" after the key is accepted in the request and dropped from the resulting item id.
  EXPECT_EQ(remote->item, "plex-4716");
  EXPECT_EQ(remote->input,
            "http://127.0.0.1:" + std::to_string(own_route_.port()) + "/v1/plex/parts/16/file.mkv");
  // Plex gives 9500 ms and the source carries seconds.
  EXPECT_DOUBLE_EQ(remote->duration, 9.5);
  EXPECT_EQ(remote->height, 720u);

  auto local = source("plex-4714");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->input, "file:" + fs::canonical(fixture().mkv).string());
  // The metadata of 4714 has no duration, and a missing one is given as 0.
  EXPECT_DOUBLE_EQ(local->duration, 0);

  const struct {
    std::string item;
    unsigned status;
    std::string message;
  } refused[] = {
      {"plex-9999", 404, "Plex has no such title"},
      {"plex-4717", 404, "Plex has no file for this title"},
      {"plex-12a", 400, "malformed item id"},
  };
  for (const auto& c : refused) {
    auto got = source(c.item);
    ASSERT_FALSE(got) << c.item;
    EXPECT_EQ(got.error().status, c.status) << c.item;
    EXPECT_EQ(got.error().message, c.message) << c.item;
  }
}

TEST_F(PlexSubtitles, AFailedPassFallsBackToConvertingTheOneTrack) {
  // The settings' ffmpeg wins over VORELAN_FFMPEG; this one fails every pass ("-y") and runs
  // the real ffmpeg for single tracks.
  const fs::path wrapper = cache_.write_file(
      "ffmpeg-wrapper",
      "#!/bin/sh\nfor a; do [ \"$a\" = -y ] && exit 1; done\nexec ffmpeg \"$@\"\n");
  // The script needs the execute permission, or it could not be started at all.
  fs::permissions(wrapper, fs::perms::owner_all);
  ::setenv("VORELAN_FFMPEG", "/nonexistent/ffmpeg", 1);
  core::Settings settings;
  settings.tools.ffmpeg_path = wrapper;
  // This sender is local to the test and has to be subscribed to before the request, so that the
  // server finds the wrapper's path in its settings.
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx(
      std::make_shared<const core::Settings>(settings));
  rig.server_.state->settings = settings_tx.subscribe();
  auto got = get("4712/subtitles/2");
  ::unsetenv("VORELAN_FFMPEG");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("Bye"), std::string::npos);
  // The pass stored nothing: only the track asked for is cached.
  EXPECT_TRUE(rig.hub_->facts().cached_subtitle("4712:WebVtt", 2));
  EXPECT_FALSE(rig.hub_->facts().cached_subtitle("4712:WebVtt", 0));
  EXPECT_FALSE(rig.hub_->facts().cached_subtitle("4712:Ass", 2));
  // The failing pass never opened its input; the conversion read the part once.
  EXPECT_EQ(part_reads(12), 1u);
}

TEST_F(PlexSubtitles, WarmingFillsTheCacheInTheBackground) {
  auto title = core::testing::run_co(rig.hub_->metadata(*RemoteKey::parse("4715")));
  // The first check is for a failed call, the second for a title that Plex does not have; both
  // must pass before the double dereference below.
  ASSERT_TRUE(title && *title);
  boost::asio::io_context io;
  // Nothing is converted yet: the work is started on the io_context and proceeds when run() is
  // called, which returns once no work is left.
  warm_subtitles(*rig.server_.state, **title, io.get_executor());
  io.run();
  // Track 0 is SRT and track 2 is ASS, so each check asks for the format the track does not have
  // in the file. Together they show that the one pass wrote converted text as well.
  EXPECT_TRUE(rig.hub_->facts().cached_subtitle("4715:Ass", 0));
  EXPECT_TRUE(rig.hub_->facts().cached_subtitle("4715:WebVtt", 2));
  EXPECT_EQ(part_reads(15), 1u);
  // Warm already: nothing more starts.
  warm_subtitles(*rig.server_.state, **title, io.get_executor());
  // A context whose run() has ended for lack of work stays stopped. Without restart() the second
  // run() would return at once, and the unchanged count would prove nothing.
  io.restart();
  io.run();
  EXPECT_EQ(part_reads(15), 1u);
}

TEST(PlexLibrarySubtitles, ALibrarySidecarIsConvertedAndOtherIdsAreRefused) {
  testing::ServingRig rig;
  rig.server.state->plex = std::make_shared<server::plex::PlexHub>(std::nullopt, "Srv", "pc");
  const fs::path srt = rig.lib() / "Film.en.srt";
  testing::write_all(srt, kSidecar);
  // The record and the entry hold parallel lists: the subtitle at position 0 of one belongs to the
  // file path at position 0 of the other, so the two additions below go together.
  testing::PublishedPart p{core::dto::PartRecord{.id = testing::ServingRig::part_id()},
                           core::library::PartEntry{}};
  p.record.subtitles.push_back({0, "en", "srt", ""});
  p.entry->subtitles.push_back(srt);
  rig.publish({p});
  const ApiState& state = *rig.server.state;
  const std::string item = testing::ServingRig::item_id().text();

  auto text = core::testing::run_co(subtitle_text(state, item, 0, SubtitleFormat::WebVtt));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE((*text)->starts_with("WEBVTT"));
  EXPECT_NE((*text)->find("From the side"), std::string::npos);
  EXPECT_EQ(state.plex->facts().cached_subtitle(item + ":WebVtt", 0), *text);

  // Ids that begin with "i_" are looked up in the library and miss with 404, even the bare prefix.
  // The other two are taken as Plex ids and refused as malformed before any lookup.
  const struct {
    std::string id;
    std::uint64_t index;
    unsigned status;
    std::string message;
  } cases[] = {
      {item, 1, 404, "no text subtitles with that number"},
      {"i_bbbbbbbbbbbbbbbb", 0, 404, "no such title"},
      {"i_", 0, 404, "no such title"},
      {"../4711", 0, 400, "malformed Plex id"},
      {"4711/../x", 0, 400, "malformed Plex id"},
  };
  for (const auto& c : cases) {
    auto got = core::testing::run_co(subtitle_text(state, c.id, c.index, SubtitleFormat::Ass));
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().status, c.status) << c.id;
    EXPECT_EQ(got.error().message, c.message) << c.id;
  }
}

TEST(PlexSubtitleWarm, OnlyTracksNeitherListCoversAreWarmed) {
  // Runs the JSON through the same reader as Plex answers, so the cases depend on parsed records
  // and not on hand-filled ones.
  const auto title = [](std::string_view parts) {
    Metadata m;
    core::json::Reader r(parts);
    EXPECT_TRUE(server::plex::read(r, m)) << r.error().message;
    return m;
  };
  const std::string streams =
      R"([{"id":1,"streamType":3,"codec":"srt"},{"id":2,"streamType":3,"codec":"ass"}])";
  const auto one_part = title(R"({"ratingKey":"1","type":"movie","title":"t","Media":[{"Part":[
    {"id":1,"key":"/k","Stream":)" +
                              streams + "}]}]}");
  // The same two text tracks give nothing to warm in a title with one part, but track 0 once a
  // second part is added below.
  EXPECT_EQ(track_to_warm(one_part), std::nullopt);
  const auto two_parts = title(R"({"ratingKey":"1","type":"movie","title":"t","Media":[{"Part":[
    {"id":1,"key":"/k","Stream":)" +
                               streams + R"(},{"id":2,"key":"/l"}]}]})");
  EXPECT_EQ(track_to_warm(two_parts), 0u);
  // Maps a sidecar's codec name to the input format name that ffmpeg knows; a codec without a
  // mapping, such as mov_text, gives no value.
  EXPECT_EQ(sidecar_input_format("subrip"), "srt");
  EXPECT_EQ(sidecar_input_format("ssa"), "ass");
  EXPECT_EQ(sidecar_input_format("vtt"), "webvtt");
  EXPECT_EQ(sidecar_input_format("mov_text"), std::nullopt);
}

}  // namespace
}  // namespace keel::server::api::plex
