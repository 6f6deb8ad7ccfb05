// The subtitle-file route over real HTTP on 127.0.0.1 with curl: sidecar .srt and .vtt files
// served whole with their type, ETag, ranges, HEAD and 304; the index and size limits; paths
// outside the library folders.

#include <gtest/gtest.h>

#include "api/serving_rig.hpp"
#include "keel/core/library/serving.hpp"
#include "keel/server/api/subtitles.hpp"

namespace keel::server::api::subtitles {
namespace {

namespace fs = std::filesystem;
using core::library::PartEntry;
using testing::PublishedPart;
using testing::slurp;
using testing::ServingRig;
using testing::write_all;

// The second byte from the end is the "o" of Hello, the byte EtagFollowsContentAndTime replaces;
// text changed here must keep that position replaceable. The length is 38 bytes.
constexpr std::string_view kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
// Its first six bytes are the WEBVTT that the range request for bytes 0-5 expects, and its length
// of 44 turns up in Content-Range and in the ETag.
constexpr std::string_view kVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class SubtitleRoute : public ::testing::Test {
 protected:
  // One part whose subtitles are these files, with these formats.
  void publish(const std::vector<std::pair<fs::path, std::string>>& subs) {
    // The entry is optional, so it is filled with an empty PartEntry here before the loop writes
    // through it.
    PublishedPart p{core::dto::PartRecord{.id = ServingRig::part_id()}, PartEntry{}};
    for (std::uint32_t i = 0; i < subs.size(); ++i) {
      // Record and entry are parallel lists: position i of the record holds the format and
      // position i of the entry holds the path. The URL index counts along both, so a subtitle
      // must be pushed to the two together.
      p.record.subtitles.push_back({i, std::nullopt, subs[i].second, ""});
      p.entry->subtitles.push_back(subs[i].first);
    }
    rig.publish({p});
  }

  // The index is text and not a number, so that tests can also ask for "+1", "-1", "abc" or a
  // value beyond 32 bits.
  std::string path(const std::string& index, const std::string& item = "i_aaaaaaaaaaaaaaaa") {
    return "/v1/items/" + item + "/parts/" + ServingRig::part_id().text() + "/subtitles/" + index;
  }

  // Only writes the file into the library folder. The route does not know of it until its path is
  // handed to publish().
  fs::path sidecar(const std::string& name, std::string_view text) {
    const fs::path p = rig.lib() / name;
    write_all(p, text);
    return p;
  }

  // Works out the expected tag from what is on disk now, using the server's own function. It
  // therefore checks which content, size and time the route feeds in, while the format of the tag
  // is pinned down by EtagFollowsContentAndTime.
  std::string etag_of(const fs::path& p) {
    const std::string text = slurp(p);
    auto meta = rig.os.metadata(p);
    EXPECT_TRUE(meta);
    return subtitle_etag(bytes_of(text), meta->size, meta->mtime_ms);
  }

  ServingRig rig;
};

TEST_F(SubtitleRoute, SidecarsAreServedWholeWithTheirTypes) {
  const auto srt = sidecar("Film.en.srt", kSrt);
  const auto vtt = sidecar("Film.de.vtt", kVtt);
  publish({{srt, "srt"}, {vtt, "vtt"}});

  struct Case {
    std::string index;
    fs::path file;
    std::string type;
  };
  // The index "+1" is read as 1 and gives the second file, so a leading plus sign is accepted
  // where a minus sign is refused.
  for (const Case& c : {Case{"0", srt, "application/x-subrip"}, Case{"1", vtt, "text/vtt"},
                        Case{"+1", vtt, "text/vtt"}}) {
    SCOPED_TRACE(c.index);
    auto got = rig.curl(rig.url(path(c.index)));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, slurp(c.file));
    EXPECT_EQ(got.headers["content-type"], c.type);
    EXPECT_EQ(got.headers["etag"], etag_of(c.file));
    EXPECT_EQ(got.headers["accept-ranges"], "bytes");
    EXPECT_EQ(got.headers.count("cache-control"), 0u);
  }
  const std::string etag = etag_of(vtt);
  // For the 44 bytes of kVtt the tag begins with "sub-44-, the size coming before the time and the
  // hash.
  EXPECT_TRUE(etag.starts_with("\"sub-" + std::to_string(kVtt.size()) + "-")) << etag;

  // The item segment is not looked at.
  EXPECT_EQ(rig.curl(rig.url(path("1", "anything"))).body, kVtt);

