/*
 * Checks the UDF reader against images made in memory. A test builds an image, sometimes
 * overwrites a few bytes, opens it with udf::open and then asks the volume or an ImageReader
 * around it for folders, file contents and clip extents. Expected positions come from the builder
 * that made the image, so build() has to run before they are asked for. Failures are compared by
 * their full text, which makes the wording part of what is tested.
 */
#include "keel/core/disc/udf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disc/udf_builder.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/disc/image_reader.hpp"
#include "keel/core/testing/memory_source.hpp"

namespace keel::core::disc {
namespace {

using core::testing::memory_source;
using test_support::UdfBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The i / 251 term keeps blocks from looking alike. Without it the bytes would repeat every 256,
// and each 2048-byte block would be the same; with seed 1, byte 0 is 1 and byte 2048 is 9. A block
// read from the wrong place therefore shows.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A small Blu-ray folder tree shared by several tests. The ids index nodes in the builder, so
// tests can ask where a file was placed or what it should contain.
struct Disc {
  UdfBuilder b;
  int bdmv, stream, playlist, index, clip1, clip2, mpls;
  explicit Disc(bool meta) : b(meta) {
    bdmv = b.dir(b.root(), "BDMV");
    index = b.file(bdmv, "index.bdmv", text_bytes("INDX0200 the rest of the index"));
    playlist = b.dir(bdmv, "PLAYLIST");
    mpls = b.file(playlist, "00000.mpls", pattern(3000, 3));
    stream = b.dir(bdmv, "STREAM");
    clip1 = b.file(stream, "00001.m2ts", pattern(5000, 1));
    clip2 = b.file(stream, "00002.M2TS", pattern(192 * 40, 2));
    // The 7680 bytes are split into 3072 and 4608. The first part does not fill its last block, so
    // the second cannot simply continue where the first ends.
    b.node(clip2).extent_sizes = {192 * 16, 192 * 24};
  }
};

// The bytes come from memory. The path is what the reader is expected to report back in the
// extents of a clip.
ImageReader reader_of(Bytes image) {
  auto vol = udf::open(memory_source(std::move(image)));
  EXPECT_TRUE(vol) << vol.error().text();
  return ImageReader(std::move(*vol), "/discs/film.iso");
}

// Overwrites a little-endian field in a finished image. Fields after the first 16 bytes of a
// descriptor are outside its tag checksum and can be changed alone.
void put32(Bytes& img, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = (v >> (8 * i)) & 0xFF;
}
void put16(Bytes& img, std::size_t at, std::uint16_t v) {
  img[at] = v & 0xFF;
  img[at + 1] = v >> 8;
}

// Lays out type 1 maps of the given lengths from byte 440 of the logical volume descriptor.
std::size_t lay_maps(Bytes& img, std::size_t lvd, const std::vector<std::uint8_t>& lens) {
  // Only the first 6 bytes of each map are written, whatever its length. The number of maps is a
  // separate field at byte 268 that the caller sets. The result is the offset, counted from the
  // descriptor, where the next map would start.
  std::size_t x = lvd + 440;
  for (std::uint8_t len : lens) {
    img[x] = 1;
    img[x + 1] = len;
    put16(img, x + 2, 1);
    put16(img, x + 4, 0);
    x += len;
  }
  return x - lvd;
}

// The parameter is handed to the builder: true gives the metadata partition layout, false the
// plain one. Both must give the same answers.
class BothLayouts : public ::testing::TestWithParam<bool> {};

TEST_P(BothLayouts, ReadsListsAndFindsClips) {
  Disc d(GetParam());
  // The image is kept because reader_of() takes its own copy, and the clip data is compared with
  // these bytes below.
  const Bytes image = d.b.build();
  ImageReader r = reader_of(image);

  // Names match without regard to case. The result has two levels: the outer one fails on a read
  // or format error, the inner one is empty when there is no such file.
  auto index = r.read("bdmv/INDEX.BDMV");
  ASSERT_TRUE(index && *index);
  EXPECT_EQ(**index, d.b.node(d.index).data);
  auto mpls = r.read("BDMV/PLAYLIST/00000.mpls");
  ASSERT_TRUE(mpls && *mpls);
  EXPECT_EQ(**mpls, d.b.node(d.mpls).data);

  auto names = r.list("BDMV");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"index.bdmv"});  // folders left out
  auto stream = r.list("BDMV/STREAM");
  ASSERT_TRUE(stream);
  // Names come back in recorded order with their own capitals.
  EXPECT_EQ(*stream, (std::vector<std::string>{"00001.m2ts", "00002.M2TS"}));

