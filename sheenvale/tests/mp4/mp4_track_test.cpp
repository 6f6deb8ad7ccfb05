/*
 * Tests the MP4 box walker and the sample table reader on movie headers built byte by byte in
 * memory. One builder turns a small specification into a whole movie box, and each test changes a
 * field or patches the bytes to reach one rule or one refusal. Parsing is tested on the header
 * alone, and opening on whole files behind a reader that records the ranges asked of it. The
 * expected offsets and times follow from the builder's constants, so a change there must be
 * carried into the tests.
 */
#include "sheenvale/mp4/mp4_track.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_reader.hpp"
#include "support/mp4_bytes.hpp"

namespace sheenvale {
namespace {

using namespace sheenvale::testing;

// The defaults describe a track that parses; a test changes just the fields it is about.
// `stsz_count_claim` lets the size table announce more samples than it lists.
struct TrackSpec {
  std::string entry_type = "avc1";
  bool config = true;
  std::string handler = "vide";
  std::uint32_t count = 4;
  std::uint32_t stsz_count_claim = 0;  // 0: `count`
  bool with_stsz = true;
  bool edit_list = true;
  bool ctts = true;
  std::uint32_t chunk_offset = 1000;
};

// Four pictures in decode order I P B B at 24000 ticks a picture of 1001.
std::string movie(const TrackSpec& t) {
  std::string mvhd =
      full("mvhd", 0, 0, u32(0) + u32(0) + u32(1000) + u32(4000) + std::string(80, '\0'));
  // The fixed part of a video sample entry: 6 + 2 + 16 + 2 + 2 + 50 = 78 bytes, with width and
  // height at bytes 24 and 26. The configuration and colour boxes are looked for after it, so its
  // length must stay exact.
  std::string entry_payload = std::string(6, '\0') + u16(1) + std::string(16, '\0') + u16(320) +
                              u16(240) + std::string(50, '\0');
  if (t.config) entry_payload += box(t.entry_type == "hvc1" ? "hvcC" : "avcC", "CFG");
  entry_payload += box("colr", "nclx" + u16(9) + u16(16) + u16(9) + "\x80");
  std::string stsd = full("stsd", 0, 0, u32(1) + box(t.entry_type, entry_payload));
  std::uint32_t claim = t.stsz_count_claim ? t.stsz_count_claim : t.count;
  std::string sizes;
  // The samples are 100, 101, 102 and 103 bytes long. Different sizes make a wrong index show up
  // in the offsets.
  for (std::uint32_t i = 0; i < t.count; ++i) sizes += u32(100 + i);
  std::string stsz = full("stsz", 0, 0, u32(0) + u32(claim) + sizes);
  // Two runs of (first chunk, samples per chunk, description): three samples in chunk 1, and one
  // in each chunk from 2 on.
  std::string stsc =
      full("stsc", 0, 0, u32(2) + u32(1) + u32(3) + u32(1) + u32(2) + u32(1) + u32(1));
  std::string stco = full("stco", 0, 0, u32(2) + u32(t.chunk_offset) + u32(t.chunk_offset + 5000));
  std::string stts = full("stts", 0, 0, u32(1) + u32(t.count) + u32(1001));
  // Presentation order I B B P: composition offsets 1001, 3003, 0, 0 (unsigned, version 0).
  std::string ctts =
      full("ctts", 0, 0, u32(3) + u32(1) + u32(1001) + u32(1) + u32(3003) + u32(2) + u32(0));
  // Sample numbers count from 1. Number 99 lies beyond the four samples and has to be passed over
  // without harm.
  std::string stss = full("stss", 0, 0, u32(2) + u32(1) + u32(99));
  std::string stbl_payload =
      stsd + (t.with_stsz ? stsz : "") + stsc + stco + stts + (t.ctts ? ctts : "") + stss;
  // This clock of 24000 ticks a second times the samples, while the edit durations below use the
  // movie header's 1000.
  std::string mdhd = full("mdhd", 0, 0, u32(0) + u32(0) + u32(24000) + u32(4004) + u32(0));
  std::string hdlr = full("hdlr", 0, 0, u32(0) + t.handler + std::string(12, '\0') + "x");
  std::string mdia = box("mdia", mdhd + hdlr + box("minf", box("stbl", stbl_payload)));
  // One empty edit of 1 s, then the media from 1001.
  std::string elst = full("elst", 0, 0,
                          u32(2) + u32(1000) + u32(0xffffffff) + u32(0x00010000) + u32(4000) +
                              u32(1001) + u32(0x00010000));
  std::string trak = box("trak", (t.edit_list ? box("edts", elst) : "") + mdia);
  return box("moov", mvhd + trak);
}

TEST(Mp4Boxes, ListingFollowsSizes) {
  std::string data =
      box("ftyp", "abcd") + u32(1) + "wide" + u64(24) + "12345678" + u32(0) + "free" + "tail";
  // Entries hold the payload's range, not the box's. "wide" starts at 12 and has a 16-byte header
  // because of its 64-bit size, so its payload is 28 to 36. "free" has size 0 and runs to the end
  // of the data, 44 to 48.
  auto list = boxes(data, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (BoxEntry{"ftyp", 8, 12}));
  EXPECT_EQ(list[1], (BoxEntry{"wide", 28, 36}));
  EXPECT_EQ(list[2], (BoxEntry{"free", 44, 48}));
  // A size below 8 or one past the end stops the listing; short trailing bytes are ignored.
  EXPECT_EQ(boxes(box("a\x01\x02\x03", "") + u32(3) + "bad!", 0).size(), 1u);
  EXPECT_EQ(boxes(box("abcd", "") + u32(100) + "long", 0).size(), 1u);
  EXPECT_EQ(boxes(box("abcd", "") + "xyz", 0).size(), 1u);
  std::string nested = box("moov", box("trak", box("mdia", "x")));
  // Three nested headers of 8 bytes put the one-byte payload at 24. A path has to name each level,
  // so skipping "trak" finds nothing.
  EXPECT_EQ(child(nested, {"moov", "trak", "mdia"}),
            (std::pair<std::uint64_t, std::uint64_t>{24, 25}));
  EXPECT_FALSE(child(nested, {"moov", "mdia"}));
}

TEST(Mp4Track, SampleTablesWithEditListAndReordering) {
  auto track = Mp4Track::parse("u", movie({}), "a.mp4");
  ASSERT_TRUE(track) << track.error().text();
  ASSERT_TRUE(track->format);
  EXPECT_EQ(track->format->codec, "avc1");
  EXPECT_EQ(track->format->config_name, "avcC");
  EXPECT_EQ(track->format->config, "CFG");
  EXPECT_EQ(track->format->width, 320);
  EXPECT_EQ(track->format->height, 240);
  EXPECT_EQ(track->color, SourceColor::nclx(9, 16, 9));
  ASSERT_EQ(track->samples.size(), 4u);
  // Chunk 1 holds three samples, chunk 2 one.
  EXPECT_EQ(track->samples[0].offset, 1000u);
  // Offsets within a chunk add up the sizes before them: 1000 + 100 = 1100, then 1100 + 101 =
  // 1201. The fourth sample opens chunk 2 at 1000 + 5000.
  EXPECT_EQ(track->samples[1].offset, 1100u);
  EXPECT_EQ(track->samples[2].offset, 1201u);
  EXPECT_EQ(track->samples[3].offset, 6000u);
  EXPECT_EQ(track->samples[3].size, 103u);
  // Time is decode time plus composition offset, less the edit's media start of 1001, plus the
  // empty second. The first sample gives 0 + 1001 - 1001 = 0 ticks, so 1.0 s; the second gives
  // 1001 + 3003 - 1001 = 3003 ticks after that.
  EXPECT_DOUBLE_EQ(track->samples[0].pts, 1.0 - 1001.0 / 24000 + 1001.0 / 24000);
  EXPECT_DOUBLE_EQ(track->samples[1].pts, 1.0 + (1001.0 + 3003 - 1001) / 24000);
  EXPECT_DOUBLE_EQ(track->samples[2].pts, 1.0 + (2002.0 - 1001) / 24000);
  std::vector<bool> sync;
  for (const auto& s : track->samples) sync.push_back(s.sync);
  EXPECT_EQ(sync, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(track->reorder, 1);

  // Without composition offsets and edits, the times shown are the decode times, so nothing is
  // reordered and nothing is shifted.
  TrackSpec plain;
  plain.ctts = false;
  plain.edit_list = false;
  auto simple = Mp4Track::parse("u", movie(plain), "a.mp4");
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->reorder, 0);
  EXPECT_DOUBLE_EQ(simple->samples[1].pts, 1001.0 / 24000);
}

TEST(Mp4Track, Refusals) {
  struct Case {
    TrackSpec spec;
    const char* text;
  };
  TrackSpec audio;
  audio.handler = "soun";
  TrackSpec fragmented;
  // No claim is set either, so the size table is present and announces zero samples. That is told
  // apart from a table that is absent.
  fragmented.count = 0;
  TrackSpec no_stsz;
  no_stsz.with_stsz = false;
  TrackSpec mpeg4;
  mpeg4.entry_type = "mp4v";
  TrackSpec no_config;
  no_config.entry_type = "hvc1";
  no_config.config = false;
  TrackSpec huge;
  // Just four sizes are present here too, so the expected text shows that the limit on pictures is
  // checked ahead of the table's length.
  huge.stsz_count_claim = kMaxSamples + 1;
  TrackSpec short_table;
  short_table.stsz_count_claim = 1000000;
  for (const Case& c : {
           Case{audio, "This part (a.mp4) has no video track."},
           Case{fragmented,
                "This part (a.mp4) has no samples in its movie header (fragmented MP4)."},
           Case{no_stsz,
                "This part (a.mp4) has no sample tables (a fragmented MP4 is not read by "
                "the Mac's enhancer)."},
           Case{mpeg4,
                "This part's picture is mp4v, which the Mac's enhancer does not decode "
                "(H.264 and HEVC only)."},
           Case{no_config, "This part's picture has no hvcC."},
           Case{huge, "This part (a.mp4) has more pictures than the enhancer reads."},
           Case{short_table, "This part (a.mp4) has a damaged sample size table."},
       }) {
    auto track = Mp4Track::parse("u", movie(c.spec), "a.mp4");
    ASSERT_FALSE(track) << c.text;
    EXPECT_EQ(track.error().text(), c.text);
  }
  // One fixed size claimed for more pictures than the file could hold.
  std::string fixed = movie({});
  std::size_t stsz = fixed.find("stsz");
  // Eight bytes after the type's first letter, past the type and the version and flags, come the
  // fixed size and the count. Replacing them leaves all box lengths valid. The claim is 50000 ×
  // 4000000 = 200 GB, which fits in 2^40 bytes but not in 1000000.
  fixed.replace(stsz + 8, 8, u32(50000) + u32(4000000));
  EXPECT_TRUE(Mp4Track::parse("u", fixed, "a.mp4", std::uint64_t{1} << 40));
  EXPECT_EQ(Mp4Track::parse("u", fixed, "a.mp4", 1000000).error().text(),
            "This part (a.mp4) has a damaged sample size table.");
  EXPECT_EQ(Mp4Track::parse("u", box("free", ""), "a.mp4").error().text(),
            "This part (a.mp4) has no movie header.");
}

TEST(Mp4Track, FindsTheMovieHeaderWithFewRequests) {
  MemoryFile front;
  // The header lies within the first 524288 bytes, so the first read already holds it.
  front.bytes = box("ftyp", "isom") + movie({}) + box("mdat", std::string(700000, 'x'));
  ASSERT_TRUE(Mp4Track::open("u", "a.mp4", front.reader()));
  EXPECT_EQ(front.asked.size(), 1u);

  // ftyp, a large mdat with a 64-bit size, then moov: one 16-byte header request and one for
  // the movie header.
  MemoryFile back;
  std::string mdat_payload(700000, 'x');
  // The 64-bit size counts its own 16-byte header. Following it leads past the end of the first
  // read, straight to `moov_at`, without fetching the media bytes.
  back.bytes = box("ftyp", "isom") + u32(1) + "mdat" + u64(mdat_payload.size() + 16) + mdat_payload;
  std::uint64_t moov_at = back.bytes.size();
  std::string m = movie({});
  back.bytes += m;
  auto track = Mp4Track::open("u", "a.mp4", back.reader());
  ASSERT_TRUE(track) << track.error().text();
  using R = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_THAT(back.asked, ::testing::ElementsAre(R{0, 524288}, R{moov_at, moov_at + 16},
                                                 R{moov_at, moov_at + m.size()}));

  MemoryFile mkv;
  mkv.bytes = "\x1A\x45\xDF\xA3" + std::string(100, '\0');
  EXPECT_EQ(Mp4Track::open("u", "a.mkv", mkv.reader()).error().text(),
            "This part (a.mkv) is Matroska, which the Mac's enhancer cannot read.");
  MemoryFile none;
  // A size of 0 stretches the media box to the end of the file, so no movie header can follow it.
  none.bytes = box("ftyp", "isom") + u32(0) + "mdat" + std::string(100, 'x');
  EXPECT_EQ(Mp4Track::open("u", "b.mp4", none.reader()).error().text(),
            "This part (b.mp4) has no movie header the Mac can read.");
}

}  // namespace
}  // namespace sheenvale
