// The media route over real HTTP on 127.0.0.1, read with curl, ffprobe and ffmpeg: a plain
// MP4, a patched hev1 MP4, a Blu-ray folder and image, every Range form, the validators, HEAD,
// refusals, and a file changed while it is being sent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api/pool_only_view.hpp"
#include "disc/mpls_builder.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/library_port.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::api::media {
namespace {

namespace fs = std::filesystem;
using core::dto::ServingMode;
using core::library::MediaSource;
using core::testing::run_ffmpeg;
using core::testing::run_tool;

// Reads in binary mode so the bytes can be compared with an HTTP body. A file that cannot be
// opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Serves whatever snapshot the fixture's publish() last stored in snap, which is null until then.
// Nothing locks snap, so a test publishes first and sends its requests afterwards.
class FixedLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snap;
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return snap; }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

// One row for publish(): mode and reason become the playable fields, detail becomes state_detail,
// and media becomes the part's entry in the part index. With no media the part is still listed but
// has nothing to serve.
struct Part {
  std::string id;
  ServingMode mode = ServingMode::Direct;
  std::optional<MediaSource> media;
  std::optional<std::string> detail;
  std::optional<std::string> reason;
};

// Replaces only the last letter, so 0 ends in 'a' and 9 in 'j'. Keep n between 0 and 25 to stay
// within lower-case letters.
std::string part_id(int n) {
  std::string id = "p_aaaaaaaaaaaaaaa";
  id += static_cast<char>('a' + n);
  return id;
}

// Makes an H.264 clip in the 192-byte packet form that Blu-ray uses. Without B-frames the packets
// are stored in display order, which lets the film test demand rising timestamps. The offset moves
// the clip's own clock, so two clips can carry unrelated times.
bool make_clip(const fs::path& out, const std::string& pattern, double seconds, double offset) {
  const auto r = run_ffmpeg({"-f",
                             "lavfi",
                             "-i",
                             pattern + "=size=320x180:rate=24",
                             "-t",
                             std::to_string(seconds),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-bf",
                             "0",
                             "-g",
                             "12",
                             "-pix_fmt",
                             "yuv420p",
                             "-output_ts_offset",
                             std::to_string(offset),
                             "-f",
                             "mpegts",
                             "-mpegts_m2ts_mode",
                             "1",
                             out.string()});
  // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value; the caller
  // acts on the bool instead.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

// Turns ffprobe's start and duration in seconds into in and out points on the 45 kHz clock that
// Blu-ray playlists use. A clip starting at 1.4 s and lasting 1 s gives 63000 and 108000.
std::pair<std::uint32_t, std::uint32_t> clip_times(const fs::path& clip) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=start_time,duration",
                           "-of", "csv=p=0", clip.string()});
  double start = 0, duration = 0;
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%lf,%lf", &start, &duration), 2) << r.out;
  // Rounded, not truncated: a product that falls a hair under a whole tick would otherwise lose
  // one.
  const auto in = static_cast<std::uint32_t>(std::lround(start * 45000));
  return {in, in + static_cast<std::uint32_t>(std::lround(duration * 45000))};
}

struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class MediaRoute : public ::testing::Test {
 protected:
  // Built once and shared by the whole suite because encoding is slow, so a test that adds a file
  // under lib removes it again.
  static inline std::unique_ptr<core::testing::TempDir> dir;
  // Set only at the very end of SetUpTestSuite. A failed ASSERT or the early return leaves it
  // false, and SetUp then fails the test instead of running it on half-made fixtures.
  static inline bool ready = false;

  static void SetUpTestSuite() {
    dir = std::make_unique<core::testing::TempDir>("keel-media-");
    const fs::path lib = dir->path() / "lib";
    fs::create_directories(lib / "Film/BDMV/STREAM");
    fs::create_directories(dir->path() / "cache");
    auto ok = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=1", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                          (lib / "direct.mp4").string()});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    // The hev1 tag is forced because the patch test depends on it: there the plan must be Patched
    // and the served stream must show hvc1.
    ok = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=1", "-c:v",
                     "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-tag:v",
                     "hev1", (lib / "hev1.mp4").string()});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    const fs::path stream = lib / "Film/BDMV/STREAM";
    // One second at 24 frames a second gives 24 pictures a clip, the source of the 48 packets
    // expected from the joined film. The second clip's clock starts about 10 s after the first's.
    if (!make_clip(stream / "00001.m2ts", "testsrc2", 1.0, 0) ||
        !make_clip(stream / "00002.m2ts", "testsrc", 1.0, 10)) {
      return;
    }
    // Measured from the finished clips, since the muxer can add a start delay of its own on top of
    // the requested offset.
    const auto [in1, out1] = clip_times(stream / "00001.m2ts");
    const auto [in2, out2] = clip_times(stream / "00002.m2ts");
    // Just the eight-character header followed by zeros, 120 bytes in all.
    std::vector<std::uint8_t> index{'I', 'N', 'D', 'X', '0', '2', '0', '0'};
    index.resize(120, 0);
    core::OsFileSystem os;
    ASSERT_TRUE(os.write_atomic(lib / "Film/BDMV/index.bdmv", index));
    core::disc::test_support::MplsSpec main;
    main.items = {{"00001", in1, out1}, {"00002", in2, out2}};
    main.video = {core::disc::test_support::video_stream(0x1B, 6, 1)};
    fs::create_directories(lib / "Film/BDMV/PLAYLIST");
    ASSERT_TRUE(os.write_atomic(lib / "Film/BDMV/PLAYLIST/00000.mpls",
                                core::disc::test_support::build_mpls(main)));
    // Runs last because the image is a copy of the finished folder, with its index, playlist and
    // clips. The contents of Film, not Film itself, land at the root of the image.
    const auto g = run_tool({"genisoimage", "-quiet", "-udf", "-iso-level", "3", "-V", "FILM", "-o",
                             (lib / "film.iso").string(), (lib / "Film").string()});
    ASSERT_EQ(g.exit_code, 0) << g.err;
    ready = true;
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ready) << "fixtures could not be made";
    lib = dir->path() / "lib";
    // Only lib is a library folder here, so a path elsewhere is refused by the route.
    auto policy = core::PathPolicy::resolve(os, {lib}, dir->path() / "cache");
    ASSERT_TRUE(policy);
    // The sender needs a first value, so it can be made only once the policy is resolved, and it
    // must exist before the subscribe call below.
    policy_tx.emplace(std::make_shared<const core::PathPolicy>(std::move(*policy)));
    server.state->fs = std::make_shared<core::OsFileSystem>();
    // The same cache object as the test's own, so a plan computed by the test is already there
    // when the route looks for it.
    server.state->plans = plans;
    server.state->opened_media = std::make_shared<api::media::OpenCache>();
    server.state->policy.emplace(policy_tx->subscribe());
    server.state->library = library;
  }

  // Records the file as it is on disk now, so call it after the last write: the route answers 409
  // when the recorded time no longer matches. The etag includes its own quotes, and the type is
  // video/mp4 whatever the file's extension.
  MediaSource file(const fs::path& p, std::string etag = "\"e1\"") {
    auto meta = os.metadata(fs::canonical(p));
    EXPECT_TRUE(meta);
    MediaSource m;
    m.path = fs::canonical(p);
    m.etag = std::move(etag);
    m.mime = "video/mp4";
    m.size = meta->size;
    m.mtime_ms = meta->mtime_ms;
    return m;
  }

  // The size is the length of the assembled film, not that of the folder or the image. The etag
  // comes from the file name, so the folder and the image get different ones.
  MediaSource disc(const fs::path& p) {
    auto film = core::disc::film(os, p);
    EXPECT_TRUE(film && *film);
    MediaSource m;
    m.kind = MediaSource::Kind::BlurayFilm;
    m.path = p;
    m.etag = "\"d-" + p.filename().string() + "\"";
    m.mime = "application/octet-stream";
    m.size = (*film)->len;
    return m;
  }

  // Publishes one title holding these parts.
  void publish(const std::vector<Part>& parts) {
    // The same id that url() uses by default.
    core::dto::ItemRecord item{.id = *core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
    for (const auto& p : parts) {
      core::dto::PartRecord r{.id = *core::dto::PartId::parse(p.id)};
      r.playable.mode = p.mode;
      r.playable.reason = p.reason;
      r.state_detail = p.detail;
      item.parts.push_back(std::move(r));
    }
    // Built in two steps: a plain snapshot works out the indexes and counts from the items, then
    // its part index is edited to add the media and everything is put together in a second
    // snapshot.
    core::library::LibrarySnapshot plain(1, 0, {item});
    core::library::PartIndex::Editor index{plain.part_index()};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The slot stays as the plain snapshot made it, which the route reports as a part with no
      // playable file yet.
      if (!parts[i].media) continue;
      const auto id = *core::dto::PartId::parse(parts[i].id);
      auto slot = *index.find(id);
      slot.entry = std::make_shared<const core::library::PartEntry>(
          core::library::PartEntry{parts[i].media, {}});
      index.put(id, slot);
    }
    library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        1, 0, plain.items(), plain.item_index(), std::move(index).done(),
        core::library::ThumbIndex{}, plain.counts());
  }

  std::string url(const std::string& part, const std::string& item = "i_aaaaaaaaaaaaaaaa") {
    return "http://127.0.0.1:" + std::to_string(server.port) + "/v1/items/" + item + "/parts/" +
           part + "/media";
  }

  // The body and headers go to files, which leaves the status code alone on standard output.
  // Without an HTTP answer the status is 0. If a header is repeated, the last value wins.
  Fetched curl(const std::string& u, std::vector<std::string> extra = {}) {
    const fs::path body = dir->path() / "body.bin";
    const fs::path head = dir->path() / "head.txt";
    std::vector<std::string> argv{"curl", "-s",          "-o", body.string(),
                                  "-D",   head.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(u);
    const auto r = run_tool(argv);
    Fetched f;
    f.status = std::atoi(r.out.c_str());
    std::istringstream in(read_all(head));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      // Skips the status line and the closing blank line.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Steps over the colon and the one space after it, so a line such as "ETag: x" gives "x".
      f.headers[name] = line.substr(colon + 2);
    }
    // An answer with no body may leave no file at all. Removing the file afterwards keeps this
    // body from being taken for that of a later 304.
    f.body = fs::exists(body) ? read_all(body) : "";
    fs::remove(body);
    return f;
  }

  std::string probe(const std::string& u, const char* entry) {
    const auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             entry, "-of", "csv=p=0", u});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Hashes decoded pictures, so two inputs can be compared by what they show even when their
  // container bytes differ.
  std::string frame_md5(const std::string& input) {
    const auto r = run_tool(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-map", "0:v", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the frame lines: the header names the input.
    std::string out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') out += line + "\n";
    }
    return out;
  }

  core::OsFileSystem os;
  fs::path lib;
  std::shared_ptr<core::mp4::PlanCache> plans = std::make_shared<core::mp4::PlanCache>();
  std::shared_ptr<FixedLibrary> library = std::make_shared<FixedLibrary>();
  std::optional<core::WatchSender<std::shared_ptr<const core::PathPolicy>>> policy_tx;
  // Declared last and therefore destroyed first, while the library, plans and policy sender it was
  // given still exist.
  testing::TestServer server;
};

