/*
 * Tests the download route at two levels: first the helpers that choose a plan, build ffmpeg
 * arguments, name files and check headers, then whole transfers over loopback. In the second half
 * curl asks a running server, which fetches titles and parts from a fake Plex peer and, when an
 * MP4 copy is wanted, runs ffmpeg, or a shell script in its place. The fixture ties these
 * together: a gate and two one-shot flags shape the peer's first matching reads, while replacing
 * the settings or the Repackages object changes the program, limits and disk space. The tests
 * watch a run through its client's output, the started and running state, the files in the
 * downloads folder and the captured log. A run can outlast its client's transfer, so they wait
 * until the part is no longer running before they look at the finished files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/download_answers.hpp"
#include "keel/server/jellyfin/download_repackage.hpp"
#include "keel/server/jellyfin/downloads.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/plex/hub.hpp"
#include "plex/fake_library.hpp"
#include "plex/fake_plex.hpp"
#include "support/curl_fetch.hpp"
#include "support/test_server.hpp"

namespace keel::server::jellyfin::download {
namespace {

namespace fs = std::filesystem;
using core::testing::eventually;
using plex::testing::answer;
using plex::testing::ok_json;
using plex::testing::ranged;
using server::testing::curl_fetch;
using server::testing::Fetched;
using server::testing::PeerRequest;
using server::testing::PeerStream;

// Type 1 stands for video and type 2 for audio in the tables below. Without a channel count the
// field stays empty, which is a case of its own: the count is unknown, not zero.
plex::Stream stream(std::uint8_t type, std::string codec, std::optional<std::uint32_t> ch = {}) {
  plex::Stream s;
  s.stream_type = type;
  s.codec = std::move(codec);
  s.channels = ch;
  return s;
}

// The id is fixed at 345 and the size stays unset, so the key's extension and the streams are what
// a delivery case varies.
plex::Part part_of(std::string key, std::vector<plex::Stream> streams) {
  plex::Part p;
  p.id = 345;
  p.key = std::move(key);
  p.streams = std::move(streams);
  return p;
}

// Each row gives a part and the requested container and expects either a plan or none. No plan
// means the original is sent as it is.
TEST(DownloadRepackaging, DeliveryDecidesByContainerCodecAndFile) {
  const auto v264 = stream(1, "H264");
  const auto hevc = stream(1, "hevc");
  // The key marks this audio stream as one that lies outside the part's file. If it were counted,
  // its 6-channel DTS would add an Eac3 action ahead of the Copy, and every later action would
  // apply to the wrong audio stream.
  auto sidecar = stream(2, "dts", 6);
  sidecar.key = "/library/streams/9";
  struct Case {
    std::string name;
    plex::Part part;
    std::optional<std::string> container;
    // An empty optional differs from RepackPlan{{}, {}}: the latter still repackages, with the
    // video copied and no audio, as the "no audio" row shows.
    std::optional<RepackPlan> plan;
  };
  // The MKV with H.264 and AAC is repackaged although both streams are copied, since its container
  // has to change. The MOV with HEVC and AAC needs nothing, but with 6-channel DTS it gets Eac3
  // and the hvc1 tag. VC-1 and MPEG-2 video rule a copy out, whatever the audio is. "H264" and
  // "MP4" in capitals show that letter case does not matter.
  const std::vector<Case> cases{
      {"mkv h264 aac", part_of("/library/parts/345/1/file.mkv", {v264, stream(2, "aac", 2)}), "MP4",
       RepackPlan{{AudioAction::Copy}, {}}},
      {"mov hevc dts 6ch", part_of("/library/parts/345/1/file.mov", {hevc, stream(2, "dts", 6)}),
       "mp4", RepackPlan{{AudioAction::Eac3}, "hvc1"}},
      {"mov hevc aac", part_of("/library/parts/345/1/file.mov", {hevc, stream(2, "aac")}), "mp4",
       std::nullopt},
      {"mp4 truehd stereo-less",
       part_of("/library/parts/345/1/file.mp4", {v264, stream(2, "truehd")}), "mp4",
       RepackPlan{{AudioAction::Aac}, {}}},
      {"vc1", part_of("/library/parts/345/1/file.mkv", {stream(1, "vc1"), stream(2, "dts", 6)}),
       "mp4", std::nullopt},
      {"mpeg2", part_of("/library/parts/345/1/file.mkv", {stream(1, "mpeg2video")}), "mp4",
       std::nullopt},
      {"no video", part_of("/library/parts/345/1/file.mkv", {stream(2, "aac")}), "mp4",
       std::nullopt},
      {"no container", part_of("/library/parts/345/1/file.mkv", {v264}), std::nullopt,
       std::nullopt},
      {"container mkv", part_of("/library/parts/345/1/file.mkv", {v264}), "mkv", std::nullopt},
      {"no audio", part_of("/library/parts/345/1/file.mkv", {v264}), "mp4", RepackPlan{{}, {}}},
      {"sidecar audio skipped",
       part_of("/library/parts/345/1/file.mkv", {v264, sidecar, stream(2, "flac", 8)}), "mp4",
       RepackPlan{{AudioAction::Copy}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery(c.part, c.container), c.plan) << c.name;
  }
  // Audio that cannot be copied becomes Eac3 from three channels up and Aac when the count is
  // unknown. An unknown codec is treated as one that cannot be copied, while Opus is copied even
  // with 6 channels.
  EXPECT_EQ(audio_action(std::nullopt, std::nullopt), AudioAction::Aac);
  EXPECT_EQ(audio_action("pcm_s16le", 3), AudioAction::Eac3);
  EXPECT_EQ(audio_action("OPUS", 6), AudioAction::Copy);
}

// Compares the whole list because position has meaning for ffmpeg: an option applies to the input
// or output that follows it, so the protocol whitelist must stand before -i and the codec options
// after it.
TEST(DownloadRepackaging, FfmpegArgumentsInOrder) {
  // One action of each kind. The index of an action is also the index of its audio stream: the
  // second one, Eac3, gives -map 0:a:1, -c:a:1 eac3 and -b:a:1 640k.
  const RepackPlan plan{{AudioAction::Copy, AudioAction::Eac3, AudioAction::Aac}, "hvc1"};
  // The fragment flags let the MP4 be read while it grows, because no index has to be written back
  // to its start at the end. The explicit -f mp4 is needed since ffmpeg cannot tell the format
  // from a name ending in .part. The capital V in 0:V:0 leaves out attached cover pictures.
  const std::vector<std::string> expected{"-hide_banner",
                                          "-v",
                                          "error",
                                          "-nostdin",
                                          "-protocol_whitelist",
                                          "http,tcp",
                                          "-i",
                                          "http://127.0.0.1:9/v1/plex/parts/345/file.mkv",
                                          "-map",
                                          "0:V:0",
                                          "-map",
                                          "0:a:0",
                                          "-map",
                                          "0:a:1",
                                          "-map",
                                          "0:a:2",
                                          "-c:v",
                                          "copy",
                                          "-tag:v",
                                          "hvc1",
                                          "-c:a:0",
                                          "copy",
                                          "-c:a:1",
                                          "eac3",
                                          "-b:a:1",
                                          "640k",
                                          "-c:a:2",
                                          "aac",
                                          "-b:a:2",
                                          "192k",
                                          "-sn",
                                          "-dn",
                                          "-map_metadata",
                                          "0",
                                          "-strict",
                                          "unofficial",
                                          "-movflags",
                                          "+frag_keyframe+delay_moov+default_base_moof",
                                          "-f",
                                          "mp4",
                                          "-y",
                                          "/c/downloads/345-dlmp4-v1.mp4.part"};
  EXPECT_EQ(ffmpeg_args("http://127.0.0.1:9/v1/plex/parts/345/file.mkv", plan,
                        "/c/downloads/345-dlmp4-v1.mp4.part"),
            expected);

  // Skips the four leading options (-hide_banner, -v, error, -nostdin) and looks at the six after
  // them. A file: source gets a whitelist of "file" alone, where the HTTP source above got
  // "http,tcp".
  const auto bare = ffmpeg_args("file:/films/a.mkv", RepackPlan{}, "/o.part");
  EXPECT_EQ(std::vector<std::string>(bare.begin() + 4, bare.begin() + 10),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "file:/films/a.mkv",
                                      "-map", "0:V:0"}));
  // A plan without audio actions must not map audio at all: ffmpeg fails when a mapped stream does
  // not exist.
  for (const auto& a : bare) {
    EXPECT_FALSE(a.starts_with("0:a:") || a.starts_with("-c:a:")) << a;
  }
  // Both names carry the part id and the format version and lie in the same folder. They differ in
  // the .part suffix alone, which tells an unfinished copy from a finished one.
  const auto names = file_names("/c/downloads", 17);
  EXPECT_EQ(names.finished, fs::path("/c/downloads/17-dlmp4-v1.mp4"));
  EXPECT_EQ(names.partial, fs::path("/c/downloads/17-dlmp4-v1.mp4.part"));
}

TEST(DownloadAnswers, NamesAndHeaderValues) {
  plex::Metadata t;
  t.rating_key = "4711";
  struct Case {
    std::string title;
    std::string stem;
  };
  // Spaces and dots are trimmed from both ends, and a colon, an apostrophe or a double quote
  // becomes an underscore, while parentheses and UTF-8 letters stay. " . .. " is trimmed to
  // nothing, so the rating key 4711 takes its place.
  const std::vector<Case> cases{{"Alien: Director's Cut", "Alien_ Director_s Cut"},
                                {"  ..\xCE\xA9mega.. ", "\xCE\xA9mega"},
                                {" . .. ", "4711"},
                                {"Say \"Hi\" (2001)", "Say _Hi_ (2001)"},
                                {"Caf\xC3\xA9 \xE2\x85\xA0", "Caf\xC3\xA9 \xE2\x85\xA0"}};
  for (const auto& c : cases) {
    t.title = c.title;
    EXPECT_EQ(file_stem(t), c.stem) << c.title;
  }
  // The name is sent twice. The plain form replaces the two-byte omega with a single underscore;
  // the UTF-8 form escapes each of its bytes, CE and A9, as %CE%A9.
  EXPECT_EQ(disposition("\xCE\xA9mega.mp4"),
            "attachment; filename=\"_mega.mp4\"; filename*=UTF-8''%CE%A9mega.mp4");
  // The backslash, the quote and the control byte 0x01 each become an underscore; the first two
  // would otherwise disturb the quoted header value. The space and the tilde, the ends of the
  // printable ASCII range, stay.
  EXPECT_EQ(ascii_name("a\\b\"c\x01 ~"), "a_b_c_ ~");

  plex::Part p;
  p.id = 345;
  p.size = 500;
  p.key = "/library/parts/345/777/file.mkv";
  // The tag is made of the part id, the number after it in the key, and the size. Each of the last
  // two falls back to 0 when it is absent, which the next cases show for a short key, an empty
  // segment and an unset size.
  EXPECT_EQ(original_etag(p), "\"plex-345-777-500\"");
  p.key = "/library/parts/345";
  EXPECT_EQ(original_etag(p), "\"plex-345-0-500\"");
  p.key = "/library/parts/345//file.mkv";
  p.size.reset();
  EXPECT_EQ(original_etag(p), "\"plex-345-0-0\"");
}

// A range that is not forwarded means the client gets the whole file. This keeps it from joining
// bytes of a changed file to those it already has.
TEST(DownloadAnswers, RangeGoesOnOnlyWithoutAForeignIfRange) {
  const std::string etag = "\"plex-345-777-500\"";
  struct Case {
    std::optional<std::string> if_range;
    bool forwarded;
  };
  // Only the exact strong tag lets the range through, with blanks around it ignored. A weak tag,
  // another tag, a date, or a value with a byte outside printable ASCII drops the range.
  const std::vector<Case> cases{{std::nullopt, true},
                                {etag, true},
                                {" \t" + etag + " ", true},
                                {"W/" + etag, false},
                                {"\"other\"", false},
                                {"Mon, 01 Jan 2024 00:00:00 GMT", false},
                                {"\"plex-345-777-500\"\x7f", false},
                                {"\"plex-345-777-500\xc3\xa9\"", false}};
  for (const auto& c : cases) {
    transport::http::Headers h;
    h.add("Range", "bytes=10-");
    if (c.if_range) h.add("If-Range", *c.if_range);
    const auto got = forwarded_range(h, etag);
    EXPECT_EQ(got.has_value(), c.forwarded) << c.if_range.value_or("(none)");
    if (got) {
      EXPECT_EQ(*got, "bytes=10-");
    }
  }
  // Without a Range header there is nothing to forward, whatever the tag is.
  EXPECT_FALSE(forwarded_range(transport::http::Headers{}, etag));
}

TEST(DownloadAnswers, PartKeysAreCheckedBeforeAnyRequest) {
  // Two forms pass: a path under /library/parts/ with a numeric id, and a key that starts with
  // jf:/ and may have a query. The last one shows that an escaped blank in such a query is
  // accepted.
  for (const std::string& ok : std::vector<std::string>{
           "/library/parts/345/777/file.mkv", "/library/parts/1",
           "jf:/stream?static=true&mediaSourceId=ab12", "jf:/Videos/0123/stream.mkv?static=true",
           "jf:/Videos/4c2a-77b0/stream?static=true&mediaSourceId=ab%20cd"}) {
    EXPECT_TRUE(fetchable_part_key(ok)) << ok;
  }
  // Refused are dot segments, an escaped slash, ids that are empty or not numeric, other paths and
  // hosts, a query on a library path, raw blanks and fragments. The explicit length of 19 keeps
  // the NUL byte in the string: 17 characters, the NUL and the x. Without it the string would end
  // early, at the slash.
  for (const std::string& bad : std::vector<std::string>{
           "/library/parts/345/../../../etc/passwd", "/library/parts/x/1/file.mkv",
           "/library/parts/345/./file.mkv", "/library/parts/345/a%2Fb", "/library/metadata/1",
           "/library/parts//1", "http://evil.example/library/parts/1", "/library/parts/1?x=1",
           "jf:/stream?a=%2f..", "jf:/../Users", "jf:stream", "/library/parts/1/a b",
           std::string("/library/parts/1/\0x", 19), "jf:/stream?a=b#c"}) {
    EXPECT_FALSE(fetchable_part_key(bad)) << bad;
  }
}

// Sets both file times to `age` before `now`, to the nanosecond. It returns void because ASSERT_EQ
// needs that; a failure leaves this helper but not the test that called it.
void set_age(const fs::path& p, std::chrono::system_clock::time_point now,
             std::chrono::nanoseconds age) {
  const auto when = now - age;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // An age of 86,400 s and 1 ns before 1,900,000,000 s gives 1,899,913,599 s and 999,999,999 ns.
  // The nanosecond part must stay below one second or utimensat refuses it.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(DownloadRepackaging, PruneKeepsTheTwoNewestCopiesOfTheDay) {
  core::testing::TempDir dir{"keel-prune-"};
  // A fixed time, handed to both set_age and prune, so that the limits can be tested to the
  // nanosecond whatever the real clock says.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Entry {
    std::string name;
    nanoseconds age;
    bool kept;
  };
  // The files of a running part stay whatever their age: "+17" is 200,000 s old, more than two
  // days, yet it is kept. The v0 file is among the youngest and still goes, and it takes no place
  // from files 1 and 2.
  const std::vector<Entry> entries{
      {"1-dlmp4-v1.mp4", minutes(10), true},
      {"2-dlmp4-v1.mp4", minutes(20), true},
      {"3-dlmp4-v1.mp4", minutes(30), false},        // the third newest
      {"17-dlmp4-v1.mp4.part", minutes(1), true},    // part 17 is running
      {"+17-dlmp4-v1.mp4", seconds(200'000), true},  // "+17" is 17 too
      {"18-dlmp4-v1.mp4.part", minutes(1), false},   // a leftover
      {"notes.txt", minutes(1), false},
      {"5-dlmp4-v0.mp4", minutes(1), false},  // another format
      {"6-dlmp4-v1.mp4", seconds(86'400) + nanoseconds(1), false},
  };
  for (const auto& e : entries) {
    std::ofstream(dir / e.name) << "x";
    set_age(dir / e.name, now, e.age);
  }
  // The set holds the part ids that are running now, here only 17. It alone makes the difference
  // between the two .part files, which are equally old.
  prune(dir.path(), {17}, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;

  // Exactly a day old still counts as of the day.
  core::testing::TempDir day{"keel-prune-"};
  std::ofstream(day / "7-dlmp4-v1.mp4") << "x";
  set_age(day / "7-dlmp4-v1.mp4", now, seconds(86'400));
  // The file is alone in its folder and no part is running, so nothing but its age can decide
  // here.
  prune(day.path(), {}, now);
  EXPECT_TRUE(fs::exists(day / "7-dlmp4-v1.mp4"));
  EXPECT_TRUE(free_bytes(day.path()).has_value());
  // A path that cannot be asked gives no value rather than 0, so an unknown amount of room can be
  // told from a full disk.
  EXPECT_FALSE(free_bytes(day / "missing").has_value());
}

// --- over loopback: the real server, a fake Plex Media Server and real ffmpeg ---------------

// Made once: a 12 second Matroska file with H.264 (a key frame every half second) and AAC; long
// enough that ffmpeg's probe of its start is done well before its last quarter.
struct Media {
  core::testing::TempDir dir{"keel-dl-media-"};
  std::string mkv;
  std::string mp4;
  Media() {
    const auto mkv_path = dir / "film.mkv";
    // 24 frames a second with a key frame every 12 frames gives two key frames a second. Since the
    // copy starts a new fragment at each key frame, ffmpeg can write playable output long before
    // the source ends.
    core::testing::make_fixture(
        {"-f",   "lavfi",   "-i",        "testsrc=size=320x240:rate=24:duration=12",
         "-f",   "lavfi",   "-i",        "sine=frequency=440:duration=12",
         "-c:v", "libx264", "-preset",   "ultrafast",
         "-g",   "12",      "-pix_fmt",  "yuv420p",
         "-c:a", "aac",     "-shortest", mkv_path.string()});
    mkv = server::testing::slurp(mkv_path);
    const auto mp4_path = dir / "film.mp4";
    // Changes the container only, so the MP4 holds the same H.264 and AAC streams and never needs
    // a repackage.
    core::testing::make_fixture({"-i", mkv_path.string(), "-c", "copy", mp4_path.string()});
    mp4 = server::testing::slurp(mp4_path);
  }
  // The local static is built by the first caller, and other threads that call meanwhile wait for
  // it. If the build fails with an exception, the next call tries again.
  static const Media& get() {
    static const Media m;
    return m;
  }
};

// Builds the answer for a movie with one part, H.264 video and mono AAC. The strings are pasted in
// unescaped, so they must not hold double quotes or backslashes. The size ends up in the part's
// tag, so it has to match the bytes that are served.
std::string title_json(const std::string& key, const std::string& title, std::uint64_t part,
                       const std::string& part_key, const std::string& container,
                       std::size_t size) {
  return R"({"MediaContainer":{"Metadata":[{"ratingKey":")" + key +
         R"(","type":"movie","title":")" + title + R"(","Media":[{"Part":[{"id":)" +
         std::to_string(part) + R"(,"key":")" + part_key + R"(","container":")" + container +
         R"(","size":)" + std::to_string(size) +
         R"(,"Stream":[{"id":1,"streamType":1,"codec":"h264"},)"
         R"({"id":2,"streamType":2,"codec":"aac","channels":1}]}]}]}]}})";
}

// Holds back the last quarter of the first whole-file read of part 345 until it is opened.
class Gate {
 public:
  // The gate is never closed again: a reader that comes after this passes at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both a gate that was opened earlier and a spurious wake-up. After 60
  // seconds the reader goes on even if the gate is still shut, so a failed test cannot block the
  // peer for good.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds a server, its Plex hub and the fake peer behind it, with temporary folders for the cache
// and for curl's output. Each test gets a fresh set, so counters start at zero and the one-shot
// flags are armed.
class DownloadsNet : public ::testing::Test {
 protected:
  DownloadsNet() {
    // Made before the first request: Plex's answers must not wait for ffmpeg.
    Media::get();
    // The saved server points at the fake peer, and its id "m1" is the one that the peer gives in
    // its answer to /identity.
    hub_->with_state([&](plex::HubState& s) {
      s.token = "acct";
      s.server = plex::SavedServer{"m1", "Den", pms_.base(), "pms-secret", {}};
    });
    auto& st = *server_.state;
    st.server_id = "9f1e4c2a77b04d1e8a3b0c5d6e7f8091";
    st.machine_name = "PC";
    st.plex = hub_;
    st.fs = std::make_shared<core::OsFileSystem>();
    st.roots = roots_.subscribe();
    // Stalls are judged only where a test asks for it: a source held back at the gate, or a
    // slow ffmpeg start on a loaded machine, must not count as a stalled copy.
    st.downloads = Repackages::make(limits(std::chrono::hours(1)), roomy());
    // A second pointer to the object that the server uses. A test that swaps in another Repackages
    // must set both, or its checks would look at an object that no request reaches.
    downloads_ = st.downloads;
    // Sends the first real settings, as the sender starts with a null pointer. No path is
    // configured, so the tests that do not set a script run the real ffmpeg.
    set_ffmpeg(std::nullopt);
  }

  // Looking every 50 ms is frequent next to the shortest stall limit used here, 1500 ms, so a
  // stall is noticed soon after the limit has passed.
  static RepackLimits limits(std::chrono::milliseconds stall_limit) {
    RepackLimits l;
    l.watch_every = std::chrono::milliseconds(50);
    l.stall_limit = stall_limit;
    return l;
  }

  // The copies keep 10 GiB of the disk free; the test machine's disk may have less.
  static RepackSeams roomy() {
    RepackSeams seams;
    // 1 << 40 bytes is 1 TiB, far above the room that is kept free, so disk space never decides a
    // test that uses this.
    seams.free_bytes = [](const fs::path&) -> std::optional<std::uint64_t> { return 1ull << 40; };
    return seams;
  }

  // The gate opens first: a peer thread that still waits there would otherwise hold up the
  // teardown for as much as 60 seconds. The server is told to stop while the members that its work
  // uses still exist.
  ~DownloadsNet() override {
    gate_.open();
    server_.state->stop.stop();
  }

  // Can be called again in the middle of a test: the requests after it see the new program. The
  // port is filled in each time because the settings are replaced as a whole.
  void set_ffmpeg(std::optional<fs::path> program) {
    core::Settings s;
    s.network.port = server_.port;
    s.tools.ffmpeg_path = std::move(program);
    settings_.send(std::make_shared<const core::Settings>(std::move(s)));
    server_.state->settings = settings_.subscribe();
  }

  // Answers one request of the server as Plex would. The result is that of the write; false ends
  // the connection. Targets are compared with their query, and what matches nothing gets a 404.
  bool library(const PeerRequest& r, PeerStream& out) {
    const auto& m = Media::get();
    const std::string& t = r.target;
    auto send = [&](const std::string& s) { return out.write(s); };
    if (t == "/identity") return send(ok_json(plex::testing::identity_body("m1", "1.40.1")));
    if (t == "/library/metadata/12?includeMarkers=1") {
      return send(ok_json(title_json("12", "Alien: Director's Cut", 345,
                                     "/library/parts/345/777/file.mkv", "mkv", m.mkv.size())));
    }
    if (t == "/library/metadata/13?includeMarkers=1") {
      return send(ok_json(
          title_json("13", "Clip", 346, "/library/parts/346/1/file.mp4", "mp4", m.mp4.size())));
    }
    for (const char* k : {"14", "15", "16"}) {
      if (t == "/library/metadata/" + std::string(k) + "?includeMarkers=1") {
        // Title 14 gives 14 - 7 = 7 and so part 347; likewise 15 gives 348 and 16 gives 349.
        // Distinct parts let these titles be repackaged at the same time.
        const std::string part = "34" + std::to_string(std::stoi(k) - 7);
        return send(
            ok_json(title_json(k, std::string("Film ") + k, std::stoull(part),
                               "/library/parts/" + part + "/1/file.mkv", "mkv", m.mkv.size())));
      }
    }
    if (t == "/library/metadata/17?includeMarkers=1") {
      return send(ok_json(
          title_json("17", "Cut", 350, "/library/parts/350/1/file.mkv", "mkv", m.mkv.size())));
    }
    if (t == "/library/parts/350/1/file.mkv") {
      // This string holds the headers and the body, so cutting two fifths of the media size off
      // its end takes body bytes only. With 200 bytes of headers and 1000 of media, 800 of 1200 go
      // out: the headers and 600 bytes.
      const std::string whole = ranged(r, m.mkv, "video/x-matroska");
      // The flag is tested last and cleared in the same step, so exactly one GET is cut. A HEAD
      // does not use it up, and the next GET gets the whole file.
      if (r.method == "GET" && cut_.exchange(false)) {
        // The whole length announced, three fifths of the file sent, then the connection goes.
        out.write(std::string_view(whole).substr(0, whole.size() - m.mkv.size() * 2 / 5));
        return false;
      }
      return send(whole);
    }
    // The dot segments in this part key are the point of the title: the server has to refuse it
    // without asking for the part.
    if (t == "/library/metadata/20?includeMarkers=1") {
      return send(
          ok_json(title_json("20", "Evil", 349, "/library/parts/349/../../../secret", "mkv", 10)));
    }
    if (t == "/library/parts/346/1/file.mp4") return send(ranged(r, m.mp4, "video/mp4"));
    if (t == "/library/parts/345/777/file.mkv") {
      // The order matters: the flag is cleared only by a GET from the start of the file, with or
      // without a Range header. A HEAD or a read of a later range passes and leaves the gate for
      // the read it is meant for.
      if (r.header("range").value_or("bytes=0-") == "bytes=0-" && r.method == "GET" &&
          gated_.exchange(false)) {
        const std::string whole = ranged(r, m.mkv, "video/x-matroska");
        // Counted from the end, so the headers and three quarters of the body go out before the
        // wait.
        const std::size_t held = whole.size() - m.mkv.size() / 4;
        // If the reader has gone already, there is nothing to hold back and the wait is skipped.
        if (!out.write(std::string_view(whole).substr(0, held))) return false;
        gate_.wait();
        return out.write(std::string_view(whole).substr(held));
      }
      return send(ranged(r, m.mkv, "video/x-matroska"));
    }
    // Serves parts 347 to 349. It has to come after the checks for 345 and 346, whose paths share
    // this prefix but need the gate or the MP4.
    if (t.starts_with("/library/parts/34")) return send(ranged(r, m.mkv, "video/x-matroska"));
    return send(answer(404, "Not Found", ""));
  }

  // The rating key is turned into the item id that clients use. The query is added as given, so it
  // must bring its own question mark.
  std::string url(const std::string& rating_key, const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + "/Items/" +
           dto::item_id(rating_key) + "/Download" + query;
  }

  Fetched get(const std::string& target, const std::vector<std::string>& extra = {}) {
    return curl_fetch(scratch_.path(), target, extra);
  }

  // Counts requests of any method with exactly this target. The tests use it to show that
  // downloads which share a copy also share one read of the source.
  std::size_t part_requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : pms_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  fs::path downloads_folder() const { return cache_.path() / "downloads"; }

  // On the server's runtime, which outlives the repackage task that a start leaves running.
  tl::expected<StatusReceiver, api::ApiError> start_on_server(const plex::Part& part) {
    // This only creates the coroutine; nothing runs until it is awaited below. `part` may stay a
    // reference since this function does not return before the start has finished.
    auto starting = downloads_->start(*server_.state, part, "file:/nothing", RepackPlan{},
                                      downloads_folder(), file_names(downloads_folder(), part.id));
    // Takes the coroutine as a parameter, not as a capture, so that it lives in the new
    // coroutine's own frame. The optional gives co_spawn a result type with a default value, which
    // it needs when an exception is reported instead.
    auto wrapped = [](auto starting)
        -> boost::asio::awaitable<std::optional<tl::expected<StatusReceiver, api::ApiError>>> {
      co_return co_await std::move(starting);
    };
    auto done =
        boost::asio::co_spawn(server_.io, wrapped(std::move(starting)), boost::asio::use_future);
    // Blocks the test's thread until the server's threads have run the start; it must not be
    // called on one of those. The optional is always filled here, because get() rethrows if the
    // coroutine threw.
    return std::move(*done.get());
  }

  std::shared_ptr<core::testing::ManualClock> clock_ =
      std::make_shared<core::testing::ManualClock>();
  core::testing::TempDir cache_{"keel-dl-cache-"};
  core::testing::TempDir scratch_{"keel-dl-curl-"};
  Gate gate_;
  // Armed for each test. Whichever request exchanges the flag first claims the special answer;
  // being atomic, it can be claimed once even if requests arrive on several threads.
  std::atomic<bool> gated_{true};
  std::atomic<bool> cut_{true};
  // Its writer uses the gate and both flags through `this`, so the peer is declared after them:
  // they are built before it and destroyed after it.
  server::testing::FakePeer pms_{server::testing::FakePeer::Writer(
      [this](const PeerRequest& r, PeerStream& out) { return library(r, out); })};
  std::shared_ptr<plex::PlexHub> hub_ = std::make_shared<plex::PlexHub>(
      std::nullopt, "Srv", "pc",
      plex::testing::test_seams(clock_, plex::testing::closed_address(),
                                plex::testing::closed_address(), plex::testing::closed_address()));
  // Makes cache_ the server's cache folder, which is why the copies appear under
  // downloads_folder().
  core::WatchSender<RootsPtr> roots_{
      std::make_shared<const ResolvedRoots>(ResolvedRoots{{}, cache_.path(), nullptr})};
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_{nullptr};
  // Declared after the hub, roots and settings that its state refers to, so it is torn down before
  // they are.
  server::testing::TestServer server_{jellyfin::server_router};
  std::shared_ptr<Repackages> downloads_;
};

// A header of a fetched answer, "(missing)" when it has none.
std::string hv(const Fetched& f, const std::string& name) {
  // The lookup is by lower-case name, and each caller passes it that way.
  const auto it = f.headers.find(name);
  return it == f.headers.end() ? "(missing)" : it->second;
}

// How long a wait for the repackaging ffmpeg lasts (a hung one must not hang the suite).
constexpr std::chrono::minutes kWait{1};

// Lets a test poll a file that curl has not created yet. On an error file_size returns the largest
// value, not zero, so without the check a missing file would look as if it had data.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST_F(DownloadsNet, OriginalsPassThroughWithRangesAndTheirOwnTag) {
  // A plain download reads part 345 from its start, which is just the read that the gate holds
  // back.
  gate_.open();
  const auto& m = Media::get();
  const auto whole = get(url("12"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, m.mkv);
  EXPECT_EQ(hv(whole, "x-vorelan-download"), "original");
  const std::string etag = "\"plex-345-777-" + std::to_string(m.mkv.size()) + "\"";
  EXPECT_EQ(hv(whole, "etag"), etag);
  EXPECT_EQ(hv(whole, "accept-ranges"), "bytes");
  EXPECT_EQ(hv(whole, "content-type"), "video/x-matroska");
  EXPECT_EQ(hv(whole, "content-disposition"),
            "attachment; filename=\"Alien_ Director_s Cut.mkv\"; "
            "filename*=UTF-8''Alien_%20Director_s%20Cut.mkv");

  // The same range is asked for with the strong tag and then with its weak form. The first gives
  // 206 with 100 bytes, as both ends of 100-199 count; the second gives 200 and the whole file.
  const auto some = get(url("12"), {"-H", "Range: bytes=100-199", "-H", "If-Range: " + etag});
  EXPECT_EQ(some.status, 206);
  EXPECT_EQ(some.body, m.mkv.substr(100, 100));
  EXPECT_EQ(hv(some, "content-range"), "bytes 100-199/" + std::to_string(m.mkv.size()));
  const auto stale = get(url("12"), {"-H", "Range: bytes=100-199", "-H", "If-Range: W/" + etag});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, m.mkv);
  // Offsets start at 0, so an offset equal to the size is the first one past the end. The 416
  // answer tells the client the real size.
  const auto beyond = get(url("12"), {"-H", "Range: bytes=" + std::to_string(m.mkv.size()) + "-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(hv(beyond, "content-range"), "bytes */" + std::to_string(m.mkv.size()));
  const auto head = get(url("12"), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(hv(head, "content-length"), std::to_string(m.mkv.size()));

  // An MP4 whose sound can stay is never repackaged.
  const auto clip = get(url("13", "?Container=MP4"));
  EXPECT_EQ(clip.status, 200);
  EXPECT_EQ(clip.body, m.mp4);
  EXPECT_EQ(hv(clip, "x-vorelan-download"), "original");
  // Taken after all the downloads above, so it also shows that originals, ranges and HEAD requests
  // start no repackage.
  EXPECT_EQ(downloads_->started(), 0u);

  // A key that is not a Plex part path never reaches Plex.
  const auto evil = get(url("20"));
  EXPECT_EQ(evil.status, 502);
  for (const auto& r : pms_.requests()) EXPECT_EQ(r.target.find(".."), std::string::npos);

  const auto unknown = get("http://127.0.0.1:" + std::to_string(server_.port) +
                           "/Items/00000000000000000000000000000000zz/Download");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"not_found","message":"no such item"}})");
  // A folder title that the library does not hold, and an id of another kind.
  for (const std::string key : {"i_aaaaaaaaaaaaaaab", "fs_00000000000000ab"}) {
    const auto other = get("http://127.0.0.1:" + std::to_string(server_.port) + "/Items/" +
                           dto::item_id(key) + "/Download");
    EXPECT_EQ(other.status, 404) << key;
    EXPECT_EQ(other.body, R"({"error":{"code":"not_found","message":"no such item"}})") << key;
  }
}