  auto c1 = r.clip("00001");
  ASSERT_TRUE(c1 && *c1);
  ASSERT_EQ((*c1)->size(), 1u);
  EXPECT_EQ((**c1)[0].path, "/discs/film.iso");
  // Extents are byte positions in the whole image, not in the partition. In the plain layout this
  // clip starts at image block 318, so at byte 651264.
  EXPECT_EQ((**c1)[0].offset, std::uint64_t{d.b.data_block(d.clip1, 0)} * 2048);
  // The length is the file's 5000 bytes, not the 3 blocks it occupies.
  EXPECT_EQ((**c1)[0].len, 5000u);
  EXPECT_TRUE(std::equal(d.b.node(d.clip1).data.begin(), d.b.node(d.clip1).data.end(),
                         image.begin() + static_cast<std::ptrdiff_t>((**c1)[0].offset)));

  auto c2 = r.clip("00002");  // extension stored in capitals
  ASSERT_TRUE(c2 && *c2);
  // The builder leaves a gap between the two parts, so they have to stay two extents.
  ASSERT_EQ((*c2)->size(), 2u);
  EXPECT_EQ((**c2)[0].offset, std::uint64_t{d.b.data_block(d.clip2, 0)} * 2048);
  EXPECT_EQ((**c2)[0].len, 192u * 16);
  EXPECT_EQ((**c2)[1].offset, std::uint64_t{d.b.data_block(d.clip2, 1)} * 2048);
  EXPECT_EQ((**c2)[1].len, 192u * 24);

  // A clip that does not exist is an empty result, not an error.
  auto missing = r.clip("00009");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(BothLayouts, LookupRules) {
  Disc d(GetParam());
  ImageReader r = reader_of(d.b.build());
  const auto& vol = r.volume();

  // The empty path stands for the root folder.
  auto root = vol.lookup("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->found && root->is_dir);
  EXPECT_EQ(root->location, vol.root());

  // Doubled and trailing slashes are ignored.
  auto stream = vol.lookup("bdmv//stream/");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->found && stream->is_dir);

  // Going on below a file finds nothing, and it is not reported as a damaged image.
  auto below_file = vol.lookup("BDMV/index.bdmv/more");
  ASSERT_TRUE(below_file);
  EXPECT_FALSE(below_file->found);
  // A component has to match the whole name, not just its start.
  auto prefix_only = vol.lookup("BDMV/STREA");
  ASSERT_TRUE(prefix_only);
  EXPECT_FALSE(prefix_only->found);

  // Reading a folder gives no data, and listing a missing folder or a file gives an empty list.
  // None of these is an error.
  auto folder = r.read("BDMV/STREAM");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  auto none = r.list("BDMV/NOPE");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto file_as_folder = r.list("BDMV/index.bdmv");
  ASSERT_TRUE(file_as_folder);
  EXPECT_TRUE(file_as_folder->empty());
}

INSTANTIATE_TEST_SUITE_P(Udf, BothLayouts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Metadata" : "Physical"; });

TEST(UdfMetadata, RootResolvesThroughTheMetadataFile) {
  Disc d(true);
  const Bytes image = d.b.build();
  auto vol = udf::open(memory_source(image));
  ASSERT_TRUE(vol) << vol.error().text();
  ASSERT_EQ(vol->maps().size(), 2u);
  // Map 0 stays the physical partition, which the metadata map is built on.
  EXPECT_EQ(vol->maps()[0], udf::PartitionMap(udf::Physical{UdfBuilder::kPartitionStart}));
  const auto* meta = std::get_if<udf::Metadata>(&vol->maps()[1]);
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->extents.size(), 2u);
  // The root is addressed through the metadata map, so each lookup has to pass the translation
  // checked below.
  EXPECT_EQ(vol->root().partition, 1);

  // Every block of the metadata partition lands where the builder put it, across the gap
  // between the two extents.
  for (std::uint32_t b = 0; b < d.b.meta_blocks(); ++b) {
    auto off = vol->byte_offset(1, b);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, std::uint64_t{d.b.meta_block_to_image(b)} * 2048) << b;
  }
  // The first block after the end must fail rather than run on into the data behind the second
  // extent.
  auto past = vol->byte_offset(1, d.b.meta_blocks());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "not a Blu-ray image: a block is past the metadata partition");
  // Format faults carry a typed code besides the text, so callers need not compare strings.
  ASSERT_NE(past.error().payload<ImageError>(), nullptr);
  EXPECT_EQ(past.error().payload<ImageError>()->code, ImageErrc::BlockPastMetadataPartition);
}

