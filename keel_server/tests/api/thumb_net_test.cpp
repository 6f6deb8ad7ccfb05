// The thumbnail route over real HTTP on 127.0.0.1 with curl and ffprobe: scaled pictures,
// the memory cache, pictures sent unchanged, 304 from the snapshot alone, the refusals, and
// the hurried thumbnail job.

#include <gtest/gtest.h>

#include <mutex>

#include "api/serving_rig.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/server/api/thumb.hpp"

namespace keel::server::api::thumb {
namespace {

namespace fs = std::filesystem;
using core::library::JobKey;
using core::library::ThumbEntry;
using core::testing::run_ffmpeg;
using core::testing::run_tool;
using testing::PublishedPart;
using testing::slurp;
using testing::ServingRig;
using testing::write_all;

// Stands in for the job queue and keeps only the calls to reprioritize(), which is how the route
// hurries a thumbnail. The other methods do nothing or return a fixed answer.
class RecordingJobs final : public core::library::JobControl {
 public:
  core::library::EnqueueResult enqueue(core::library::JobRequest) override {
    return core::library::EnqueueResult::Queued;
  }
  void reprioritize(const JobKey& key, std::uint8_t priority) override {
    // The call comes while the server handles a request, so the list is guarded against the test
    // reading it at the same time.
    std::lock_guard lock(mutex);
    hurried.emplace_back(key, priority);
  }
  void cancel(const JobKey&, std::uint64_t, std::int64_t) override {}
  void set_paused(bool) override {}
  core::library::JobsSnapshot snapshot() const override { return {}; }