TEST_F(DownloadsNet, RepackagedWhileSentAndSharedByASecondDownload) {
  const auto& m = Media::get();
  // Starts before the first request, so that both log lines checked further down are caught.
  core::testing::CapturedLog log;
  const auto paths = file_names(downloads_folder(), 345);
  const std::string target = url("12", "?container=mp4");
  const fs::path first_file = scratch_ / "first.mp4";
  const fs::path second_file = scratch_ / "second.mp4";
  auto fetch_into = [&](const fs::path& file) {
    return core::testing::run_tool(
        {"curl", "-s", "-N", "-D", (file.string() + ".head"), "-o", file.string(), target});
  };
  // Each result is written by its own thread and read only after that thread has been joined.
  core::testing::ToolResult first_run;
  core::testing::ToolResult second_run;
  std::thread first([&] { first_run = fetch_into(first_file); });
  // The repackage runs: ffmpeg has the first three quarters of the source and has written
  // fragments. It cannot end before the gate opens: the checks below need not hurry.
  const bool writing = eventually([&] { return size_or_zero(first_file) > 0; }, kWait);
  // Stays an empty thread unless the first download was seen to write, hence the joinable check
  // before the join.
  std::thread second;
  if (writing) {
    ASSERT_TRUE(downloads_->running(345).has_value());
    // The copy, as far as it is written now, is already a playable MP4.
    const auto early =
        core::testing::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                 "-of", "csv=p=0", first_file.string()});
    EXPECT_EQ(early.exit_code, 0) << early.err;
    second = std::thread([&] { second_run = fetch_into(second_file); });
    // The second client joins late but receives the copy from its first byte: in the end its file
    // equals the finished copy in full.
    EXPECT_TRUE(eventually([&] { return size_or_zero(second_file) > 0; }, kWait));
    EXPECT_FALSE(fs::exists(paths.finished));  // still being written
  }
  gate_.open();
  first.join();
  if (second.joinable()) second.join();
  ASSERT_TRUE(writing) << log.text();
  EXPECT_EQ(first_run.exit_code, 0) << log.text();
  EXPECT_EQ(second_run.exit_code, 0) << log.text();

  // The clients may have their last bytes before the run is closed. Only when the part is no
  // longer running is the finished name sure to be in place.
  ASSERT_TRUE(eventually([&] { return !downloads_->running(345).has_value(); }, kWait));
  ASSERT_TRUE(fs::exists(paths.finished));
  EXPECT_FALSE(fs::exists(paths.partial));
  const std::string copy = server::testing::slurp(paths.finished);
  EXPECT_EQ(server::testing::slurp(first_file), copy);
  EXPECT_EQ(server::testing::slurp(second_file), copy);
  // Two complete downloads cost one ffmpeg run and one read of the source.
  EXPECT_EQ(downloads_->started(), 1u);
  EXPECT_EQ(part_requests("/library/parts/345/777/file.mkv"), 1u);

  const auto probe =
      core::testing::run_tool({"ffprobe", "-v", "error", "-show_entries",
                               "format=format_name:stream=codec_name,codec_tag_string", "-of",
                               "csv=p=0", first_file.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("mp4"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;

  const std::string head = server::testing::slurp(first_file.string() + ".head");
  for (const std::string h :
       {"content-type: video/mp4", "cache-control: no-store", "x-vorelan-download: repackage",
        "content-disposition: attachment; filename=\"alien_ director_s cut.mp4\"",
        "transfer-encoding: chunked"}) {
    std::string lowered;
    // Header names may arrive in any case, so the whole header text is lowered. This is why the
    // expected file name is in lower case too.
    for (char c : head) lowered.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_NE(lowered.find(h), std::string::npos) << h << "\n" << head;
  }
  EXPECT_NE(log.text().find("info download repackaged to MP4 while it is sent title=12 part=345"),
            std::string::npos);
  EXPECT_NE(log.text().find("info download repackage finished part=345"), std::string::npos);

  // Later downloads get the finished copy, with ranges and its own tag.
  const auto again = get(target, {"-H", "Range: bytes=10-19"});
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.body, copy.substr(10, 10));
  EXPECT_EQ(hv(again, "x-vorelan-download"), "repackage");
  // The finished copy has a tag of its own, with its size first and the part and format last, so
  // it can never match the "plex-" tag of the original.
  EXPECT_TRUE(hv(again, "etag").starts_with("\"" + std::to_string(copy.size()) + "-"));
  EXPECT_TRUE(hv(again, "etag").ends_with("-345-dlmp4-v1\""));
  EXPECT_EQ(downloads_->started(), 1u);
  (void)m;
}

TEST_F(DownloadsNet, AHeadStartsTheRepackageThatTheGetAfterItJoins) {
  gate_.open();
  const std::string target = url("14", "?Container=mp4");
  const auto head = get(target, {"-I"});
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(hv(head, "x-vorelan-download"), "repackage");
  EXPECT_EQ(hv(head, "content-type"), "video/mp4");
  EXPECT_EQ(hv(head, "cache-control"), "no-store");
  // The size of the copy is not known while ffmpeg is still writing it, so a HEAD cannot announce
  // one.
  EXPECT_FALSE(head.has("content-length"));
  EXPECT_EQ(downloads_->started(), 1u);

  // Under way or finished by now: either way the GET gets that copy and starts no other.
  const auto got = get(target);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(hv(got, "x-vorelan-download"), "repackage");
  ASSERT_TRUE(eventually([&] { return !downloads_->running(347).has_value(); }, kWait));
  const auto paths = file_names(downloads_folder(), 347);
  ASSERT_TRUE(fs::exists(paths.finished));
  EXPECT_EQ(got.body, server::testing::slurp(paths.finished));
  EXPECT_EQ(downloads_->started(), 1u);
  // The HEAD and the GET together read the source once, so the GET did not start over.
  EXPECT_EQ(part_requests("/library/parts/347/1/file.mkv"), 1u);
}

// Writes a shell script that stands in for ffmpeg and ignores the arguments it is given. The
// temporary stream closes the file at the end of its statement; a script still open for writing
// could not be executed. The owner permissions make it executable.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST_F(DownloadsNet, AFailedRepackageCutsTheTransferAndLeavesNothing) {
  gate_.open();
  core::testing::CapturedLog log;
  // The short sleep keeps the process alive for a moment, so the failure comes after a successful
  // start and not in place of one.
  set_ffmpeg(write_script(scratch_.path(), "ffmpeg-fails",
                          "echo 'cannot read: boom' >&2\nsleep 0.3\nexit 1"));
  const auto got = core::testing::run_tool(
      {"curl", "-s", "-o", (scratch_ / "f.mp4").string(), url("14", "?container=mp4")});
  EXPECT_NE(got.exit_code, 0);  // a transfer cut short, never a clean end
  ASSERT_TRUE(eventually([&] { return !downloads_->running(347).has_value(); }, kWait));
  const auto paths = file_names(downloads_folder(), 347);
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_FALSE(fs::exists(paths.finished));
  // What the program wrote to stderr is carried into the log entry, so the cause of a failure can
  // be read there.
  EXPECT_NE(log.text().find("warning download repackage failed part=347 stderr=cannot read: boom"),
            std::string::npos)
      << log.text();

  // A missing ffmpeg is refused before any answer is sent.
  set_ffmpeg(scratch_ / "no-such-ffmpeg");
  const auto refused = get(url("14", "?container=mp4"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(hv(refused, "retry-after"), "1");
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"not_ready","message":"the PC could not start ffmpeg for the download"}})");
}

