/*
 * Builds small MP4 files box by box and checks how their sound track is laid out as an audio-only
 * file, a new header followed by the track's chunks end to end. A Track describes the sample
 * tables, audio_file() turns its relative chunk offsets into file positions, and layout_of()
 * parses the bytes into a header and a list of runs that map the rendition back to the source.
 * AudioReader then serves header and runs as one range of bytes. The remaining tests cover refused
 * files, size limits, entity tags and error texts. Expected offsets are counted by hand from the
 * box layouts, so a change to a box builder shifts them.
 */
#include "keel/core/mp4/audio.hpp"

#include <gtest/gtest.h>

#include "keel/core/mp4/audio_reader.hpp"
#include "mp4/mp4_builder.hpp"

namespace {

using namespace mp4test;
using keel::core::IoErrorKind;
using keel::core::mp4::AudioErrc;
using keel::core::mp4::AudioLayout;
using keel::core::mp4::AudioReader;
using keel::core::mp4::AudioRun;
using keel::core::mp4::MalformedDetail;
namespace audio = keel::core::mp4::audio;

// A leading size of 0 says that the sizes differ and are listed one by one: {10, 20} is written as
// 0, 2, 10, 20.
Bytes stsz_table(const std::vector<std::uint32_t>& sizes) {
  Bytes p = cat({be32(0), be32(std::uint32_t(sizes.size()))});
  for (auto s : sizes) p = cat({p, be32(s)});
  return full_box("stsz", p);
}
// A size other than 0 holds for every sample and no list follows, so a count in the billions still
// makes a tiny box.
Bytes stsz_constant(std::uint32_t size, std::uint32_t count) {
  return full_box("stsz", cat({be32(size), be32(count)}));
}
// Each pair is (first chunk, samples per chunk), with chunks counted from 1, and holds until the
// next pair's first chunk. {{1, 2}, {2, 1}} gives the first chunk two samples and each later one a
// single sample. The third number written is the sample description index, 1 throughout.
Bytes stsc(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  Bytes p = be32(std::uint32_t(entries.size()));
  for (auto [first, n] : entries) p = cat({p, be32(first), be32(n), be32(1)});
  return full_box("stsc", p);
}
// Without co64 an offset is cut to its low 32 bits, so larger offsets need co64 to arrive intact.
Bytes chunk_offsets(const std::vector<std::uint64_t>& offsets, bool co64) {
  Bytes p = be32(std::uint32_t(offsets.size()));
  for (auto o : offsets) p = cat({p, co64 ? be64(o) : be32(std::uint32_t(o))});
  return full_box(co64 ? "co64" : "stco", p);
}
// with_tref puts a chapter reference beside the media, for checking that the rendition's header
// leaves it out.
Bytes sound_trak(const Bytes& stbl_children, bool with_tref = false) {
  return box("trak",
             cat({box("tkhd", zeros(84)), with_tref ? box("tref", box("chap", be32(1))) : Bytes{},
                  box("mdia", cat({box("mdhd", zeros(24)), hdlr("soun"),
                                   box("minf", box("stbl", stbl_children))}))}));
}

/// A sound track description whose chunk offsets are given relative to the mdat payload.
struct Track {
  // A finished stsz or stz2 box, so that a test can pick either form.
  Bytes sizes_box;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;
  std::vector<std::uint64_t> chunks;
  bool co64 = false;
  bool tref = false;
};

// base is the file position of the first mdat payload byte. It changes the values of the offsets
// and not the length of the result.
Bytes stbl_of(const Track& t, std::uint64_t base) {
  std::vector<std::uint64_t> abs;
  for (auto c : t.chunks) abs.push_back(base + c);
  return cat({stsd({box("mp4a", zeros(28))}), box("stts", zeros(8)), t.sizes_box, stsc(t.stsc),
              chunk_offsets(abs, t.co64)});
}

/// ftyp, moov (mvhd, traks), mdat holding `data`. Offsets are fixed-width, so the moov is
/// built twice: once to learn where mdat starts.
Bytes audio_file(const std::vector<Track>& sound, const Bytes& data,
                 const std::vector<Bytes>& other_traks = {}) {
  // The other tracks go in front of the sound tracks, so a parser has to pass them to find the
  // sound.
  auto build = [&](std::uint64_t base) {
    std::vector<Bytes> traks = other_traks;
    for (const Track& t : sound) traks.push_back(sound_trak(stbl_of(t, base), t.tref));
    return cat({ftyp(), box("moov", cat({mvhd(), cat(traks)}))});
  };
  // The 8 skips mdat's own size and type, so base is the first payload byte and not the start of
  // the box.
  const std::uint64_t base = build(0).size() + 8;
  return cat({build(base), box("mdat", data)});
}

// Because 7 is odd, the values repeat only after 256 bytes. In the shorter buffers used for
// comparing bytes, data from a wrong offset therefore differs: byte 0 is 3, byte 80 is 563 - 512 =
// 51.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}

// The source lives only for this call, while callers go on using the returned layout.
tl::expected<AudioLayout, keel::core::mp4::AudioError> layout_of(const Bytes& file) {
  MemorySource src(file);
  return audio::audio_layout(src);
}

// Reads the whole rendition, header included, in one call. A failed read is recorded as a test
// failure and the buffer is returned all the same.
Bytes read_all(const AudioReader& r) {
  Bytes out(r.len());
  auto ok = r.read_exact_at(0, out);
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

// Reads big-endian. The top byte is widened before its shift because 24 bits could push it into
// the sign bit of an int; the lower shifts stay within range.
std::uint64_t get32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Searches the raw bytes and does not walk the boxes, so the same four letters inside a payload
// would match too.
bool contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Gives the position of the type, 4 bytes after the start of its box, or hay.size() when there is
// no match. Callers assert that the result is below the size before they index with it.
std::size_t find(const Bytes& hay, std::string_view needle) {
  return std::size_t(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) -
                     hay.begin());
}

TEST(Mp4AudioLayout, RenditionHoldsTheSoundChunksEndToEnd) {
  // Chunk 0 (samples 10+20), a video chunk of 50 bytes, chunk 1 (sample 30) and chunk 2
  // (sample 40) right after it.
  const Bytes data = pattern(150);
  const Track t{stsz_table({10, 20, 30, 40}), {{1, 2}, {2, 1}}, {0, 80, 110}, false, true};
  const Bytes file = audio_file({t}, data);
  auto layout = layout_of(file);
  ASSERT_TRUE(layout) << layout.error().text();
  // mdat is the last box, so its payload starts data.size() bytes before the end of the file.
  const std::uint64_t mdat = file.size() - data.size();
  const std::uint64_t h = layout->header.size();
  // A run is (source offset, rendition offset, length). The chunks at 80 and 110 touch, as 80 + 30
  // = 110, and merge into one run of 30 + 40 = 70 bytes. The 50 video bytes in between keep the
  // first chunk in a run of its own.
  EXPECT_EQ(layout->runs, (std::vector<AudioRun>{{mdat + 0, h, 30}, {mdat + 80, h + 30, 70}}));
  EXPECT_EQ(layout->sample_count, 4u);
  EXPECT_EQ(layout->chunk_count, 3u);
  EXPECT_EQ(layout->file_len, file.size());

  const Bytes& hdr = layout->header;
  // The 28 bytes are 8 of box header, 4 of major brand, 4 of minor version and three compatible
  // brands of 4 each.
  const Bytes ftyp_bytes = cat({be32(28), text("ftypM4A "), be32(0x200), text("M4A mp42isom")});
  EXPECT_TRUE(std::equal(ftyp_bytes.begin(), ftyp_bytes.end(), hdr.begin()));
  // The header closes with the start of mdat, whose size counts its own 8 bytes besides the 100 of
  // audio, so the first run follows directly.
  EXPECT_EQ(Bytes(hdr.end() - 8, hdr.end()), cat({be32(100 + 8), text("mdat")}));
  EXPECT_FALSE(contains(hdr, "tref"));
  EXPECT_FALSE(contains(hdr, "stsz"));
  const std::size_t stz2 = find(hdr, "stz2");
  ASSERT_LT(stz2, hdr.size());
  // The box starts 4 bytes before its type. Its 28 bytes are 12 of full box header, 4 for the
  // field size of 16 bits, 4 for the count and 2 for each of the four samples.
  EXPECT_EQ(Bytes(hdr.begin() + std::ptrdiff_t(stz2) - 4, hdr.begin() + std::ptrdiff_t(stz2) + 24),
            cat({be32(28), text("stz2"), be32(0), be32(16), be32(4), be16(10), be16(20), be16(30),
                 be16(40)}));

  const AudioReader reader(std::make_shared<MemorySource>(file),
                           std::make_shared<const AudioLayout>(*layout));
  const Bytes all = read_all(reader);
  ASSERT_EQ(all.size(), h + 100);
  const std::size_t stco = find(all, "stco");
  ASSERT_LT(stco, all.size());
  // The rewritten chunk offsets point into the rendition, the first at the header's end.
  EXPECT_EQ(get32(&all[stco + 8]), 3u);
  EXPECT_EQ(get32(&all[stco + 12]), h);
  EXPECT_EQ(get32(&all[stco + 16]), h + 30);
  // The third chunk keeps an entry of its own, 30 + 30 bytes into the audio, although it shares a
  // run with the second.
  EXPECT_EQ(get32(&all[stco + 20]), h + 60);
  EXPECT_EQ(Bytes(all.begin() + std::ptrdiff_t(h), all.begin() + std::ptrdiff_t(h + 30)),
            Bytes(data.begin(), data.begin() + 30));
  EXPECT_EQ(Bytes(all.begin() + std::ptrdiff_t(h + 30), all.end()),
            Bytes(data.begin() + 80, data.end()));
}

TEST(Mp4AudioLayout, AdjacentChunksShareOneRun) {
  const Bytes data = pattern(64);
  // The single stsc entry covers all four chunks, and each one ends where the next begins.
  const Track t{stsz_table({16, 16, 16, 16}), {{1, 1}}, {0, 16, 32, 48}};
  auto layout = layout_of(audio_file({t}, data));
  ASSERT_TRUE(layout) << layout.error().text();
  ASSERT_EQ(layout->runs.size(), 1u);
  EXPECT_EQ(layout->runs[0].len, 64u);
}

TEST(Mp4AudioLayout, SampleSizeTables) {
  struct Case {
    const char* name;
    Bytes sizes_box;
    std::uint32_t samples;
    std::size_t data;
    bool stz2;
  };
  // Sizes are compacted to 16-bit fields when the largest one fits, and 65'535 is the last that
  // does. A constant size has no list to shrink, so its stsz stays. The 4-bit row packs three
  // sizes into two bytes and leaves the last half byte as padding; they add up to 1 + 15 + 2 = 18.
  // The 8-bit row adds up to 200 + 7 = 207.
  const std::vector<Case> cases = {
      {"largest_65535_compacts", stsz_table({65'535, 1}), 2, 65'536, true},
      {"65536_keeps_stsz", stsz_table({65'536, 1}), 2, 65'537, false},
      {"constant_keeps_stsz", stsz_constant(100, 3), 3, 300, false},
      // 4-bit fields, high half first: 1, 15, 2.
      {"stz2_4bit_input", full_box("stz2", cat({be32(4), be32(3), Bytes{0x1f, 0x20}})), 3, 18,
       true},
      {"stz2_8bit_input", full_box("stz2", cat({be32(8), be32(2), Bytes{200, 7}})), 2, 207, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.data);
    // One chunk takes all the samples, so the audio length checked below is the sum of the sizes
    // as they were read from the table.
    const Track t{c.sizes_box, {{1, c.samples}}, {0}};
    auto layout = layout_of(audio_file({t}, data));
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_EQ(contains(layout->header, "stz2"), c.stz2);
    EXPECT_EQ(contains(layout->header, "stsz"), !c.stz2);
    EXPECT_EQ(layout->len() - layout->header.size(), c.data);
  }
}

TEST(Mp4AudioLayout, FirstSoundTrackIsTaken) {
  const Bytes data = pattern(40);
  // The first track's only chunk lies behind the second's in mdat, and the lengths 10 and 20 tell
  // them apart. The choice thus goes by the order of the tracks in moov, not by where their data
  // is.
  const Track first{stsz_table({10}), {{1, 1}}, {30}};
  const Track second{stsz_table({20}), {{1, 1}}, {0}};
  const Bytes video = trak("vide", stsd({visual_entry("avc1")}));
  auto layout = layout_of(audio_file({first, second}, data, {video}));
  ASSERT_TRUE(layout) << layout.error().text();
  ASSERT_EQ(layout->runs.size(), 1u);
  EXPECT_EQ(layout->runs[0].len, 10u);
  EXPECT_FALSE(contains(layout->header, "vide"));
}

TEST(Mp4AudioLayout, Refusals) {
  struct Case {
    const char* name;
    Bytes file;
    AudioErrc errc;
    // Empty for the errors that are not Malformed.
    std::optional<MalformedDetail> detail;
  };
  const Bytes data = pattern(100);
  const Track ok{stsz_table({50, 50}), {{1, 1}}, {0, 50}};
  // Offsets are written as given, without the shift that audio_file() makes, so a chunk at 0
  // starts at the first byte of the file. That still counts as inside it, which lets those rows
  // reach the check they are meant for.
  auto with_stbl = [&](const Bytes& stbl) {
    return cat({ftyp(), box("moov", cat({mvhd(), sound_trak(stbl)})), box("mdat", data)});
  };
  const Bytes stsd_box = stsd({box("mp4a", zeros(28))});
  const Bytes good = audio_file({ok}, data);
  const std::size_t mdat_at = good.size() - data.size() - 8;
  // ftyp() fills the first 24 bytes, so this range is the whole moov box.
  const Bytes good_moov(good.begin() + 24, good.begin() + std::ptrdiff_t(mdat_at));
  const Bytes video = trak("vide", stsd({visual_entry("avc1")}));
  // Four chunks all start at 0 and each is a little over a third of the file. The sample size is a
  // fixed-width field, so the file built with size 1 is as long as the final one and can be
  // measured first.
  auto overlapping = [&] {
    auto build = [&](std::uint32_t size) {
      return with_stbl(cat(
          {stsd_box, stsz_constant(size, 4), stsc({{1, 1}}), chunk_offsets({0, 0, 0, 0}, false)}));
    };
    // For a file of 600 bytes this gives chunks of 201 bytes: each one fits, but four make 804.
    return build(std::uint32_t(build(1).size() / 3 + 1));
  };

  // In top_level_too_small the size 5 is less than the 8 bytes of a box header. In
  // largesize_cut_short the size 1 announces a 64-bit size, of which 4 bytes are there. The huge
  // counts have at most one entry behind them, and count times entry size does not fit 32 bits.
  // stsc_gap starts at chunk 2 and leaves chunk 1 uncovered. In chunk_offset_overflows the end,
  // UINT64_MAX - 10 + 50, would wrap round to 39, so comparing a plain 64-bit sum with the file
  // length would accept it.
  const std::vector<Case> cases = {
      {"seven_bytes", zeros(7), AudioErrc::NoMoov, {}},
      {"no_moov", cat({ftyp(), box("mdat", data)}), AudioErrc::NoMoov, {}},
      {"moof_before_moov", cat({ftyp(), box("moof"), good_moov}), AudioErrc::Fragmented, {}},
      {"mvex", cat({ftyp(), box("moov", cat({mvhd(), box("mvex")}))}), AudioErrc::Fragmented, {}},
      {"video_only", cat({ftyp(), box("moov", cat({mvhd(), video}))}), AudioErrc::NoAudioTrack, {}},
      {"zero_samples",
       with_stbl(cat({stsd_box, stsz_table({}), stsc({}), chunk_offsets({}, 0)})),
       AudioErrc::NoAudioTrack,
       {}},
      {"no_mvhd", cat({ftyp(), box("moov", sound_trak(stsd_box))}), AudioErrc::Malformed,
       MalformedDetail::NoMvhd},
      {"top_level_overrun", cat({ftyp(), be32(500), text("free")}), AudioErrc::Malformed,
       MalformedDetail::TopLevelOverrun},
      {"top_level_too_small", cat({ftyp(), be32(5), text("free"), zeros(8)}), AudioErrc::Malformed,
       MalformedDetail::TopLevelOverrun},
      {"largesize_cut_short", cat({ftyp(), be32(1), text("free"), zeros(4)}), AudioErrc::Malformed,
       MalformedDetail::LargesizeCutShort},
      {"child_overruns_moov", cat({ftyp(), box("moov", cat({mvhd(), be32(100), text("trak")}))}),
       AudioErrc::Malformed, MalformedDetail::BoxOverrunsParent},
      {"no_stbl",
       cat({ftyp(),
            box("moov",
                cat({mvhd(), box("trak", box("mdia", cat({hdlr("soun"), box("minf")})))}))}),
       AudioErrc::Malformed, MalformedDetail::NoStbl},
      {"no_chunk_offsets", with_stbl(cat({stsd_box, stsz_table({50}), stsc({{1, 1}})})),
       AudioErrc::Malformed, MalformedDetail::NoChunkOffsetTable},
      {"no_sizes", with_stbl(cat({stsd_box, stsc({{1, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::NoSampleSizeTable},
      {"no_stsc", with_stbl(cat({stsd_box, stsz_table({50}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::NoStsc},
      {"stco_short_payload",
       with_stbl(cat({stsd_box, stsz_table({50}), stsc({{1, 1}}), box("stco", zeros(4))})),
       AudioErrc::Malformed, MalformedDetail::TableCutShort},
      {"stco_huge_count",
       with_stbl(cat({stsd_box, stsz_table({50}), stsc({{1, 1}}),
                      full_box("stco", cat({be32(0xffffffff), be32(0)}))})),
       AudioErrc::Malformed, MalformedDetail::ChunkOffsetTableCutShort},
      {"stsz_huge_count",
       with_stbl(cat({stsd_box, full_box("stsz", cat({be32(0), be32(0xffffffff), be32(1)})),
                      stsc({{1, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::StszCutShort},
      {"stsc_huge_count",
       with_stbl(cat({stsd_box, stsz_table({50}), full_box("stsc", cat({be32(0xffffffff)})),
                      chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::StscCutShort},
      {"stz2_field_size",
       with_stbl(cat({stsd_box, full_box("stz2", cat({be32(12), be32(1), be16(50)})),
                      stsc({{1, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::Stz2FieldSize},
      {"stz2_huge_count",
       with_stbl(cat({stsd_box, full_box("stz2", cat({be32(16), be32(0xffffffff), be16(50)})),
                      stsc({{1, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::Stz2CutShort},
      {"stsc_gap",
       with_stbl(cat({stsd_box, stsz_table({50}), stsc({{2, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::StscGap},
      {"more_samples_than_sizes",
       with_stbl(cat({stsd_box, stsz_table({50}), stsc({{1, 2}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::MoreSamplesThanSizes},
      {"sizes_left_over",
       with_stbl(cat({stsd_box, stsz_table({50, 50}), stsc({{1, 1}}), chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::ChunksSizesDisagree},
      {"chunk_past_the_file",
       with_stbl(
           cat({stsd_box, stsz_table({50}), stsc({{1, 1}}), chunk_offsets({0xfffff000}, false)})),
       AudioErrc::Malformed, MalformedDetail::ChunkOutsideFile},
      {"chunk_offset_overflows",
       with_stbl(cat(
           {stsd_box, stsz_table({50}), stsc({{1, 1}}), chunk_offsets({UINT64_MAX - 10}, true)})),
       AudioErrc::Malformed, MalformedDetail::ChunkOutsideFile},
      // A constant size with billions of samples in one chunk is multiplied, not looped, and
      // stops at once because the chunk cannot fit the file.
      {"constant_size_billions_of_samples",
       with_stbl(cat({stsd_box, stsz_constant(1, 0xffffffff), stsc({{1, 0xffffffff}}),
                      chunk_offsets({0}, false)})),
       AudioErrc::Malformed, MalformedDetail::ChunkOutsideFile},
      // Each chunk fits the file, together they would be a third larger than it.
      {"chunks_add_up_past_the_file", overlapping(), AudioErrc::Malformed,
       MalformedDetail::ChunkOutsideFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = layout_of(c.file);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().errc(), c.errc) << layout.error().text();
    // Compares the optionals whole, so an error that is not Malformed must carry no detail.
    EXPECT_EQ(layout.error().detail(), c.detail) << layout.error().text();
  }
}

TEST(Mp4AudioLayout, MoovAbove128MiBHasNoUsableMoov) {
  // One byte over 128 MiB, which is 134'217'728.
  const std::uint64_t size = 134'217'729;
  // The source takes the leading bytes and a total length, so no buffer of that size is built. The
  // length ends exactly where moov does, which keeps the box from being refused for overrunning
  // the file.
  PrefixSource src(cat({ftyp(), be32(std::uint32_t(size)), text("moov")}), 24 + size);
  auto layout = audio::audio_layout(src);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().errc(), AudioErrc::NoMoov);
}

// Chunks and summed sample sizes share one budget of 2^22 entries: each table alone may stay
// below it while the two together, which the chunk loop walks, do not.
TEST(Mp4AudioLayout, SampleTablesShareOneBudget) {
  constexpr std::uint32_t kBudget = 1u << 22;
  // All the offsets are 0, so the chunks overlap at the start of the file and mdat can stay tiny.
  auto file_with = [](std::uint32_t chunks, const Bytes& sizes) {
    const Bytes stco = full_box("stco", cat({be32(chunks), zeros(4 * std::size_t{chunks})}));
    const Bytes stbl =
        cat({stsd({box("mp4a", zeros(28))}), box("stts", zeros(8)), sizes, stsc({{1, 1}}), stco});
    return cat({ftyp(), box("moov", cat({mvhd(), sound_trak(stbl)})), box("mdat", zeros(8))});
  };
  // The listed sizes are all 0, so the chunks add up to no audio and cannot run past the file.
  auto size_table = [](std::uint32_t n) {
    return full_box("stsz", cat({be32(0), be32(n), zeros(4 * std::size_t{n})}));
  };
  struct Case {
    const char* name;
    Bytes file;
    bool refused;
  };
  // A constant size adds no entries, so the first row exceeds the budget by its chunks alone; its
  // 4 MiB of audio still fit a file whose offset table takes 16 MiB. The second row adds up to
  // 2^21 + 1 twice, two over the limit. The third is exactly 2^22 and is accepted, so the limit is
  // inclusive.
  const Case cases[] = {
      {"chunks_over_the_budget", file_with(kBudget + 1, stsz_constant(1, kBudget + 1)), true},
      {"chunks_and_sizes_together_over_it", file_with(kBudget / 2 + 1, size_table(kBudget / 2 + 1)),
       true},
      {"chunks_and_sizes_at_the_budget", file_with(kBudget / 2, size_table(kBudget / 2)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = layout_of(c.file);
    if (!c.refused) {
      ASSERT_TRUE(layout) << layout.error().text();
      EXPECT_EQ(layout->chunk_count, kBudget / 2);
      continue;
    }
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().detail(), MalformedDetail::TablesTooLarge);
    EXPECT_EQ(layout.error().text(), "malformed MP4: the sample tables are too large");
  }
}

TEST(Mp4AudioLayout, ThirtyTwoBitOffsetsLimitTheRendition) {
  // Four 1 GiB chunks at one place of a 5 GiB file: 4 GiB of audio.
  constexpr std::uint32_t kGiB = 1u << 30;
  for (const bool co64 : {false, true}) {
    SCOPED_TRACE(co64);
    const Track t{stsz_constant(kGiB, 4), {{1, 1}}, {0, 0, 0, 0}, co64};
    const Bytes head = audio_file({t}, {});
    // A length of 5 GiB leaves room for the 4 GiB of summed chunks, so the refusal below is about
    // the width of the offsets and not about the file's end.
    PrefixSource src(head, 5ull * kGiB);
    auto layout = audio::audio_layout(src);
    // The last chunk would start near 3 GiB, which 32 bits can hold, but header and audio together
    // pass 4 GiB, and the track with stco is refused.
    if (!co64) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error().errc(), AudioErrc::TooLarge);
      EXPECT_EQ(layout.error().text(), "the audio track is too large for 32-bit chunk offsets");
      continue;
    }
    ASSERT_TRUE(layout) << layout.error().text();
    const Bytes& h = layout->header;
    // An mdat this large sets its 32-bit size to 1 and puts the real one in 8 bytes after the
    // type. The header is then 16 bytes long, and the size counts them.
    EXPECT_EQ(Bytes(h.end() - 16, h.end()), cat({be32(1), text("mdat"), be64(4ull * kGiB + 16)}));
    EXPECT_EQ(layout->len(), h.size() + 4ull * kGiB);
    // The chunks all start at one source offset, so none begins where the one before it ended and
    // they do not merge.
    EXPECT_EQ(layout->runs.size(), 4u);
  }
}

TEST(Mp4AudioReader, ReadsAnyRangeAndRefusesAChangedFile) {
  const Bytes data = pattern(150);
  const Track t{stsz_table({10, 20, 30, 40}), {{1, 2}, {2, 1}}, {0, 80, 110}};
  // Shared with the reader, so the test can change the bytes under it later on.
  auto file = std::make_shared<MemorySource>(audio_file({t}, data));
  auto layout = layout_of(file->bytes());
  ASSERT_TRUE(layout);
  const AudioReader reader(file, std::make_shared<const AudioLayout>(*layout));
  const Bytes all = read_all(reader);
  // Steps of 7 bring the reads across each border. A 64-byte read that starts shortly before the
  // header's end takes in the rest of the header, the 30-byte first run and part of the second.
  for (std::uint64_t off = 0; off <= all.size(); off += 7) {
    for (std::size_t n : {0u, 1u, 13u, 64u}) {
      if (off + n > all.size()) continue;
      Bytes part(n);
      ASSERT_TRUE(reader.read_exact_at(off, part));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + std::ptrdiff_t(off)));
    }
  }
  Bytes none;
  // An empty read exactly at the end is allowed, while a single byte there is past it.
  EXPECT_TRUE(reader.read_exact_at(all.size(), none));
  Bytes one(1);
  auto past = reader.read_exact_at(all.size(), one);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().text(), "read past the audio rendition");

  // One byte less makes the file differ from the length kept in the layout.
  file->bytes().pop_back();
  // The empty read fails as well, so the check for a changed file also applies when there is
  // nothing to copy.
  for (std::size_t n : {0u, 4u}) {
    Bytes buf(n);
    auto changed = reader.read_exact_at(0, buf);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(changed.error().text(), "the file changed under its audio rendition");
  }
}

TEST(Mp4AudioEtag, Cases) {
  struct Case {
    std::string_view base;
    std::optional<std::string> audio;
    std::optional<std::string> transcoded;
  };
  // The suffix goes inside the closing quote. An empty tag, a quote within the tag, a weak tag and
  // a bare word each give no tag at all.
  const Case cases[] = {
      {"\"abc\"", "\"abc-audio-v1\"", "\"abc-audio-tc-v1\""},
      {"\"\"", std::nullopt, std::nullopt},
      {"\"a\"b\"", std::nullopt, std::nullopt},
      {"W/\"abc\"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::audio_etag(c.base), c.audio) << c.base;
    EXPECT_EQ(audio::audio_transcoded_etag(c.base), c.transcoded) << c.base;
  }
}

TEST(Mp4AudioError, Texts) {
  using keel::core::mp4::AudioError;
  EXPECT_EQ(AudioError(AudioErrc::NoAudioTrack).text(), "the file has no audio track");
  // Built from a detail alone, the error counts as malformed and its text gets that prefix.
  EXPECT_EQ(AudioError(MalformedDetail::StscGap).text(),
            "malformed MP4: stsc does not cover every chunk");
  const auto io = keel::core::IoError::message(IoErrorKind::NotFound, "gone");
  EXPECT_EQ(AudioError(io).text(), "gone");
  // An error that came from reading keeps its own kind and text on the way back to an IoError.
  EXPECT_EQ(AudioError(io).to_io_error().kind(), IoErrorKind::NotFound);
  // A format error has no I/O kind of its own, so it becomes InvalidData and travels along as the
  // payload, from which a caller can get the exact code back.
  const auto as_io = AudioError(AudioErrc::Fragmented).to_io_error();
  EXPECT_EQ(as_io.kind(), IoErrorKind::InvalidData);
  ASSERT_NE(as_io.payload<AudioError>(), nullptr);
  EXPECT_EQ(as_io.payload<AudioError>()->errc(), AudioErrc::Fragmented);
}

}  // namespace