TEST_F(MediaRoute, DirectMp4WithEveryRangeForm) {
  publish({{part_id(0), ServingMode::Direct, file(lib / "direct.mp4")}});
  const std::string bytes = read_all(lib / "direct.mp4");
  const std::string n = std::to_string(bytes.size());
  const std::string u = url(part_id(0));

  auto whole = curl(u);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.headers["etag"], "\"e1\"");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["content-length"], n);
  EXPECT_EQ(probe(u, "stream=codec_name"), "h264\n");

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::uint64_t len = bytes.size();
  // With a file of 1000 bytes, "bytes=-50" means 950-999/1000, and "bytes=1000-" starts one past
  // the last byte and gets 416. A request for several ranges is answered with the whole file and
  // status 200.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/" + n, bytes.substr(0, 100)},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(len - 1) + "/" + n, bytes.substr(100)},
      {"bytes=-50", 206,
       "bytes " + std::to_string(len - 50) + "-" + std::to_string(len - 1) + "/" + n,
       bytes.substr(len - 50)},
      {"bytes=0-1,5-6", 200, "", bytes},
      {"bytes=" + n + "-", 416, "bytes */" + n, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto f = curl(u, {"-H", "Range: " + c.range});
    EXPECT_EQ(f.status, c.status);
    // The body is an error message here, not file bytes, so it is searched for the error code.
    if (c.status == 416) {
      EXPECT_EQ(f.headers["content-range"], c.content_range);
      EXPECT_NE(f.body.find("range_not_satisfiable"), std::string::npos) << f.body;
      continue;
    }
    EXPECT_EQ(f.headers.count("content-range") ? f.headers["content-range"] : "", c.content_range);
    EXPECT_EQ(f.body, c.body);
  }

  // If-Range asks for the part only if the file is still the version the client holds. On a
  // mismatch the whole file comes back, so bytes of two versions are never joined.
  auto matching = curl(u, {"-H", "Range: bytes=0-9", "-H", "If-Range: \"e1\""});
  EXPECT_EQ(matching.status, 206);
  EXPECT_EQ(matching.body, bytes.substr(0, 10));
  auto stale = curl(u, {"-H", "Range: bytes=0-9", "-H", "If-Range: \"old\""});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, bytes);

  auto cached = curl(u, {"-H", "If-None-Match: \"e1\""});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(cached.headers["etag"], "\"e1\"");
  EXPECT_EQ(cached.headers.count("content-type"), 0u);

  // HEAD over one connection: if a body followed either head, the last answer would not parse.
  testing::RawClient raw(server.port);
  const std::string path = "/v1/items/i_aaaaaaaaaaaaaaaa/parts/" + part_id(0) + "/media";
  raw.send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // A HEAD answer states the length but sends no bytes, so the reader is called with true here and
  // without it for the GET below.
  auto head = raw.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), n);
  raw.send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=5-14\r\n\r\n");
  auto head_range = raw.read_response(true);
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.header("Content-Length"), "10");
  EXPECT_EQ(head_range.header("Content-Range"), "bytes 5-14/" + n);
  raw.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-3\r\n\r\n");
  auto after = raw.read_response();
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, bytes.substr(0, 4));
}