// ffmpeg takes a source cut short for the end of the file and succeeds with a shorter copy.
TEST_F(DownloadsNet, ACutSourceFailsTheCopyAndALaterDownloadGetsAWholeOne) {
  gate_.open();
  core::testing::CapturedLog log;
  const auto paths = file_names(downloads_folder(), 350);
  // Title 17 leads to part 350, whose first GET is broken off by the peer after three fifths of
  // the file.
  const std::string target = url("17", "?container=mp4");
  const fs::path cut_file = scratch_ / "cut.mp4";
  const auto cut = core::testing::run_tool({"curl", "-s", "-o", cut_file.string(), target});
  EXPECT_NE(cut.exit_code, 0) << log.text();  // a transfer cut short, never a clean end
  ASSERT_TRUE(eventually([&] { return !downloads_->running(350).has_value(); }, kWait));
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_FALSE(fs::exists(paths.finished));
  const std::string text = log.text();
  // The text after input= shows that the failure was noticed on the reading side. The exit code of
  // ffmpeg could not show it, as it ends with success here.
  const std::string failed =
      "warning download repackage failed part=350 input=the upstream body broke off stderr=";
  // A log entry ends with an empty line, so cutting at the next double line break gives this entry
  // alone. The checks below then cannot be met, or broken, by some other entry.
  const auto at = text.find(failed);
  ASSERT_NE(at, std::string::npos) << text;
  // ffmpeg's complaint, without the URL it read from.
  const std::string line = text.substr(at, text.find("\n\n", at) - at);
  EXPECT_NE(line.find("Stream ends prematurely"), std::string::npos) << line;
  // The address, the reader parameter, the token and the part path must not get into the log
  // through ffmpeg's own messages.
  for (const std::string leak : {"127.0.0.1", "reader=", "pms-secret", "/library/parts/"}) {
    EXPECT_EQ(line.find(leak), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("download repackage finished part=350"), std::string::npos) << text;

  // The next download makes a copy of its own from the whole source and keeps it.
  const fs::path whole_file = scratch_ / "whole.mp4";
  const auto whole = core::testing::run_tool({"curl", "-s", "-o", whole_file.string(), target});
  EXPECT_EQ(whole.exit_code, 0) << log.text();
  ASSERT_TRUE(eventually([&] { return !downloads_->running(350).has_value(); }, kWait));
  ASSERT_TRUE(fs::exists(paths.finished)) << log.text();
  const std::string copy = server::testing::slurp(paths.finished);
  EXPECT_EQ(server::testing::slurp(whole_file), copy);
  EXPECT_LT(size_or_zero(cut_file), copy.size());
  EXPECT_EQ(downloads_->started(), 2u);
  // One read that was cut and one that was whole: the second download did not build on what the
  // first had left.
  EXPECT_EQ(part_requests("/library/parts/350/1/file.mkv"), 2u);
  const auto probe =
      core::testing::run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "csv=p=0", paths.finished.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // Half a second is left for rounding in the container. A copy made from three fifths of the
  // source would fall well short of this.
  EXPECT_GT(std::stod(probe.out), 11.5) << probe.out;  // the source lasts 12 seconds

  // And the one after that is served the kept copy.
  const auto again = get(target);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, copy);
  EXPECT_EQ(downloads_->started(), 2u);
}