  auto range = rig.curl(rig.url(path("1")), {"-H", "Range: bytes=0-5"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "WEBVTT");
  EXPECT_EQ(range.headers["content-range"], "bytes 0-5/" + std::to_string(kVtt.size()));
  // The range starts beyond the 44 bytes of the file, so nothing in it can be served.
  auto outside = rig.curl(rig.url(path("1")), {"-H", "Range: bytes=9999-"});
  EXPECT_EQ(outside.status, 416);
  auto cached = rig.curl(rig.url(path("1")), {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  // HEAD has to announce the length GET would send, 38 for this file, although no body follows.
  auto head = rig.head(path("0"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kSrt.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/x-subrip");
}

TEST(SubtitleFile, ContentTypeIsVttOnlyForTheExactFormat) {
  // The format is compared whole and with its case. Everything else in the table, "VTT" and
  // "webvtt" included, falls back to the SubRip type.
  for (const auto& [format, type] :
       std::vector<std::pair<std::string, std::string>>{{"vtt", "text/vtt"},
                                                        {"srt", "application/x-subrip"},
                                                        {"webvtt", "application/x-subrip"},
                                                        {"VTT", "application/x-subrip"},
                                                        {"ass", "application/x-subrip"}}) {
    EXPECT_EQ(subtitle_content_type(format), type) << format;
  }
}

// First fixes the parts of the tag with literal values, then changes one input at a time on a
// served file to show that the route computes the tag afresh for each request.
TEST_F(SubtitleRoute, EtagFollowsContentAndTime) {
  // sha256("test") begins 9f 86 d0 81.
  EXPECT_EQ(subtitle_etag(bytes_of("test"), 57, 1234), "\"sub-57-1234-9f86d081\"");
  // A time before the epoch keeps its minus sign, which is why two hyphens meet in 4--5.
  EXPECT_EQ(subtitle_etag(bytes_of("test"), 4, -5), "\"sub-4--5-9f86d081\"");
  // Size and time are equal here, so the hash alone has to tell the two texts apart.
  EXPECT_NE(subtitle_etag(bytes_of("tess"), 57, 1234), subtitle_etag(bytes_of("test"), 57, 1234));

  const auto srt = sidecar("Film.srt", kSrt);
  publish({{srt, "srt"}});
  const std::string before = rig.curl(rig.url(path("0"))).headers["etag"];
  // Same size and time, one byte changed.
  const auto time = fs::last_write_time(srt);
  std::string changed(kSrt);
  // Swaps the "o" before the final newline for a capital, which leaves the size at 38.
  changed[changed.size() - 2] = 'O';
  write_all(srt, changed);
  // Writing moved the modification time. Putting the old one back leaves the content hash as the
  // only part of the tag that can differ.
  fs::last_write_time(srt, time);
  auto after = rig.curl(rig.url(path("0")));
  EXPECT_EQ(after.body, changed);
  EXPECT_NE(after.headers["etag"], before);
  // Touched, content unchanged.
  fs::last_write_time(srt, time + std::chrono::seconds(5));
  // The bytes are the same as in the last answer and the time is five seconds later, so this time
  // the time part alone must change the tag.
  auto touched = rig.curl(rig.url(path("0")));
  EXPECT_EQ(touched.body, changed);
  EXPECT_NE(touched.headers["etag"], after.headers["etag"]);
}

TEST_F(SubtitleRoute, RefusalsCarryTheirAnswers) {
  const auto srt = sidecar("Film.srt", kSrt);
  // Exactly the limit is served; one byte more is refused.
  const auto at_limit = sidecar("Big.srt", std::string(kSizeLimit, 'a'));
  const auto over = sidecar("Bigger.srt", std::string(kSizeLimit + 1, 'a'));
  const fs::path elsewhere = rig.dir.path() / "Elsewhere.srt";
  write_all(elsewhere, kSrt);
  // A link inside the folder that leads out of it.
  fs::create_symlink(elsewhere, rig.lib() / "Link.srt");
  // The position in this list is the index used below: 1 is the file at the limit, 2 the one above
  // it, 3 to 5 are paths that cannot be served, and 6 is one past the end.
  publish({{srt, "srt"},
           {at_limit, "srt"},
           {over, "srt"},
           {elsewhere, "srt"},
           {rig.lib() / "Link.srt", "srt"},
           {rig.lib() / "Gone.srt", "srt"}});

  EXPECT_EQ(rig.curl(rig.url(path("1"))).body.size(), kSizeLimit);
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // A well-formed part id that was not published, which gives 404, unlike p_x, which is refused as
  // malformed with 400.
  const std::string other_part =
      "/v1/items/i_aaaaaaaaaaaaaaaa/parts/" + ServingRig::part_id(3).text() + "/subtitles/0";
  // An index that is a number but names nothing gives 404, while one that does not parse gives
  // 400. 4294967296 is 2^32, one more than an unsigned 32-bit index can hold.
  const std::vector<Case> cases{
      {path("2"), 409, "that subtitle file is too large to serve"},
      {path("3"), 404, "no such file"},
      {path("4"), 404, "no such file"},
      {path("5"), 404, "no such file"},
      {path("6"), 404, "no such subtitle"},
      {path("abc"), 400, "Cannot parse `index`"},
      {path("-1"), 400, "Cannot parse `index`"},
      {path("1.5"), 400, "Cannot parse `index`"},
      {path("4294967296"), 400, "Cannot parse `index`"},
      {"/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_x/subtitles/0", 400, "malformed part id"},
      {other_part, 404, "no such part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = rig.curl(rig.url(c.path));
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.body.find(c.message), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
  }
}

// A file of zero bytes is a valid subtitle: it is answered with 200 and a tag of its own, not as
// missing.
TEST_F(SubtitleRoute, EmptyFileIsAnEmptyAnswer) {
  publish({{sidecar("Film.srt", ""), "srt"}});
  auto got = rig.curl(rig.url(path("0")));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.empty());
  EXPECT_EQ(got.headers["content-length"], "0");
  EXPECT_TRUE(got.headers["etag"].starts_with("\"sub-0-"));
}

TEST(SubtitleFile, AnEntryShorterThanTheRecordsIsNoSuchSubtitle) {
  ServingRig rig;
  // Built by hand because publish() of the fixture keeps both lists equally long. Here the record
  // lists subtitle 0 but there is no entry to take a path from, and the route must answer 404
  // instead of reading past the end.
  PublishedPart p{core::dto::PartRecord{.id = ServingRig::part_id()}, std::nullopt};
  p.record.subtitles.push_back({0, std::nullopt, "srt", ""});
  rig.publish({p});
  auto got =
      rig.curl(rig.url("/v1/items/x/parts/" + ServingRig::part_id().text() + "/subtitles/0"));
  EXPECT_EQ(got.status, 404);
  EXPECT_NE(got.body.find("no such subtitle"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace keel::server::api::subtitles
