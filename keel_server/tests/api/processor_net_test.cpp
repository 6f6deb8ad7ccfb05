// The processor road of the enhanced-stream routes over real HTTP on 127.0.0.1: ffprobe and
// ffmpeg read a whole CPU stream of a 1080p clip through index.m3u8, a seek starts a new run
// at the right time, a title without sound streams, a third title is refused while two run
// but a client moving between rungs of its title is not, and the refusals of bad requests.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/processor.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/paths_keeper.hpp"
#include "support/test_server.hpp"

namespace keel::server::api::enhanced {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::testing::run_ffmpeg;
using core::testing::run_tool;
using platform::cpu_stream::CpuStreams;

// Stands in for the server's library. The routes read whatever publish() last stored in `snap`,
// because the server state and the fixture share this one object. `snap` is a plain pointer with
// no lock, so tests publish before they send requests, not while one is being answered. Changes
// sent through apply() are refused.
class FixedLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snap;
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return snap; }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

struct Title {
  std::string item;
  fs::path file;
  double seconds;
};

// Gives a number the text form that FRAME-RATE has in the playlist, so the two can be compared as
// strings: 10 becomes "10.000" and 24000/1001 becomes "23.976".
std::string three(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// One HTTP answer. `status` is 0 when curl got no response at all, so a dead server can't be
// mistaken for a refusal.
struct Fetched {
  int status = 0;
  std::string body;
};

// publish() dereferences the parsed id without checking it, so each of these has to stay a
// well-formed item id.
constexpr const char* kBig = "i_aaaaaaaaaaaaaaaa";
constexpr const char* kLong = "i_bbbbbbbbbbbbbbbb";
constexpr const char* kSilent = "i_cccccccccccccccc";
constexpr const char* kEmpty = "i_dddddddddddddddd";
constexpr const char* kLate = "i_eeeeeeeeeeeeeeee";
constexpr const char* kFilm = "i_ffffffffffffffff";
constexpr const char* kPq = "i_gggggggggggggggg";

// Each test gets its own server, library and stream table, while the clips live in one directory
// for the whole suite. SetUp() wires the server state, need() encodes a clip and publishes it, and
// curl(), ffprobe and ffmpeg then act as players. TearDown() ends the runs and checks that their
// processes are gone.
class ProcessorRoad : public ::testing::Test {
 protected:
  // Static so that an encoded clip outlives the test that made it; need() finds the file and skips
  // the encoding in later tests.
  static inline std::unique_ptr<core::testing::TempDir> dir;

  // Encodes a synthetic clip and returns whether ffmpeg succeeded. The duration is appended to
  // `video` with a colon, so `video` must already carry at least one option:
  // "testsrc=size=320x180:rate=10" becomes "testsrc=size=320x180:rate=10:duration=22.000000".
  static bool clip(const fs::path& out, const std::string& video, bool sound, double seconds,
                   bool pq = false) {
    std::vector<std::string> a{"-f", "lavfi", "-i", video + ":duration=" + std::to_string(seconds)};
    if (sound) {
      a.insert(a.end(), {"-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds)});
    }
    a.insert(a.end(),
             {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p"});
    // Tags the stream as PQ with BT.2020 colours, which ffprobe can read back; the pixel format
    // stays 8-bit yuv420p. The library's own HDR mark is set separately in publish().
    if (pq) {
      a.insert(a.end(), {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
                         "bt2020nc"});
    }
    a.push_back(out.string());
    const auto r = run_ffmpeg(a);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  }

  // Both directories must exist before the first SetUp(), because fs::canonical throws on a
  // missing path.
  static void SetUpTestSuite() {
    dir = std::make_unique<core::testing::TempDir>("keel-proc-");
    fs::create_directories(dir->path() / "lib");
    fs::create_directories(dir->path() / "cache");
  }
  static void TearDownTestSuite() { dir.reset(); }

  // An MKV as ffmpeg makes it with AAC sound: the encoder's priming puts the sound at 0 and
  // the video 21 ms after it.
  static bool late_clip(const fs::path& out) {
    // 3 s at 24 pictures a second gives the 72 pictures that PictureNIsTheSourcesPictureN counts.
    // The 21 ms come from AAC's 1024 priming samples at 48000 Hz: 1024 / 48000 = 0.0213 s.
    const auto r =
        run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:duration=3", "-f", "lavfi",
                    "-i", "sine=r=48000:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "24",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  }

  // Each clip is made the first time a test asks for it.
  void need(std::string_view item) {
    const Title t = title(item);
    // The file itself is the record that a clip was made. SetUp() has already published the clips
    // that existed when the test began, so nothing more is needed here.
    if (fs::exists(t.file)) return;
    // The last arm catches every id not named above it, so a new title needs its own arm or it
    // gets the 3 s silent clip. kEmpty has no path to write to and must not be passed in.
    const bool made = item == kBig    ? clip(t.file, "testsrc2=size=1920x1080:rate=24", true, 6)
                      : item == kLong ? clip(t.file, "testsrc=size=320x180:rate=10", true, 22)
                      : item == kLate ? late_clip(t.file)
                      : item == kFilm ? clip(t.file, "testsrc=size=160x90:rate=10", true, 72)
                      : item == kPq   ? clip(t.file, "testsrc=size=320x180:rate=10", true, 3, true)
                                      : clip(t.file, "testsrc=size=320x180:rate=10", false, 3);
    ASSERT_TRUE(made);
    // The snapshot from SetUp() was built before this file existed and has no media entry for it,
    // so the library is published again.
    republish();
  }

  // The seconds here must agree with the lengths need() encodes: publish() puts them in the
  // library record, and the tests count segments from them. At 4 s a segment, 22 s gives segments
  // 0 to 5. The path is canonical, like the root that SetUp() hands to the path policy.
  Title title(std::string_view item) {
    const fs::path lib = fs::canonical(dir->path() / "lib");
    if (item == kBig) return {kBig, lib / "big.mp4", 6};
    if (item == kLong) return {kLong, lib / "long.mp4", 22};
    if (item == kSilent) return {kSilent, lib / "silent.mp4", 3};
    if (item == kLate) return {kLate, lib / "late.mkv", 3};
    if (item == kFilm) return {kFilm, lib / "film.mp4", 72};
    if (item == kPq) return {kPq, lib / "pq.mp4", 3};
    return {kEmpty, {}, 0};
  }

  // Titles whose clip is missing are published without a media entry.
  void republish() {
    // The order matters. publish() hands out part ids by position, and SourceOfARequest expects
    // kBig to own the first one.
    publish({title(kBig), title(kLong), title(kSilent), title(kEmpty), title(kLate), title(kFilm),
             title(kPq)});
  }

  void SetUp() override {
    const fs::path lib = fs::canonical(dir->path() / "lib");
    const fs::path cache = fs::canonical(dir->path() / "cache");
    auto policy = core::PathPolicy::resolve(os, {lib}, cache);
    ASSERT_TRUE(policy);
    auto shared = std::make_shared<const core::PathPolicy>(std::move(*policy));
    // The policy channel and the resolved roots share one policy object, so the two can't disagree
    // about which paths are allowed.
    policy_tx.emplace(shared);
    roots_tx.emplace(std::make_shared<const ResolvedRoots>(ResolvedRoots{{lib}, cache, shared}));
    ServerStatus status;
    // The port is the one the test server really got. Processor sources are addressed through it,
    // so FFmpeg reads a title over HTTP from this same server, as SourceOfARequest shows.
    status.address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port);
    status_tx.emplace(status);
    server.state->fs = std::make_shared<core::OsFileSystem>();
    server.state->plans = std::make_shared<core::mp4::PlanCache>();
    server.state->policy.emplace(policy_tx->subscribe());
    server.state->roots.emplace(roots_tx->subscribe());
    server.state->status.emplace(status_tx->subscribe());
    server.state->library = library;
    server.state->cpu_streams =
        CpuStreams::make(server.state->clock, server.io.get_executor(), pool.get_executor());
    // Publishes the clips that earlier tests of the suite left on disk.
    republish();
  }

  void TearDown() override {
    // The table is missing if an assertion ended SetUp() early; there is then nothing to stop.
    if (server.state->cpu_streams) {
      // The pids are taken before stop_all(), since the runs can't be asked for them once they
      // have ended.
      const auto held = pids();
      asio::co_spawn(server.io, server.state->cpu_streams->stop_all(), asio::use_future).get();
      // Signal 0 delivers nothing and only asks whether the process exists. A child that has
      // exited but was not waited for still exists, so ESRCH shows that each one was ended and
      // reaped.
      for (pid_t p : held) EXPECT_TRUE(::kill(p, 0) == -1 && errno == ESRCH) << p;
      server.state->cpu_streams.reset();
    }
  }

  // Lists the process of each run in table order. The table is read by a coroutine on the server's
  // io context while it holds the table lock. get() blocks the caller until that is done, so this
  // must be called from the test's thread and not from the one running the io context.
  std::vector<pid_t> pids() {
    // The lambda captures nothing and takes the table as a parameter, so the coroutine frame owns
    // its own reference and doesn't depend on the lambda object.
    auto task = [](std::shared_ptr<CpuStreams> st) -> asio::awaitable<std::vector<pid_t>> {
      auto held = co_await st->lock_table();
      std::vector<pid_t> out;
      for (const auto& r : st->runs(held)) out.push_back(r.pid());
      co_return out;
    };
    return asio::co_spawn(server.io, task(server.state->cpu_streams), asio::use_future).get();
  }

  // Builds a snapshot in two steps. The item records come first and yield a plain snapshot with
  // its indexes; the part index is then edited to attach a media entry to each clip found on disk,
  // and a second snapshot is made with that index in place of the plain one.
  void publish(const std::vector<Title>& titles) {
    std::vector<core::dto::ItemRecord> items;
    int n = 0;
    for (const auto& t : titles) {
      core::dto::ItemRecord item{.id = *core::dto::ItemId::parse(t.item)};
      item.duration_sec = t.seconds;
      core::dto::VideoRecord video;
      video.codec = "h264";
      video.width = t.item == kBig ? 1920 : 320;
      video.height = t.item == kBig ? 1080 : 180;
      video.fps = t.item == kBig || t.item == kLate ? 24 : 10;
      if (t.item == kPq) video.hdr = core::dto::HdrFormat::Hdr10;
      item.video = video;
      // Leaving the audio list empty is what makes kSilent a title without sound as far as the
      // library knows.
      if (t.item != kSilent) item.audio.push_back({.codec = "aac", .channels = 1});
      // A part needs a path, not an existing file. The letter advances only for titles with a
      // path: kBig gets 'a', kLong 'b', kSilent 'c', kEmpty none and kLate 'd'.
      if (!t.file.empty()) {
        std::string pid = "p_aaaaaaaaaaaaaaa";
        pid += static_cast<char>('a' + n++);
        core::dto::PartRecord r{.id = *core::dto::PartId::parse(pid)};
        r.playable.mode = core::dto::ServingMode::Direct;
        item.parts.push_back(std::move(r));
      }
      items.push_back(std::move(item));
    }
    core::library::LibrarySnapshot plain(1, 0, items);
    core::library::PartIndex::Editor index{plain.part_index()};
    for (std::size_t i = 0; i < titles.size(); ++i) {
      // The empty path is tested first because such a title has no parts, and parts[0] below would
      // read past the end of its list.
      if (titles[i].file.empty() || !fs::exists(titles[i].file)) continue;
      const auto& id = items[i].parts[0].id;
      auto meta = os.metadata(titles[i].file);
      ASSERT_TRUE(meta);
      core::library::MediaSource m;
      m.path = titles[i].file;
      m.etag = "\"e" + std::to_string(i) + "\"";
      m.mime = titles[i].file.extension() == ".mkv" ? "video/x-matroska" : "video/mp4";
      m.size = meta->size;
      m.mtime_ms = meta->mtime_ms;
      // The slot is copied, given its entry and put back, so the other fields the plain snapshot
      // worked out for this part are kept.
      auto slot = *index.find(id);
      slot.entry = std::make_shared<const core::library::PartEntry>(
          core::library::PartEntry{std::move(m), {}});
      index.put(id, slot);
    }
    // Only the part index differs from `plain`; the items, their index and the counts are reused.
    // The new snapshot replaces the old one as a whole, so a holder of the old pointer keeps a
    // consistent view.
    library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        1, 0, plain.items(), plain.item_index(), std::move(index).done(),
        core::library::ThumbIndex{}, plain.counts());
  }

  // The query is pasted in as it stands, with no escaping. Refusals relies on this to send both a
  // raw and a percent-encoded quote.
  std::string url(std::string_view item, std::string_view file, std::string_view query) {
    return "http://127.0.0.1:" + std::to_string(server.port) + "/v1/enhanced/" + std::string(item) +
           "/" + std::string(file) + "?" + std::string(query);
  }

  // Fetches a URL with the curl program. The body goes to a file of its own so that standard
  // output holds nothing but the status code. `extra` holds further curl options, such as "-I" for
  // a HEAD request.
  Fetched curl(const std::string& u, std::vector<std::string> extra = {}) {
    const fs::path body = dir->path() / ("body-" + std::to_string(counter++));
    std::vector<std::string> argv{"curl", "-s", "-o", body.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(u);
    const auto r = run_tool(argv);
    Fetched f;
    // curl prints 000 when no response came, which becomes 0 here.
    f.status = std::atoi(r.out.c_str());
    std::ifstream in(body, std::ios::binary);
    f.body.assign(std::istreambuf_iterator<char>(in), {});
    return f;
  }

  // Returns the time in seconds of the first video packet. A media segment can't be read alone, so
  // `bytes` must be the init section followed by the segment. The read interval "%+#1" stops
  // ffprobe after one packet.
  double first_pts(const std::string& bytes) {
    const fs::path p = dir->path() / ("joined-" + std::to_string(counter++) + ".mp4");
    std::ofstream(p, std::ios::binary) << bytes;
    const auto r =
        run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+#1", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::atof(r.out.c_str());
  }

  // Static like `dir`: a counter that began again with each test would reuse the names of files
  // already in the shared directory.
  static inline int counter = 0;
  core::OsFileSystem os;
  // Declared before `server`, so it is destroyed after it; the stream table in the server state is
  // given this pool's executor.
  asio::thread_pool pool{2};
  testing::TestServer server;
  std::shared_ptr<FixedLibrary> library = std::make_shared<FixedLibrary>();
  // These stay empty until SetUp(), because their first values depend on the canonical directories
  // and the server's port.
  std::optional<core::WatchSender<std::shared_ptr<const core::PathPolicy>>> policy_tx;
  std::optional<core::WatchSender<RootsPtr>> roots_tx;
  std::optional<core::WatchSender<ServerStatus>> status_tx;
};

TEST_F(ProcessorRoad, FfprobeAndFfmpegReadTheWholeStream) {
  need(kBig);
  const std::string q = "cpu=1&maxh=360&abr=800";
  const auto list = curl(url(kBig, "index.m3u8", q));
  ASSERT_EQ(list.status, 200) << list.body;
  // The init section and the segments are named with the playlist's own query. A player follows
  // these names as given, and this keeps its later requests on the same rung.
  EXPECT_NE(list.body.find("#EXT-X-MAP:URI=\"init.mp4?" + q + "\"\n"), std::string::npos);
  // 6 s in segments of 4 s leaves 2 s for segment 1, which must also be the last entry.
  EXPECT_NE(list.body.find("#EXTINF:2.000,\nseg/1.m4s?" + q + "\n#EXT-X-ENDLIST\n"),
            std::string::npos)
      << list.body;

  const auto probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                "csv=p=0", url(kBig, "index.m3u8", q)});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // A 1920x1080 picture limited to 360 lines keeps its 16:9 shape, which gives 640x360.
  EXPECT_NE(probe.out.find("h264,640,360"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;

  const auto decode =
      run_tool({"ffmpeg", "-v", "error", "-i", url(kBig, "index.m3u8", q), "-f", "null", "-"});
  ASSERT_EQ(decode.exit_code, 0) << decode.err;
  // ffmpeg can report damaged data and still exit with 0, so its error output must be empty as
  // well.
  EXPECT_EQ(decode.err, "");
  // One run made the whole stream.
  EXPECT_EQ(pids().size(), 1u);

  const auto head = curl(url(kBig, "seg/0.m4s", q), {"-I"});
  EXPECT_EQ(head.status, 200);
}

// The master of a processor stream names a rung the road takes, and says what FFmpeg makes:
// ffprobe finds the picture size, codecs, frame rate and range its variant gives. A PQ source
// is tone-mapped to SDR and tagged BT.709, whether or not the link says "src=pq".
TEST_F(ProcessorRoad, TheMasterSaysWhatFfprobeFinds) {
  need(kLong);
  need(kPq);
  need(kSilent);
  struct Case {
    const char* item;
    std::string query;
  };
  // The cases cover a link that leaves the rung to the server, one that names it by height and bit
  // rate, and one that gives a ladder.
  for (const auto& [item, query] :
       {Case{kLong, "cpu=1"}, Case{kLong, "cpu=1&maxh=144&abr=200"}, Case{kPq, "cpu=1"},
        Case{kPq, "cpu=1&ladder=300x180"}, Case{kSilent, "cpu=1"}}) {
    SCOPED_TRACE(std::string(item) + "?" + query);
    // Each case's runs give way to the next title's (two runs at most).
    asio::co_spawn(server.io, server.state->cpu_streams->stop_all(), asio::use_future).get();
    const auto master = curl(url(item, "master.m3u8", query));
    ASSERT_EQ(master.status, 200) << master.body;
    const auto at = master.body.find("#EXT-X-STREAM-INF:");
    ASSERT_NE(at, std::string::npos) << master.body;
    const auto eol = master.body.find('\n', at);
    // 18 is the length of "#EXT-X-STREAM-INF:". The attributes run from there to the end of the
    // line, and the next line is the variant's address.
    const std::string inf = master.body.substr(at + 18, eol - at - 18);
    const std::string variant =
        master.body.substr(eol + 1, master.body.find('\n', eol + 1) - eol - 1);
    // Attributes, with the commas inside quoted values kept.
    std::map<std::string, std::string> attr;
    // Each turn reads one name and value. In "RESOLUTION=640x360,FRAME-RATE=24.000" the '=' is at
    // 10 and the comma at 18, so the value is the 7 characters from 11 and the next name starts at
    // 19. A quoted value ends after its closing quote and keeps both quotes. The last value has no
    // comma after it, and min() turns the failed search into the end of the string.
    for (std::size_t i = 0; i < inf.size();) {
      const auto eq = inf.find('=', i);
      std::size_t end = eq + 1;
      if (inf[end] == '"') {
        end = inf.find('"', end + 1) + 1;
      } else {
        end = std::min(inf.find(',', end), inf.size());
      }
      attr[inf.substr(i, eq - i)] = inf.substr(eq + 1, end - eq - 1);
      i = end + 1;
    }
    // ffprobe opens the address the master itself gave, so the attributes are held against the
    // stream a player would really get.
    const auto probe = run_tool(
        {"ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,profile,width,height,r_frame_rate,"
         "color_transfer,color_primaries",
         "-of", "json",
         url(item, variant.substr(0, variant.find('?')), variant.substr(variant.find('?') + 1))});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto doc = core::json::Value::parse(probe.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << probe.out;
    std::string size, rate, transfer, primaries, video, sound;
    for (const auto& st : doc["streams"]) {
      if (st.value("codec_type", "") == "video") {
        size = std::to_string(st.value("width", 0)) + "x" + std::to_string(st.value("height", 0));
        video = st.value("codec_name", "") + "/" + st.value("profile", "");
        const std::string r = st.value("r_frame_rate", "0/1");
        // ffprobe gives the rate as a fraction: "10/1" becomes 10 and then "10.000".
        rate = three(std::stod(r.substr(0, r.find('/'))) / std::stod(r.substr(r.find('/') + 1)));
        transfer = st.value("color_transfer", "");
        primaries = st.value("color_primaries", "");
      } else if (st.value("codec_type", "") == "audio") {
        sound = st.value("codec_name", "") + "/" + st.value("profile", "");
      }
    }
    EXPECT_EQ(attr["RESOLUTION"], size) << master.body;
    EXPECT_EQ(attr["FRAME-RATE"], rate) << master.body;
    // avc1.64...: H.264 High; mp4a.40.2: AAC LC.
    EXPECT_EQ(attr["CODECS"].substr(0, 10), "\"avc1.6400") << master.body;
    EXPECT_EQ(video, "h264/High");
    if (std::string_view(item) == kSilent) {
      // No sound track: the codecs name the picture alone.
      EXPECT_EQ(attr["CODECS"].find(','), std::string::npos) << master.body;
      EXPECT_EQ(sound, "");
    } else {
      EXPECT_NE(attr["CODECS"].find(",mp4a.40.2\""), std::string::npos) << master.body;
      EXPECT_EQ(sound, "aac/LC");
    }
    EXPECT_EQ(attr["VIDEO-RANGE"], "SDR");
    // A stream without a colour tag gives an empty string here, which also passes; the exact
    // BT.709 tags are demanded for the PQ source alone.
    EXPECT_NE(transfer, "smpte2084");
    if (std::string_view(item) == kPq) {
      EXPECT_EQ(transfer, "bt709");
      EXPECT_EQ(primaries, "bt709");
    }
  }
}

// A source whose video starts after 0: every picture of the stream is the source's picture of
// the same number, and none is lost.
TEST_F(ProcessorRoad, PictureNIsTheSourcesPictureN) {
  need(kLate);
  const fs::path source = title(kLate).file;
  const auto starts = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=start_time", "-of", "csv=p=0", source.string()});
  // Guards the test's premise: if the source's video began at 0, the comparison below would prove
  // nothing about late pictures.
  ASSERT_NEAR(std::atof(starts.out.c_str()), 0.021, 0.0005) << starts.out;
  const std::string stream = url(kLate, "index.m3u8", "cpu=1&maxh=180&abr=2500");
  const auto count = [&](const std::string& input) {
    const auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", input});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::atoi(r.out.c_str());
  };
  // A picture dropped or doubled at the start would change the count, since -count_frames decodes
  // the whole input.
  EXPECT_EQ(count(stream), count(source.string()));
  const fs::path stats = dir->path() / "psnr.txt";
  // setpts=N/24/TB replaces the times on both sides with the picture number, so psnr pairs picture
  // N with picture N whatever their timestamps were. The rung is 180 lines high, the source's own
  // height, because psnr needs pictures of equal size.
  const auto compared = run_ffmpeg(
      {"-i", stream, "-i", source.string(), "-lavfi",
       "[0:v]setpts=N/24/TB[a];[1:v]setpts=N/24/TB[b];[a][b]psnr=stats_file=" + stats.string(),
       "-f", "null", "-"});
  ASSERT_EQ(compared.exit_code, 0) << compared.err;
  std::ifstream in(stats);
  int pictures = 0;
  for (std::string line; std::getline(in, line); ++pictures) {
    const auto at = line.find("psnr_avg:");
    ASSERT_NE(at, std::string::npos) << line;
    // From "psnr_avg:47.12 psnr_y:..." this takes "47.12": 9 is the length of "psnr_avg:", and the
    // value ends at the next space. psnr writes "inf" for two identical pictures.
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    if (value != "inf") EXPECT_GT(std::atof(value.c_str()), 40.0) << "picture " << line;
  }
  // Without this count an empty or missing stats file would pass, because the loop would check
  // nothing.
  EXPECT_EQ(pictures, 72);
}

// The same source: its sound keeps its distance to the pictures in the stream.
TEST_F(ProcessorRoad, SoundKeepsItsDistanceToLatePictures) {
  need(kLate);
  const fs::path source = title(kLate).file;
  const auto first = [&](const std::string& input, const char* stream) {
    const auto r =
        run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                  "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+#1", input});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::atof(r.out.c_str());
  };
  // Distances are compared and not the times themselves: the stream's times are shifted by a fixed
  // offset, which cancels out in the subtraction.
  const double source_distance = first(source.string(), "v:0") - first(source.string(), "a:0");
  ASSERT_NEAR(source_distance, 0.021, 0.0005);
  const std::string stream = url(kLate, "index.m3u8", "cpu=1&maxh=180&abr=2500");
  EXPECT_NEAR(first(stream, "v:0") - first(stream, "a:0"), source_distance, 0.0015);
}

TEST_F(ProcessorRoad, SeekStartsANewRunAtItsTime) {
  need(kLong);
  const std::string q = "cpu=1&maxh=180&abr=300";
  // Starts the first run at the beginning of the title, so that there is a run for the seek to
  // replace.
  const auto init0 = curl(url(kLong, "init.mp4", q + "&start=0"));
  ASSERT_EQ(init0.status, 200) << init0.body;
  const auto before = pids();
  ASSERT_EQ(before.size(), 1u);

  // Five segments beyond what the run made: a new run at segment 5 (20 s) replaces it.
  const auto seg5 = curl(url(kLong, "seg/5.m4s", q));
  ASSERT_EQ(seg5.status, 200) << seg5.body;
  const auto after = pids();
  ASSERT_EQ(after.size(), 1u);
  // One run, but a different process: the seek replaced the old run and did not add a second
  // beside it.
  EXPECT_NE(after[0], before[0]);
  // Asked without a start after the seek, so that the init section can be joined with segment 5
  // for reading.
  const auto init5 = curl(url(kLong, "init.mp4", q));
  ASSERT_EQ(init5.status, 200);
  // Media times lie a fixed offset after the title's.
  EXPECT_NEAR(first_pts(init5.body + seg5.body), 20.0 + platform::cpu_stream::kStreamOffset, 0.2);

  // The title ends at 22 s.
  const auto past = curl(url(kLong, "seg/6.m4s", q));
  // Segments 0 to 5 cover 0 to 24 s, which is enough for 22 s, so 6 is the first number that
  // doesn't exist.
  EXPECT_EQ(past.status, 404);
  EXPECT_NE(past.body.find("no such segment"), std::string::npos);
  // A start of 24.5 s lies beyond the end and is refused like the segment.
  const auto late_init = curl(url(kLong, "init.mp4", q + "&start=24.5"));
  EXPECT_EQ(late_init.status, 404);
}

// Two screens play one title a minute apart, each starting where it resumes as a player does
// (init.mp4 with its start, then its segments): each reads its own run to the end of its
// segments, and neither restarts the other's. A screen that moves to another rung replaces
// only its own run.
TEST_F(ProcessorRoad, TwoScreensOnOneTitlePlayAtOnce) {
  need(kFilm);
  const std::string q = "cpu=1&maxh=90&abr=200";
  // The film has 72 / 4 = 18 segments, 0 to 17. The near screen starts at segment 0 and the far
  // one at 60 / 4 = 15.
  ASSERT_EQ(curl(url(kFilm, "init.mp4", q + "&start=0")).status, 200);
  ASSERT_EQ(curl(url(kFilm, "init.mp4", q + "&start=60")).status, 200);
  std::set<pid_t> runs;
  std::optional<pid_t> near;
  // The screens take turns: 0, 15, 1, 16, and then the near one goes on alone to 5. Segment 17 is
  // held back for the change of rung below.
  for (std::uint32_t step = 0; step < 6; ++step) {
    for (std::uint32_t from : {0u, 15u}) {
      const std::uint32_t n = from + step;
      if (n >= 17) continue;
      const auto seg = curl(url(kFilm, "seg/" + std::to_string(n) + ".m4s", q));
      ASSERT_EQ(seg.status, 200) << n << " " << seg.body;
      const auto now = pids();
      // Relies on the table listing the near screen's run first; that run was started first.
      if (!near) near = now.front();
      // The pids are gathered after each segment, so a run that was started and replaced in
      // between would still show up as a third one.
      runs.insert(now.begin(), now.end());
    }
  }
  // One run for each screen from its first segment to its last.
  EXPECT_EQ(runs.size(), 2u);
  // The far screen ends the title on a smaller rung.
  const std::string smaller = "cpu=1&maxh=90&abr=150";
  ASSERT_EQ(curl(url(kFilm, "init.mp4", smaller)).status, 200);
  const auto last = curl(url(kFilm, "seg/17.m4s", smaller));
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(curl(url(kFilm, "seg/18.m4s", smaller)).status, 404);
  // Two runs remain: the near screen's, and the smaller rung's in place of the far screen's old
  // run.
  const auto now = pids();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_NE(std::find(now.begin(), now.end(), *near), now.end());
  // The near screen reads on from its own run.
  ASSERT_EQ(curl(url(kFilm, "seg/6.m4s", q)).status, 200);
  // The near screen last read segment 5, so 6 is its next one. The pids must be exactly the same
  // list, which shows that no run was started or replaced.
  EXPECT_EQ(pids(), now);
}

TEST_F(ProcessorRoad, SilentTitleStreamsAndAThirdTitleIsBusy) {
  need(kSilent);
  need(kLong);
  const std::string q = "cpu=1&maxh=180&abr=300";
  const auto silent = curl(url(kSilent, "seg/0.m4s", q));
  ASSERT_EQ(silent.status, 200) << silent.body;
  ASSERT_EQ(curl(url(kLong, "init.mp4", q)).status, 200);
  const auto third = curl(url(kBig, "init.mp4", q));
  // Two titles hold the two runs allowed, so the request for another title is answered with a
  // conflict and doesn't push either of them out.
  EXPECT_EQ(third.status, 409);
  EXPECT_NE(third.body.find("this computer is converting for other screens"), std::string::npos)
      << third.body;
  // An adaptive client walking three rungs of a running title and back: each rung replaces
  // that title's run, so none is refused while the other screen's run goes on.
  const auto others = pids();
  // The walk comes back to rungs it has already left, so it also covers starting again on a rung
  // whose run was replaced.
  for (const std::string rung : {"maxh=144&abr=200", "maxh=180&abr=300", "maxh=360&abr=600",
                                 "maxh=180&abr=300", "maxh=144&abr=200"}) {
    const auto seg = curl(url(kLong, "seg/1.m4s", "cpu=1&" + rung));
    EXPECT_EQ(seg.status, 200) << rung << " " << seg.body;
    const auto init = curl(url(kLong, "init.mp4", "cpu=1&" + rung));
    EXPECT_EQ(init.status, 200) << rung << " " << init.body;
    EXPECT_EQ(pids().size(), 2u);
  }
  // The silent title's run was started first and must have the same process as before the walk.
  EXPECT_EQ(pids().front(), others.front());
}

// The processor road runs the FFmpeg the other roads run: here the one VORELAN_FFMPEG names,
// asked for its abilities and then for the stream.
TEST_F(ProcessorRoad, RunsTheFfmpegVorelanFfmpegNames) {
  need(kSilent);
  const fs::path wrapper = dir->path() / "named-ffmpeg";
  const fs::path calls = dir->path() / "named-ffmpeg.calls";
  // The script writes down its arguments and then becomes the real ffmpeg through exec, so the
  // process the server started is ffmpeg itself, with the same pid. The temporary stream closes at
  // the end of this statement, so the script is complete before anything runs it.
  std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << calls.string()
                         << "'\nexec ffmpeg \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  ::setenv("VORELAN_FFMPEG", wrapper.c_str(), 1);
  // The server runs inside this process and sees the variable. The segment is fetched while it is
  // set, and it is removed before the assertions so that a failure can't leave it behind for other
  // tests.
  const auto seg = curl(url(kSilent, "seg/0.m4s", "cpu=1&maxh=180&abr=300"));
  ::unsetenv("VORELAN_FFMPEG");
  ASSERT_EQ(seg.status, 200) << seg.body;
  std::ifstream in(calls);
  const std::string seen(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(seen.find("-hide_banner -encoders"), std::string::npos) << seen;
  EXPECT_NE(seen.find("-hls_segment_filename"), std::string::npos) << seen;
}

// Each row gives a request, its status and a piece of text its body must contain. Both are
// checked, since several refusals share a status.
TEST_F(ProcessorRoad, Refusals) {
  struct Case {
    std::string item, file, query;
    int status;
    std::string message;
  };
  // A few rows mark borders. With "maxh=x&maxh=360" the bad first value decides. "seg/-1" is
  // malformed, while 4294967295, the largest 32-bit number, is readable and merely names no
  // segment. An encoded quote passes where a raw one is refused. "cpu=10" is not "cpu=1", so that
  // request goes to the enhancer's road and gets its 503.
  const Case cases[] = {
      {kBig, "index.m3u8", "cpu=1&abr=300", 400, "malformed rung"},
      {kBig, "seg/0.m4s", "cpu=1&maxh=x&maxh=360&abr=300", 400, "malformed rung"},
      {"i_zzzzzzzzzzzzzzzz", "init.mp4", "cpu=1&maxh=360&abr=300", 404, "no such item"},
      {"nope", "init.mp4", "cpu=1&maxh=360&abr=300", 400, "malformed item id"},
      {kEmpty, "init.mp4", "cpu=1&maxh=360&abr=300", 404, "this title has no file"},
      {kBig, "seg/..%2F..%2Fetc%2Fpasswd", "cpu=1&maxh=360&abr=300", 400,
       "malformed segment number"},
      {kBig, "seg/-1.m4s", "cpu=1&maxh=360&abr=300", 400, "malformed segment number"},
      {kBig, "seg/4294967295.m4s", "cpu=1&maxh=360&abr=300", 404, "no such segment"},
      {kBig, "index.m3u8", "cpu=1&maxh=360&abr=300&x=%22", 200, "#EXTM3U"},
      {kBig, "index.m3u8", "cpu=1&maxh=360&abr=300&x=\"", 400, "malformed query string"},
      {kBig, "seg/0.m4s", "cpu=10&maxh=360&abr=300", 503, "the PC's enhancer is not running"},
  };
  for (const auto& c : cases) {
    // With -g curl doesn't expand brackets or braces, so the address is sent as written.
    const auto got = curl(url(c.item, c.file, c.query), {"-g"});
    EXPECT_EQ(got.status, c.status) << c.file << "?" << c.query << " " << got.body;
    EXPECT_NE(got.body.find(c.message), std::string::npos) << c.query << " " << got.body;
  }
  // None of these requests may start a run, and that includes the playlist row that answers 200.
  EXPECT_TRUE(pids().empty());
}

TEST_F(ProcessorRoad, SourceOfARequest) {
  // Calls processor_source() directly, without HTTP, to see the fields it reads from a request.
  // The strings are passed by value and live in the coroutine's frame; the state is passed by
  // reference, which holds because get() waits for the result.
  auto source = [&](std::string item, std::string uri) {
    auto task = [](const ApiState& st, std::string item,
                   std::string uri) -> asio::awaitable<tl::expected<ProcessorSource, ApiError>> {
      auto resolving = processor_source(st, item, uri);
      co_return co_await std::move(resolving);
    };
    return asio::co_spawn(server.io, task(*server.state, item, uri), asio::use_future).get();
  };
  const std::string base = "/v1/enhanced/i_aaaaaaaaaaaaaaaa~1/index.m3u8?";
  auto s = source("i_aaaaaaaaaaaaaaaa~1", base + "cpu=1&maxh=720&abr=2500&audio=2&src=pq");
  ASSERT_TRUE(s) << s.error().message;
  // The "~1" after the id is not part of the item: both forms lead to the same title.
  EXPECT_EQ(s->item, kBig);
  // The input is the server's own media address for the title's part. The part id is the first one
  // publish() hands out.
  EXPECT_EQ(s->input, "http://127.0.0.1:" + std::to_string(server.port) +
                          "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/media");
  EXPECT_EQ(s->height, 720u);
  EXPECT_EQ(s->kbps, 2500u);
  EXPECT_EQ(s->audio, 2u);
  EXPECT_TRUE(s->pq);
  EXPECT_FALSE(s->copy);
  // The length comes from the library record, where publish() put kBig's 6 s.
  EXPECT_DOUBLE_EQ(s->duration, 6);

  // Only the first "src=" piece counts; a bad "audio" is absent; wild numbers are clamped.
  auto t = source(kBig, base + "src=sdr&src=pq&maxh=99999&abr=1&audio=x&cpu=1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->pq);
  EXPECT_EQ(t->audio, std::nullopt);
  // 99999 lines are cut to the upper limit of 4320, and a rate of 1 is raised to the lower limit
  // of 100.
  EXPECT_EQ(t->height, 4320u);
  EXPECT_EQ(t->kbps, 100u);
  EXPECT_NE(*s, *t);
  auto u = source(kBig, base + "maxh=361&abr=999999999");
  ASSERT_TRUE(u);
  // An odd height is lowered to the even number below it; H.264 with 4:2:0 colour needs even
  // picture sizes.
  EXPECT_EQ(u->height, 360u);
  EXPECT_EQ(u->kbps, 200000u);

  // A Plex title without a linked Plex server.
  auto plex = source("plex-123", base + "maxh=720&abr=2500");
  ASSERT_FALSE(plex);
  EXPECT_EQ(plex.error().message, "Link Plex in Vorelan Server on your PC.");
}

}  // namespace
}  // namespace keel::server::api::enhanced