TEST_F(DownloadsNet, AStalledRepackageIsStopped) {
  gate_.open();
  // Replaced before the first request, so that the run is judged by the limit of 1.5 seconds and
  // not by the fixture's hour.
  server_.state->downloads = downloads_ =
      Repackages::make(limits(std::chrono::milliseconds(1500)), roomy());
  core::testing::CapturedLog log;
  // With exec the sleep takes the place of the shell, so stopping the started process stops the
  // sleep itself. Otherwise a child could live on and keep the output pipes open.
  set_ffmpeg(write_script(scratch_.path(), "ffmpeg-hangs", "exec sleep 60"));
  const auto got = core::testing::run_tool(
      {"curl", "-s", "-o", (scratch_ / "s.mp4").string(), url("14", "?container=mp4")});
  EXPECT_NE(got.exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !downloads_->running(347).has_value(); }, kWait));
  // Both entries are expected: the stall is reported first as the reason, and the run then ends
  // the way any failed one does.
  EXPECT_NE(log.text().find("warning download repackage stalled part=347"), std::string::npos);
  EXPECT_NE(log.text().find("warning download repackage failed part=347"), std::string::npos);
}

TEST_F(DownloadsNet, AtMostTwoRunAtOnceAndTheServerStopEndsThem) {
  gate_.open();
  // The fixture's runs are never judged stalled here: they hang until the server stops.
  set_ffmpeg(write_script(scratch_.path(), "ffmpeg-hangs", "exec sleep 60"));
  const std::string port = std::to_string(server_.port);
  // Each transfer lasts as long as its run, so the clients need threads of their own while the
  // test goes on.
  std::vector<std::thread> clients;
  for (const char* key : {"14", "15"}) {
    clients.emplace_back([this, key] {
      core::testing::run_tool({"curl", "-s", "-o", "/dev/null", url(key, "?container=mp4")});
    });
  }
  const bool both = eventually(
      [&] { return downloads_->running(347).has_value() && downloads_->running(348).has_value(); },
      kWait);
  EXPECT_TRUE(both);
  // Empty until a receiver is taken, which happens only if both runs were seen at the same time.
  std::optional<StatusReceiver> status;
  if (both) {
    // Titles 14 and 15 hold both places, so the third is refused at once and not queued; the count
    // of started runs stays at 2.
    const auto third = get(url("16", "?container=mp4"));
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body,
              R"({"error":{"code":"not_ready","message":"the PC is already making MP4 copies )"
              R"(for other downloads; try again soon"}})");
    EXPECT_EQ(third.headers.count("retry-after"), 1u);
    EXPECT_EQ(downloads_->started(), 2u);
    // Taken while the run is alive. running() gives nothing once the run is over, but the receiver
    // kept here still shows how it ended.
    status = downloads_->running(347);
  }

  // The clients' transfers end with the runs.
  server_.state->stop.stop();
  // The joins return soon because the stop ends the transfers; without it each client would wait
  // for its 60 second sleep.
  for (auto& c : clients) c.join();
  EXPECT_TRUE(
      eventually([&] { return !downloads_->running(347) && !downloads_->running(348); }, kWait));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get(), RepackStatus::Failed);
}