TEST_F(MediaRoute, PatchedHev1IsSeenAsHvc1WithTheSameFrames) {
  const fs::path original = lib / "hev1.mp4";
  auto plan = plans->get_or_compute(os, fs::canonical(original));
  ASSERT_TRUE(plan) << plan.error().text();
  // Makes sure the fixture really takes the patched path; with another kind of plan the checks
  // below would say nothing about patching.
  ASSERT_EQ((*plan)->kind, core::mp4::PlanKind::Patched);
  auto media = file(original, "\"h1-tag-v1\"");
  publish({{part_id(0), ServingMode::Patched, media}});
  const std::string u = url(part_id(0));
  EXPECT_EQ(probe(u, "stream=codec_tag_string"), "hvc1\n");
  EXPECT_EQ(frame_md5(u), frame_md5(original.string()));
  auto f = curl(u);
  EXPECT_EQ(f.status, 200);
  // Both tags are four letters long, so the swap leaves the size and the byte offsets alone.
  EXPECT_EQ(f.body.size(), fs::file_size(original));
  EXPECT_NE(f.body, read_all(original));  // the tag is patched, the file is not
}

TEST_F(MediaRoute, BluRayFolderAndImagePlayAsOneFilm) {
  publish({{part_id(0), ServingMode::Remuxed, disc(lib / "Film")},
           {part_id(1), ServingMode::Remuxed, disc(lib / "film.iso")}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string times = probe(url(part_id(i)), "packet=pts_time");
    std::istringstream in(times);
    double last = -1;
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // stod takes the leading number and ignores whatever ffprobe prints after it on the line.
      const double t = std::stod(line);
      EXPECT_GT(t, last) << "packet " << count;
      last = t;
      ++count;
    }
    // Two clips of 24 pictures: none may be lost or repeated where they join.
    EXPECT_EQ(count, 48);
    auto head = curl(url(part_id(i)), {"-I"});
    EXPECT_EQ(head.headers["content-type"], "application/octet-stream");
  }
}