TEST(UdfFolders, DeletedParentAndNameEncodings) {
  UdfBuilder b(false);
  const int top = b.dir(b.root(), "DIR");
  const int gone = b.file(top, "gone.txt", text_bytes("x"));
  // A deleted identifier stays in the folder data but must not be listed.
  b.node(gone).deleted = true;
  const int wide = b.dir(top, "BDMV");
  b.node(wide).utf16_name = true;
  const int odd = b.file(top, "odd", text_bytes("y"));
  // With this compression id the entry is still listed, but under an empty name.
  b.node(odd).compression_id = 254;
  // Identifier lengths 1 to 5 put the following identifiers at every remainder mod 4.
  for (std::string n : {"a", "bb", "ccc", "dddd", "eeeee"}) b.file(top, n, text_bytes(n));
  // With 8-bit names a byte is a code point: E9 is U+00E9, which is C3 A9 in UTF-8.
  const int latin = b.file(top, "caf\xE9", text_bytes("z"));
  (void)latin;
  auto vol = udf::open(memory_source(b.build()));
  ASSERT_TRUE(vol) << vol.error().text();
  auto dir = vol->lookup("DIR");
  ASSERT_TRUE(dir && dir->found);
  auto entries = vol->list_folder(dir->location);
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The entry for the parent folder is left out too, so the list starts with the first child that
  // is not deleted.
  EXPECT_EQ(names, (std::vector<std::string>{"BDMV", "", "a", "bb", "ccc", "dddd", "eeeee",
                                             "caf\xC3\xA9"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_FALSE((*entries)[1].is_dir);
  // A name stored with 16-bit characters is found in the same way, again without regard to case.
  auto bdmv = vol->lookup("dir/bdmv");
  ASSERT_TRUE(bdmv);
  EXPECT_TRUE(bdmv->found && bdmv->is_dir);
}

TEST(UdfFolders, UnpairedSurrogateBecomesReplacement) {
  UdfBuilder b(false);
  const int f = b.file(b.root(),
                       std::string("\xD8\x00"
                                   "A",
                                   3),
                       text_bytes("x"));
  // Setting only the id, and not utf16_name, keeps encode_name() from putting a zero before each
  // byte, so the name's own bytes become the code units.
  b.node(f).compression_id = 16;  // raw code units: D800 (lone) then 41xx... built below
  // Rewrite the name as the code units D800 0041.
  b.node(f).name = std::string("\xD8\x00\x00\x41", 4);
  auto vol = udf::open(memory_source(b.build()));
  ASSERT_TRUE(vol);
  auto entries = vol->list_folder(vol->root());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The lone surrogate turns into U+FFFD and the A after it survives. The literal is in two pieces
  // because A is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ((*entries)[0].name,
            "\xEF\xBF\xBD"
            "A");
}

TEST(UdfFiles, InlineDataAndCutShortNavigation) {
  UdfBuilder b(true);
  const int small = b.file(b.root(), "small.bin", text_bytes("embedded bytes"));
  // The content sits in the file entry itself, so reading it involves no extent.
  b.node(small).inline_data = true;
  const int shortf = b.file(b.root(), "short.bin", pattern(3000, 5));
  b.node(shortf).info_len = 3001;  // one byte more than the extents hold
  const int huge = b.file(b.root(), "huge.bin", pattern(10, 5));
  // One byte over 64 MiB. The file holds only 10 bytes and is thus also too short, so the expected
  // text shows that the size limit is checked first.
  b.node(huge).info_len = 64ull * 1024 * 1024 + 1;
  const int exact = b.file(b.root(), "exact.bin", pattern(10, 5));
  b.node(exact).info_len = 6;  // extents longer than the file: cut at its length
  ImageReader r = reader_of(b.build());

  auto s = r.read("small.bin");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, text_bytes("embedded bytes"));
  auto e = r.read("exact.bin");
  ASSERT_TRUE(e && *e);
  const Bytes ten = pattern(10, 5);
  EXPECT_EQ(**e, Bytes(ten.begin(), ten.begin() + 6));

  auto sh = r.read("short.bin");
  ASSERT_FALSE(sh);
  // A file cut short counts as invalid data in the image, not as an early end of the source.
  EXPECT_EQ(sh.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(sh.error().text(),
            "not a Blu-ray image: a navigation file is shorter than its recorded length");
  auto h = r.read("huge.bin");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "not a Blu-ray image: a navigation file is too large");
}

TEST(UdfClips, ExtentsAddUpOrAreCut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    std::uint64_t info_len;
    std::vector<std::uint64_t> want_lens;  // empty: the error
  };
  // A recorded extent is shorter than 1 GiB: the two top bits of its length word are its type.
  const std::uint32_t big = (1u << 30) - 2048;
  const std::uint32_t half = 1u << 29;
  const std::vector<Case> cases = {
      {"two extents exactly",
       {{big, 1000}, {half, 600000}},
       std::uint64_t{big} + half,
       {big, half}},
      {"one byte more than recorded",
       {{big, 1000}, {half, 600000}},
       std::uint64_t{big} + half + 1,
       {}},
      {"an unrecorded extent ends the list", {{4096, 1000}, {(1u << 30) | 4096, 2000}}, 8192, {}},
      {"last extent rounded up", {{4096, 1000}, {4096, 2000}}, 5000, {4096, 904}},
      {"extent beyond the length dropped",
       {{4096, 1000}, {4096, 2000}, {2048, 3000}},
       8192,
       {4096, 4096}},
      {"empty file", {}, 0, {}},
  };
  // Extents are recorded without data, and their blocks can lie far past the end of the small
  // image. The clip must therefore be worked out from the descriptors alone. For a recorded length
  // of 5000 and two extents of 4096, the second is cut to 5000 - 4096 = 904.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdfBuilder b(false);
    const int bdmv = b.dir(b.root(), "BDMV");
    const int stream = b.dir(bdmv, "STREAM");
    const int clip = b.file(stream, "00001.m2ts", {});
    b.node(clip).fake_extents = c.extents;
    b.node(clip).info_len = c.info_len;
    if (c.extents.empty()) b.node(clip).data = {};
    ImageReader r = reader_of(b.build());
    auto got = r.clip("00001");
    // No expected lengths means an error only when the recorded length is not zero. The empty file
    // succeeds with an empty list of extents.
    if (c.want_lens.empty() && c.info_len != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "not a Blu-ray image: a clip's extents do not add up");
      continue;
    }
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
    std::vector<std::uint64_t> lens;
    for (const auto& e : **got) lens.push_back(e.len);
    EXPECT_EQ(lens, c.want_lens);
    for (std::size_t i = 0; i < lens.size(); ++i) {
      // Block numbers in descriptors count from the partition start: block 1000 lies at (300 +
      // 1000) * 2048 = 2662400.
      EXPECT_EQ((**got)[i].offset,
                (std::uint64_t{UdfBuilder::kPartitionStart} + c.extents[i].second) * 2048);
    }
  }
}