TEST_F(DownloadsNet, NoRoomIsRefusedWithRetryAfter) {
  gate_.open();
  RepackSeams seams;
  // With 10 GiB kept free, a part of 5,000,000,000 bytes needs 15,737,418,240. The 12,000,000,000
  // given here are too few, while the 16,000,000,000 further down are enough.
  seams.free_bytes = [](const fs::path&) -> std::optional<std::uint64_t> {
    return 12'000'000'000ull;
  };
  server_.state->downloads = downloads_ = Repackages::make({}, seams);
  // The part is small, but 12 GB is less than 10 GiB of headroom plus 5 GB.
  plex::Part big;
  big.id = 900;
  big.size = 5'000'000'000ull;
  // Calls start directly, as the peer has no title of this size. The refusal comes back as an
  // error with its status, message and header, before any program is run.
  auto refused = start_on_server(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().message,
            "the PC's disk has no room for an MP4 copy of this title; download the original "
            "instead");
  EXPECT_EQ(refused.error().header,
            (std::optional<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));

  seams.free_bytes = [](const fs::path&) -> std::optional<std::uint64_t> {
    return 16'000'000'000ull;
  };
  // A new object takes over the changed seams and begins its own count, which is why one start is
  // expected at the end.
  server_.state->downloads = downloads_ = Repackages::make({}, seams);
  // Only the start matters here. That the script then exits with 1 shows up later in the status
  // and does not turn the accepted start into an error.
  set_ffmpeg(write_script(scratch_.path(), "ffmpeg-quick", "exit 1"));
  auto started = start_on_server(big);
  EXPECT_TRUE(started);
  EXPECT_EQ(downloads_->started(), 1u);
}

}  // namespace
}  // namespace keel::server::jellyfin::download