  std::mutex mutex;
  std::vector<std::pair<JobKey, std::uint8_t>> hurried;
};

class ThumbRoute : public ::testing::Test {
 protected:
  // Both source pictures are made once for the suite and named after their size. Tests read them
  // and place copies in the cache folder of their own rig.
  static inline std::unique_ptr<core::testing::TempDir> files;
  static void SetUpTestSuite() {
    files = std::make_unique<core::testing::TempDir>("keel-thumbs-");
    for (const char* size : {"1920x1080", "480x270"}) {
      const auto r =
          run_ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size, "-frames:v", "1",
                      (files->path() / (std::string(size) + ".jpg")).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { files.reset(); }

  // Hands the recorder to the server before the test sends its first request. Ownership is shared,
  // so the test can go on reading the list.
  void SetUp() override { rig.server.state->jobs = jobs; }

  // Places `bytes` as the title's thumbnail in the cache folder and publishes it.
  ThumbEntry place(std::string_view bytes, const std::string& name = "t.jpg") {
    const fs::path p = rig.cache() / name;
    write_all(p, bytes);
    // The size is recorded with the path and the tag. A file whose length no longer equals it is
    // answered with 409, so a test that rewrites the file must keep the length unless it wants
    // that answer.
    ThumbEntry t{p, "\"tabc-" + std::to_string(bytes.size()) + "\"", bytes.size()};
    publish(t);
    return t;
  }
  // Publishes the title with or without a thumbnail. The part matters only for the job: its id is
  // what a hurried thumbnail job is keyed by, and without a part there is no such key.
  void publish(std::optional<ThumbEntry> thumb, bool with_part = true) {
    std::vector<PublishedPart> parts;
    if (with_part) parts.push_back({core::dto::PartRecord{.id = ServingRig::part_id(2)}, {}});
    rig.publish(parts, std::move(thumb));
  }

  // The query is appended as it is and must bring its own question mark.
  std::string url(const std::string& query = "", const std::string& item = "i_aaaaaaaaaaaaaaaa") {
    return rig.url("/v1/items/" + item + "/thumb" + query);
  }

  // The width and height of a JPEG answer, as ffprobe decodes it.
  std::string size_of(const std::string& body) {
    const fs::path p = rig.dir.path() / "answer.jpg";
    write_all(p, body);
    // ffprobe joins the two numbers with "x" and ends the line, so callers compare with text such
    // as "320x180\n", newline included.
    const auto r = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                             "-of", "csv=p=0:s=x", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  ServingRig rig;
};

TEST_F(ThumbRoute, ScaledToTheWidthAndThenServedFromMemory) {
  const std::string full = slurp(files->path() / "1920x1080.jpg");
  const ThumbEntry t = place(full);
  auto got = rig.curl(url("?w=320"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(size_of(got.body), "320x180\n");
  // The width is put inside the quotes of the stored tag, so each width of one picture has a tag
  // of its own.
  EXPECT_EQ(got.headers["etag"], "\"tabc-" + std::to_string(full.size()) + "-w320\"");
  EXPECT_EQ(got.headers["content-type"], "image/jpeg");
  EXPECT_EQ(got.headers["cache-control"], "max-age=3600");
  // HEAD reaches the same handler: the headers of GET, no body.
  auto head = rig.head("/v1/items/i_aaaaaaaaaaaaaaaa/thumb?w=320");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(head.header("ETag"), got.headers["etag"]);
  // Without a query the width is 640. The next two requests meet the limits: 0 is raised to 160
  // and 2000 is lowered to 1280, with the 16:9 shape kept.
  EXPECT_EQ(size_of(rig.curl(url()).body), "640x360\n");
  EXPECT_EQ(size_of(rig.curl(url("?w=0")).body), "160x90\n");
  EXPECT_EQ(size_of(rig.curl(url("?w=2000")).body), "1280x720\n");

  // Same size, other bytes: a second request is answered from the cache, not from the file.
  write_all(t.path, std::string(full.size(), 'x'));
  // The length was kept on purpose: the request for width 400 below reads the file, and another
  // length would get the 409 answer instead of the bytes.
  auto again = rig.curl(url("?w=320"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, got.body);
  // Ranges count in the scaled picture, not in the file. Both ends are included, so 2-11 is ten
  // bytes.
  auto range = rig.curl(url("?w=320"), {"-H", "Range: bytes=2-11"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, got.body.substr(2, 10));
  // A width not asked before reads the file again, which is no JPEG now: sent as it is.
  EXPECT_EQ(rig.curl(url("?w=400")).body, std::string(full.size(), 'x'));

  // 304 from the snapshot alone, even with the file gone; the stored tag does not match.
  fs::remove(t.path);
  auto cached = rig.curl(url("?w=320"), {"-H", "If-None-Match: " + got.headers["etag"]});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.headers["cache-control"], "max-age=3600");
  // The stored tag has no width suffix, so it does not match and the request goes on to the file.
  // That the answer is 404 shows that a missing file is noticed even for a width already scaled
  // into memory.
  EXPECT_EQ(rig.curl(url("?w=320"), {"-H", "If-None-Match: " + t.etag}).status, 404);
}

TEST_F(ThumbRoute, PicturesSentUnchanged) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string query;
  };
  const std::string small = slurp(files->path() / "480x270.jpg");
  const std::string full = slurp(files->path() / "1920x1080.jpg");
  // Over the scaling limit: a real JPEG with padding after it.
  std::string big = full;
  // 9 MiB of a picture that starts as a normal JPEG, so its size is what keeps it from being
  // scaled.
  big.resize(9 * 1024 * 1024, '\0');
  // Failing to scale is no error for the client: the file is sent as it lies on disk, with the
  // type image/jpeg even when the bytes are a PNG signature.
  const std::vector<Case> cases{
      {"not wider", small, "?w=640"},
      {"exactly as wide", small, "?w=480"},
      {"broken", full.substr(0, full.size() / 3), "?w=320"},
      {"not a jpeg", "\x89PNG\r\n\x1a\n....", "?w=320"},
      {"over the limit", big, "?w=320"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.bytes, "t" + std::to_string(n++) + ".jpg");
    auto got = rig.curl(url(c.query));
    EXPECT_EQ(got.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 9 MiB of picture data; only
    // the length is shown.
    EXPECT_TRUE(got.body == c.bytes) << got.body.size() << " bytes";
    EXPECT_EQ(got.headers["content-type"], "image/jpeg");
  }
  // The last case is still published, so this suffix range reads the zero padding at the end of
  // the large file.
  auto range = rig.curl(url("?w=320"), {"-H", "Range: bytes=-4"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, std::string(4, '\0'));
}

TEST_F(ThumbRoute, RefusalsCarryTheirAnswers) {
  const std::string full = slurp(files->path() / "1920x1080.jpg");
  struct Case {
    std::string name;
    // Runs just before the request of its own case. Each one places and publishes again, because
    // the cases before it change, move or delete the file.
    std::function<void()> arrange;
    std::string url;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"malformed item", [&] { place(full); }, url("", "i_1"), 400, "malformed item id"},
      {"unknown item", [&] { place(full); }, url("", "i_bbbbbbbbbbbbbbbb"), 404, "no such item"},
      {"bad width", [&] { place(full); }, url("?w=wide"), 400,
       "Failed to deserialize query string"},
      {"width twice", [&] { place(full); }, url("?w=1&w=2"), 400,
       "Failed to deserialize query string"},
      {"size changed",
       [&] {
         const auto t = place(full);
         // One byte more than the size recorded at publishing is enough for the 409.
         write_all(t.path, full + "x");
       },
       url(), 409, "the file changed on disk; the library is being refreshed"},
      {"missing file",
       [&] {
         const auto t = place(full);
         fs::remove(t.path);
       },
       url(), 404, "no such file"},
      {"outside the folders",
       [&] {
         // The copy has the right size and exists, so only its place outside the served folders
         // can explain the refusal.
         auto t = place(full);
         const fs::path out = rig.dir.path() / "outside.jpg";
         fs::copy_file(t.path, out, fs::copy_options::overwrite_existing);
         t.path = out;
         publish(t);
       },
       url(), 404, "no such file"},
      {"link out of the cache",
       [&] {
         auto t = place(full);
         const fs::path out = rig.dir.path() / "outside2.jpg";
         fs::copy_file(t.path, out, fs::copy_options::overwrite_existing);
         // The name has to be free, since create_symlink fails on an existing path. The published
         // path then still lies in the cache folder while its target does not.
         fs::remove(t.path);
         fs::create_symlink(out, t.path);
         publish(t);
       },
       url(), 404, "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = rig.curl(c.url);
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.body.find(c.message), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
  }
}

TEST_F(ThumbRoute, MissingThumbnailHurriesItsJobEveryTime) {
  publish(std::nullopt);
  // Two equal requests must leave two entries: the route does not remember that it has already
  // hurried this job.
  for (int i = 0; i < 2; ++i) {
    auto got = rig.curl(url());
    EXPECT_EQ(got.status, 404);
    EXPECT_NE(got.body.find("no thumbnail yet"), std::string::npos) << got.body;
  }
  {
    // The lock lives in a block of its own because the next request may call reprioritize(), which
    // would wait for this mutex while the test waits for the answer.
    std::lock_guard lock(jobs->mutex);
    // Stops the test here if an entry is missing, before the list is indexed.
    ASSERT_EQ(jobs->hurried.size(), 2u);
    EXPECT_EQ(jobs->hurried[0].first,
              (JobKey{ServingRig::part_id(2), core::library::JobKind::Thumb}));
    EXPECT_EQ(jobs->hurried[0].second, 0);
  }
  // A title without parts has no job to hurry.
  publish(std::nullopt, false);
  // The answer is 404 as before, but the count below stays at 2 because there was no part to name
  // a job.
  EXPECT_EQ(rig.curl(url()).status, 404);
  std::lock_guard lock(jobs->mutex);
  EXPECT_EQ(jobs->hurried.size(), 2u);
}

}  // namespace
}  // namespace keel::server::api::thumb
