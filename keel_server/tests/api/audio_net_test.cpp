// The audio route over real HTTP on 127.0.0.1, read with curl and ffmpeg: the audio-only view
// of a part's MP4 (decoded sound equal to the source's), a converted sound file in the cache,
// the refusals, and the process-wide layout cache.

#include <gtest/gtest.h>

#include "api/pool_only_view.hpp"
#include "api/serving_rig.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/server/api/audio.hpp"

namespace keel::server::api::media {
namespace {

namespace fs = std::filesystem;
using core::dto::ServingMode;
using core::library::MediaSource;
using core::library::PartEntry;
using core::testing::run_ffmpeg;
using core::testing::run_tool;
using testing::PublishedPart;
using testing::ServingRig;
using testing::slurp;
using Sound = std::variant<std::monostate, core::library::SoundSource, std::string>;

// Runs ffmpeg with a two-second 48 kHz tone as its first input. The caller's arguments follow, so
// they may add another input (film.mp4 adds a picture) and must end with the output path. It
// returns void because ASSERT_EQ needs that; a failure ends only this function, not its caller.
void make(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=2"};
  all.insert(all.end(), args.begin(), args.end());
  const auto r = run_ffmpeg(all);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Hashes the decoded samples of the first audio stream, not the file's bytes, so two containers
// with different layouts compare equal when their sound is the same. The input may be a path or a
// URL.
std::string sound_md5(const std::string& input) {
  const auto r = run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-map", "0:a:0", "-f", "md5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Fixture for the route tests. The media files are encoded once for the suite, while each test
// gets its own ServingRig, since gtest builds a new fixture object per test. Tests work on copies
// made by place(), so one that alters its file leaves the shared original as it was.
class AudioRoute : public ::testing::Test {
 protected:
  static inline std::unique_ptr<core::testing::TempDir> files;

  static void SetUpTestSuite() {
    files = std::make_unique<core::testing::TempDir>("keel-audio-");
    const fs::path d = files->path();
    // Sound and picture, interleaved, as a library file would be.
    make({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=2", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
          (d / "film.mp4").string()});
    // Fragments of 500000 microseconds split the two-second tone into about four pieces, and the
    // empty moov holds no sample tables. RefusalsCarryTheirAnswers expects this layout to be
    // refused.
    make({"-c:a", "aac", "-b:a", "64k", "-frag_duration", "500000", "-movflags",
          "frag_keyframe+empty_moov", (d / "fragmented.mp4").string()});
    make({"-af", "volume=0.5", "-c:a", "aac", "-b:a", "48k", (d / "converted.m4a").string()});
    // Calls run_ffmpeg directly because make() would add the tone, and this file must have no
    // audio stream.
    const auto r = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=1",
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               (d / "silent.mp4").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { files.reset(); }

  // Copies a fixture into the library (or the cache) and describes it as the library would.
  MediaSource place(const std::string& name, const fs::path& folder, std::string etag) {
    const fs::path to = folder / name;
    fs::copy_file(files->path() / name, to, fs::copy_options::overwrite_existing);
    // Read after the copy, so the recorded size and time are those of the copy that will be
    // served; the route compares them with the disk later.
    auto meta = rig.os.metadata(to);
    EXPECT_TRUE(meta);
    MediaSource m;
    m.path = to;
    m.etag = std::move(etag);
    m.mime = "video/mp4";
    m.size = meta->size;
    m.mtime_ms = meta->mtime_ms;
    return m;
  }

  // Builds a published part from optional media and optional sound. In Sound, monostate means
  // none, a SoundSource is a file to serve, and a string is a note explaining why there is no
  // sound yet. With neither media nor sound the part gets no entry at all, which is what the
  // "pending" refusal uses.
  static PublishedPart part(std::optional<MediaSource> media,
                            ServingMode mode = ServingMode::Direct, Sound sound = {}) {
    PublishedPart p{core::dto::PartRecord{.id = ServingRig::part_id()}, std::nullopt};
    p.record.playable.mode = mode;
    if (media || sound.index() != 0) {
      p.entry = PartEntry{std::move(media), {}, {}};
      if (auto* s = std::get_if<core::library::SoundSource>(&sound))
        p.entry->sound = core::library::SoundEntry(*s);
      if (auto* s = std::get_if<std::string>(&sound))
        p.entry->sound = core::library::SoundEntry(*s);
    }
    return p;
  }

  // The ids are plain text so that the refusal tests can also ask for malformed or unknown ones.
  std::string url(const std::string& part = ServingRig::part_id().text(),
                  const std::string& item = "i_aaaaaaaaaaaaaaaa") {
    return rig.url("/v1/items/" + item + "/parts/" + part + "/audio");
  }

  ServingRig rig;
};

TEST_F(AudioRoute, AudioOnlyViewOfThePartsMp4) {
  rig.publish({part(place("film.mp4", rig.lib(), "\"f1\""))});
  const std::string u = url();

  auto whole = rig.curl(u);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // The view's tag is the file's own tag with a suffix inside the quotes, "f1" becoming
  // "f1-audio-v1", so a client cannot mistake the cached full file for the audio-only view.
  EXPECT_EQ(whole.headers["etag"], "\"f1-audio-v1\"");
  EXPECT_EQ(whole.headers["content-type"], "audio/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(whole.body.size()));
  EXPECT_EQ(whole.headers.count("cache-control"), 0u);
  // Sound only, and the very same sound as the part's own file.
  const auto streams = run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", u});
  // ffprobe prints one line per stream, so a picture left in the view would add a "video" line.
  EXPECT_EQ(streams.out, "audio\n");
  EXPECT_EQ(sound_md5(u), sound_md5((rig.lib() / "film.mp4").string()));

  auto range = rig.curl(u, {"-H", "Range: bytes=100-299"});
  EXPECT_EQ(range.status, 206);
  // Both ends of an HTTP range are inclusive: 100-299 is 200 bytes, starting at offset 100.
  EXPECT_EQ(range.body, whole.body.substr(100, 200));
  EXPECT_EQ(range.headers["content-range"], "bytes 100-299/" + std::to_string(whole.body.size()));

  auto cached = rig.curl(u, {"-H", "If-None-Match: \"f1-audio-v1\""});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  // HEAD: the view's length, no body.
  auto head =
      rig.head("/v1/items/i_aaaaaaaaaaaaaaaa/parts/" + ServingRig::part_id().text() + "/audio");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(head.header("ETag"), "\"f1-audio-v1\"");
}

// The part has no media and is Pending, yet its SoundSource alone is enough for a 200. The file
// goes out byte for byte under the tag given in the SoundSource, without the suffix that the view
// of an MP4 gets.
TEST_F(AudioRoute, ConvertedSoundFileIsServedEvenWhileTheMediaIsPending) {
  const MediaSource converted = place("converted.m4a", rig.cache(), "\"c1\"");
  core::library::SoundSource sound{converted.path, "\"c1-tc\"", "audio/mp4", converted.size, 0};
  rig.publish({part(std::nullopt, ServingMode::Pending, sound)});

  auto got = rig.curl(url());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, slurp(converted.path));
  EXPECT_EQ(got.headers["etag"], "\"c1-tc\"");
  EXPECT_EQ(got.headers["content-type"], "audio/mp4");
  // A range without a start asks for the last bytes, here the final 10 of the file.
  auto range = rig.curl(url(), {"-H", "Range: bytes=-10"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, got.body.substr(got.body.size() - 10));
  EXPECT_EQ(rig.curl(url(), {"-H", "If-None-Match: \"c1-tc\""}).status, 304);
}

// Opening the sound file looks at the disk: on the blocking pool, never on a connection's
// thread.
TEST_F(AudioRoute, OpensItsFileOnTheBlockingPool) {
  auto view = std::make_shared<testing::PoolOnlyView>();
  // Swapped in before the request, so the route's file access goes through the counting view. The
  // test keeps its own shared pointer to read the counters afterwards.
  rig.server.state->fs = view;
  const MediaSource converted = place("converted.m4a", rig.cache(), "\"c1\"");
  core::library::SoundSource sound{converted.path, "\"c1-tc\"", "audio/mp4", converted.size, 0};
  rig.publish({part(std::nullopt, ServingMode::Pending, sound)});
  auto got = rig.curl(url());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, slurp(converted.path));
  // Proves that the view was used at all; without it, a count of zero off the pool would also pass
  // if the route had bypassed the view.
  EXPECT_GE(view->calls.load(), 1);
  EXPECT_EQ(view->off_pool.load(), 0);
}

TEST_F(AudioRoute, RefusalsCarryTheirAnswers) {
  struct Case {
    std::string name;
    PublishedPart part;
    // The id put in the URL, kept apart from the published part so that "unknown part" can ask for
    // an id that was not published.
    std::string part_text;
    int status;
    std::string message;
  };
  const std::string pid = ServingRig::part_id().text();
  const MediaSource film = place("film.mp4", rig.lib(), "\"f1\"");
  MediaSource weak = film;
  // A weak tag does not promise identical bytes, which range requests depend on, so the route
  // answers 500 instead of deriving a tag from it.
  weak.etag = "W/\"f1\"";
  MediaSource empty = film;
  empty.etag = "\"\"";
  // A file outside the library folders and the cache is never opened.
  MediaSource outside = film;
  // Only the path differs from film; the bytes and recorded size still match, so the refusal can
  // come only from the folder.
  outside.path = files->path() / "film.mp4";
  // The "note" case also has playable media in Direct mode, so its 409 shows that a note takes
  // precedence over extracting the sound from the MP4.
  const std::vector<Case> cases{
      {"note", part(film, ServingMode::Direct, std::string("the sound is being converted")), pid,
       409, "the sound is being converted"},
      {"malformed part", part(film), "p_1", 400, "malformed part id"},
      {"unknown part", part(film), ServingRig::part_id(5).text(), 404, "no such part"},
      {"pending", part(std::nullopt, ServingMode::Pending), pid, 409, "this part is not ready yet"},
      {"weak etag", part(weak), pid, 500, "the file has no usable validator"},
      {"empty etag", part(empty), pid, 500, "the file has no usable validator"},
      {"no sound", part(place("silent.mp4", rig.lib(), "\"s1\"")), pid, 404,
       "this part has no audio track"},
      {"fragmented", part(place("fragmented.mp4", rig.lib(), "\"g1\"")), pid, 409,
       "the sound of this part cannot be served: fragmented MP4 is not supported"},
      {"outside", part(outside), pid, 409, "its folder is not one of the library folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.publish({c.part});
    auto got = rig.curl(url(c.part_text));
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.body.find(c.message), std::string::npos) << got.body;
  }
  // Publishes a servable part again, so the 400 below is due to the item id alone.
  rig.publish({part(film)});
  auto bad_item = rig.curl(url(pid, "film"));
  EXPECT_EQ(bad_item.status, 400);
  EXPECT_NE(bad_item.body.find("malformed item id"), std::string::npos);
}

TEST_F(AudioRoute, FileChangedUnderTheViewIsNotServedStale) {
  const MediaSource film = place("film.mp4", rig.lib(), "\"f1\"");
  rig.publish({part(film)});
  // Shows that the file was servable before the change, and lets the route do any caching first,
  // so the second request must notice the change despite it.
  ASSERT_EQ(rig.curl(url()).status, 200);
  // Grown on disk: the recorded size no longer matches.
  std::ofstream(film.path, std::ios::app) << "more";
  // The temporary stream closed at the end of its statement, so the four added bytes are on disk
  // before this request.
  auto got = rig.curl(url());
  EXPECT_EQ(got.status, 409);
  EXPECT_NE(got.body.find("the file changed on disk"), std::string::npos) << got.body;
}

TEST(AudioLayoutCache, ReusesLayoutsAndDropsTheLeastRecentlyUsed) {
  core::testing::TempDir dir("keel-audio-lru-");
  const fs::path p = dir.path() / "a.m4a";
  const auto r = run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", p.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  core::OsFileSystem os;
  auto source = os.open_read(p);
  ASSERT_TRUE(source);
  // Keys differ only in the tag, and all read the same open file. The layouts are therefore alike
  // in content, and the checks below compare pointers to tell a reused layout from a rebuilt one.
  const auto key = [&](int n) {
    return AudioLayoutKey{p, "\"lru-" + std::to_string(n) + "\"", 1, 2, ServingMode::Direct};
  };
  const auto layout = [&](int n) {
    auto l = cached_audio_layout(key(n), **source);
    EXPECT_TRUE(l);
    return l ? *l : nullptr;
  };

  // Keeps every first layout alive after the cache drops it, so a rebuilt one cannot land at the
  // same address and pass for a hit.
  std::vector<std::shared_ptr<const core::mp4::AudioLayout>> first;
  for (int i = 0; i < static_cast<int>(kAudioLayoutEntries); ++i) first.push_back(layout(i));
  EXPECT_EQ(layout(0), first[0]);  // a hit, and now the most recently used
  // Must be a key the loop did not fill, so kAudioLayoutEntries may not exceed 24.
  layout(24);                      // pushes out 1, the least recently used
  EXPECT_EQ(layout(0), first[0]);
  // This miss stores key 1 again and so pushes out 2, by now the oldest. That is why the next
  // check uses 3, which is still held.
  EXPECT_NE(layout(1), first[1]);
  EXPECT_EQ(layout(3), first[3]);
  // A key of another mode is another file.
  auto other = key(3);
  other.mode = ServingMode::Patched;
  EXPECT_NE(*cached_audio_layout(other, **source), first[3]);
}

}  // namespace
}  // namespace keel::server::api::media