TEST(UdfOpen, ShortImageFailsWithTheSourceError) {
  // One byte less than 257 blocks, so the anchor in block 256 cannot be read in full.
  auto r = udf::open(memory_source(Bytes(526335, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  // The error of the source is passed on as it is, without the payload that marks a fault in the
  // image format.
  EXPECT_EQ(r.error().payload<ImageError>(), nullptr);
}

// Each fixture damages one structure of a good image; the table lists every fault text that
// opening or reading an image can give.
TEST(UdfOpen, DamagedStructures) {
  struct Case {
    const char* want;
    bool meta;
    // Gets the disc after build(), so it can ask for the blocks of the structures it wants to
    // damage.
    std::function<void(Bytes&, const Disc&)> damage;
    std::function<std::string(const ImageReader&)> then;  // null: opening fails
  };
  // Byte offsets of the logical volume descriptor and of the partition descriptor just before it.
  const std::size_t lvd = (UdfBuilder::kSequenceBlock + 1) * 2048;
  const std::size_t pd = UdfBuilder::kSequenceBlock * 2048;
  // Gives a text in both cases, so an open that wrongly succeeds shows up as a plain mismatch.
  auto err_of = [](auto&& r) { return r ? std::string("no error") : r.error().text(); };
  const std::vector<Case> cases = {
      {"no volume anchor", false, [](Bytes& i, const Disc&) { put16(i, 256 * 2048, 3); }},
      {"no logical volume", false, [](Bytes& i, const Disc&) { put32(i, 256 * 2048 + 16, 2047); }},
      {"no logical volume", false, [&](Bytes& i, const Disc&) { put16(i, lvd, 7); }},
      {"no logical volume", false,  // terminator before the logical volume
       [&](Bytes& i, const Disc&) { put16(i, lvd, 8); }},
      {"the block size is not 2048", false,
       [&](Bytes& i, const Disc&) { put32(i, lvd + 212, 4096); }},
      {"a partition map is cut short", false,
       [&](Bytes& i, const Disc&) {
         // Seven maps of 230 bytes put the eighth at byte 2050.
         put32(i, lvd + 268, 8);
         // 440 + 7 * 230 = 2050, which is already outside the 2048-byte descriptor.
         EXPECT_EQ(lay_maps(i, lvd, std::vector<std::uint8_t>(7, 230)), 2050u);
       }},
      {"a partition map is empty", false, [&](Bytes& i, const Disc&) { put32(i, lvd + 268, 2); }},
      {"an unknown partition map", false, [&](Bytes& i, const Disc&) { i[lvd + 440] = 3; }},
      {"a partition is missing", false, [&](Bytes& i, const Disc&) { put16(i, lvd + 444, 9); }},
      {"a partition is missing", true, [&](Bytes& i, const Disc&) { put16(i, pd + 22, 4); }},
      {"a record is cut short", false,
       [&](Bytes& i, const Disc&) {
         // A type 2 map whose partition number would lie past the descriptor.
         put32(i, lvd + 268, 8);
         // The lengths add up to 1570, so the eighth map starts at 2010. Its 18 bytes end at 2028,
         // inside the descriptor, but the partition number at byte 38 of a metadata map would
         // start at 2048.
         EXPECT_EQ(lay_maps(i, lvd, {255, 255, 255, 255, 255, 255, 40}), 2010u);
         i[lvd + 2010] = 2;
         i[lvd + 2011] = 18;
       }},
      {"no file set", false,
       [](Bytes& i, const Disc&) { put16(i, UdfBuilder::kPartitionStart * 2048, 0); }},
      {"a partition reference has no map", false,
       [&](Bytes& i, const Disc&) { put16(i, lvd + 256, 1); }},
      {"a block is past the metadata partition", true,
       [&](Bytes& i, const Disc& d) { put32(i, lvd + 252, d.b.meta_blocks()); }},
      {"no file entry where one should be", true,
       [](Bytes& i, const Disc& d) { put16(i, std::size_t{d.b.fe_image_block(d.bdmv)} * 2048, 0); },
       [](const ImageReader& r) {
         // Opening does not touch this folder's entry, so the fault appears only when a path goes
         // through it.
         auto x = r.read("BDMV/index.bdmv");
         return x ? "" : x.error().text();
       }},
      {"a file entry is cut short", false,
       [](Bytes& i, const Disc& d) {
         // The length of the extended attributes: 176 + 1900 is more than the 2048 bytes of the
         // block.
         put32(i, std::size_t{d.b.fe_image_block(d.index)} * 2048 + 168, 1900);
       },
       [](const ImageReader& r) {
         auto x = r.read("BDMV/index.bdmv");
         return x ? "" : x.error().text();
       }},
      {"an unknown allocation strategy", true,
       [](Bytes& i, const Disc& d) {
         // Offset 34 holds the flags that select how data is found. The builder itself writes only
         // 0, 1 and 3 there.
         put16(i, std::size_t{d.b.fe_image_block(d.clip1)} * 2048 + 34, 2);
       },
       [](const ImageReader& r) {
         auto x = r.clip("00001");
         return x ? "" : x.error().text();
       }},
      {"a directory is cut short", false,
       [](Bytes& i, const Disc& d) {
         // The implementation-use length of the folder's last identifier runs past its data.
         const std::size_t fe = std::size_t{d.b.fe_image_block(d.playlist)} * 2048;
         // Block field of the first short descriptor, which starts at byte 176 of the entry. Two
         // bytes are enough for the small block numbers here.
         const std::uint32_t data_block = i[fe + 180] | (i[fe + 181] << 8);
         // Skips the 40-byte parent entry to reach the identifier of the playlist file.
         const std::size_t fid = (UdfBuilder::kPartitionStart + data_block) * 2048 + 40;
         // The record now claims 38 + 100 + 11 bytes, while only 52 are left in the folder.
         put16(i, fid + 36, 100);
       },
       [](const ImageReader& r) {
         auto x = r.list("BDMV/PLAYLIST");
         return x ? "" : x.error().text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Disc d(c.meta);
    // Every case starts from a fresh image, so one kind of damage cannot leak into the next.
    Bytes image = d.b.build();
    c.damage(image, d);
    auto vol = udf::open(memory_source(std::move(image)));
    // Without a follow-up step the fault must stop the open. Otherwise opening must succeed and
    // the later read must report it.
    if (!c.then) {
      EXPECT_EQ(err_of(vol), std::string("not a Blu-ray image: ") + c.want);
      if (!vol) {
        EXPECT_EQ(vol.error().kind(), IoErrorKind::InvalidData);
      }
      continue;
    }
    ASSERT_TRUE(vol) << vol.error().text();
    ImageReader r(std::move(*vol), "x.iso");
    EXPECT_EQ(c.then(r), std::string("not a Blu-ray image: ") + c.want);
  }
}

TEST(UdfVolume, OffsetsOutOfRange) {
  Disc d(false);
  auto vol = udf::open(memory_source(d.b.build()));
  ASSERT_TRUE(vol);
  // Multiplying this block number by 2048 does not fit in 64 bits, so it must be refused instead
  // of wrapping round to a small offset.
  auto huge = vol->byte_offset(0, ~std::uint64_t{0});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "not a Blu-ray image: an offset is out of range");
  // The plain layout has a single map, number 0.
  auto nomap = vol->byte_offset(3, 0);
  ASSERT_FALSE(nomap);
  EXPECT_EQ(nomap.error().text(), "not a Blu-ray image: a partition reference has no map");
}

}  // namespace
}  // namespace keel::core::disc