TEST_F(MediaRoute, RefusalsAndNotReadyAnswers) {
  core::testing::TempDir outside("keel-outside-");
  const auto secret = outside.write_file("secret.mp4", "secret bytes");
  fs::create_symlink(secret, lib / "link.mp4");
  auto out = file(secret);
  // file() resolves links, so calling it on link.mp4 would record the outside target. It is called
  // on a real library file and the path is then swapped for the link.
  auto via_link = file(lib / "direct.mp4");
  via_link.path = lib / "link.mp4";
  // The length of "secret bytes", so the recorded size matches the link's target and cannot be the
  // cause of the refusal.
  via_link.size = 12;
  auto touched = file(lib / "direct.mp4");
  // The recorded time is now 5 s earlier than the one on disk, as if the file had been rewritten
  // after the library read it.
  touched.mtime_ms -= 5000;
  publish({
      {part_id(0), ServingMode::Direct, out},
      {part_id(1), ServingMode::Direct, via_link},
      {part_id(2), ServingMode::Pending, file(lib / "direct.mp4"), "probing\nnow"},
      {part_id(3), ServingMode::Unsupported, std::nullopt, "detail", "odd codec"},
      {part_id(4), ServingMode::Unsupported, file(lib / "direct.mp4")},
      {part_id(5), ServingMode::Direct, std::nullopt},
      {part_id(6), ServingMode::Direct, touched},
  });
  struct Case {
    std::string url;
    int status;
    std::string message;
  };
  // Three results are easy to miss: the line break in part 2's detail comes out as a space, part 3
  // shows its reason and not its detail, and part 4 plays although marked Unsupported, because it
  // has media. An item id must be well formed but need not be the one that holds the part:
  // i_bbbbbbbbbbbbbbbb still gives 200.
  const Case cases[] = {
      // A file in no library folder: the user can add its folder.
      {url(part_id(0)), 409,
       "this title cannot be played: its folder is not one of the library folders; add the "
       "folder in Settings to play it"},
      {url(part_id(1)), 404, "no such file"},
      {url(part_id(2)), 409, "this part is not ready yet: probing now"},
      {url(part_id(3)), 409, "this part cannot be played: odd codec"},
      {url(part_id(4)), 200, ""},
      {url(part_id(5)), 409, "this part has no playable file yet"},
      {url(part_id(6)), 409, "the file changed on disk; the library is being refreshed"},
      {url(part_id(4), "i_bbbbbbbbbbbbbbbb"), 200, ""},
      {url(part_id(4), "i_short"), 400, "malformed item id"},
      {url("p_1", "i_aaaaaaaaaaaaaaaa"), 400, "malformed part id"},
      {url(part_id(9)), 404, "no such part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto f = curl(c.url);
    EXPECT_EQ(f.status, c.status);
    // The added quotes make the message match as a complete JSON string, not as the start of a
    // longer one. Cases that answer 200 have no message to look for.
    if (!c.message.empty())
      EXPECT_NE(f.body.find("\"" + c.message + "\""), std::string::npos) << f.body;
  }
  fs::remove(lib / "link.mp4");
}

TEST_F(MediaRoute, ManyChunksArriveWholeAndInOrder) {
  const fs::path big = lib / "many.bin";
  // 5 MiB and 123 bytes, so the data does not end on a MiB boundary.
  std::string bytes(5 * (1 << 20) + 123, '\0');
  // Gives 0, 2, 4, 7 and so on, repeating every 768 bytes. That does not divide 1 MiB, so two
  // swapped MiB blocks would show up as a difference.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 3);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // file() records its size.
  std::ofstream(big, std::ios::binary) << bytes;
  publish({{part_id(0), ServingMode::Direct, file(big)}});
  auto f = curl(url(part_id(0)));
  EXPECT_EQ(f.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of bytes.
  EXPECT_TRUE(f.body == bytes) << f.body.size();
  auto tail = curl(url(part_id(0)), {"-H", "Range: bytes=1000-"});
  EXPECT_TRUE(tail.body == bytes.substr(1000)) << tail.body.size();
  fs::remove(big);
}

// Opening a part, the fence's look at its path after a chunk and before a kept opening serves
// the next range: each may wait on slow storage, so none is made on a connection's thread.
TEST_F(MediaRoute, LooksAtServedPathsOnlyOnTheBlockingPool) {
  // Replaces the server's view only. The fixture's file() looks through its own os, so the test's
  // looks are not counted.
  auto view = std::make_shared<testing::PoolOnlyView>();
  server.state->fs = view;
  const fs::path big = lib / "looked.bin";
  std::string bytes(5 * (1 << 20) + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 5 / 3);
  std::ofstream(big, std::ios::binary) << bytes;
  publish({{part_id(0), ServingMode::Direct, file(big)}});
  const auto whole = curl(url(part_id(0)));
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
  // These follow a full read of the same part, so they also cover ranges served from an opening
  // that was kept.
  for (const char* range : {"bytes=0-99", "bytes=3000000-", "bytes=-10"}) {
    const auto part = curl(url(part_id(0)), {"-H", std::string("Range: ") + range});
    EXPECT_EQ(part.status, 206) << range;
  }
  // Guards the next check: zero calls off the pool would prove nothing if the view had never been
  // asked.
  EXPECT_GE(view->calls.load(), 2);
  EXPECT_EQ(view->off_pool.load(), 0);
  fs::remove(big);
}

TEST_F(MediaRoute, AFileChangedWhileSentEndsTheAnswerShort) {
  const fs::path big = lib / "big.bin";
  {
    // The inner block closes the stream, so all 48 MiB are on disk before the size is recorded.
    std::ofstream f(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 48; ++i) f << block;
  }
  publish({{part_id(0), ServingMode::Direct, file(big)}});
  testing::RawClient client(server.port);
  client.send("GET /v1/items/i_aaaaaaaaaaaaaaaa/parts/" + part_id(0) +
              "/media HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char first[1];
  // One byte proves that the answer has begun. The client then stops reading, and 48 MiB is far
  // more than socket buffers normally hold, so most of the file is still unsent when it changes.
  boost::asio::read(client.socket(), boost::asio::buffer(first));
  std::ofstream(big, std::ios::app) << "x";
  const std::string rest = client.read_to_end();
  // The first byte, the H, was already taken above.
  EXPECT_TRUE(rest.starts_with("TTP/1.1 200")) << rest.substr(0, 300);
  // The full length was promised before the change, so a client can tell from the missing bytes
  // that the answer was cut off.
  EXPECT_NE(rest.find("Content-Length: " + std::to_string(48u << 20)), std::string::npos);
  // rest also holds the headers, and even with them it must stay below the file's 50331648 bytes.
  EXPECT_LT(rest.size(), 48u << 20);
  fs::remove(big);
}

}  // namespace
}  // namespace keel::server::api::media
