// Small hostile disc images: extents that lie over each other to make a small image claim a
// large folder or clip, and a playlist that names one clip thousands of times. Each must be
// answered after a handful of reads.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "disc/counting_view.hpp"
#include "disc/mpls_builder.hpp"
#include "disc/ts_packets.hpp"
#include "disc/udf_builder.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::disc {
namespace {

namespace fs = std::filesystem;
using test_support::CountingView;
using test_support::MplsSpec;
using test_support::UdfBuilder;
using Bytes = std::vector<std::uint8_t>;
using keel::core::testing::TempDir;

constexpr std::size_t kImageCap = 1024 * 1024;

struct Disc {
  UdfBuilder udf{false};
  int root = 0, clip = 0;
};

// index, one playlist, one clip; `items` play items, all on clip 00001.
Disc make_disc(std::size_t items) {
  Disc d;
  d.root = d.udf.root();
  const int bdmv = d.udf.dir(d.root, "BDMV");
  d.udf.file(bdmv, "index.bdmv", {'I', 'N', 'D', 'X', '0', '2', '0', '0'});
  MplsSpec spec;
  for (std::size_t k = 0; k < items; ++k) {
    spec.items.push_back({"00001", 90000, 90000 + 45000});
  }
  d.udf.file(d.udf.dir(bdmv, "PLAYLIST"), "00000.mpls", test_support::build_mpls(spec));
  d.clip = d.udf.file(d.udf.dir(bdmv, "STREAM"), "00001.m2ts",
                      test_support::clip_bytes(8, 180000, 3750, 1));
  return d;
}

std::uint32_t get32(const Bytes& img, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | img[at + static_cast<std::size_t>(i)];
  return v;
}
void put32(Bytes& img, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + static_cast<std::size_t>(i)] = (v >> (8 * i)) & 0xFF;
}
void put64(Bytes& img, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) img[at + static_cast<std::size_t>(i)] = (v >> (8 * i)) & 0xFF;
}

// Rewrites the (short-descriptor) file entry at image block `fe_block`: `count` extents of
// `len` bytes, all starting at the block its first extent starts at.
void overlap_extents(Bytes& img, std::uint32_t fe_block, std::uint32_t count, std::uint32_t len) {
  const std::size_t fe = std::size_t{fe_block} * UdfBuilder::kBlock;
  const std::uint32_t block = get32(img, fe + 176 + 4);
  put64(img, fe + 56, std::uint64_t{count} * len);
  put32(img, fe + 172, count * 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    put32(img, fe + 176 + 8 * i, len);
    put32(img, fe + 176 + 8 * i + 4, block);
  }
}

fs::path write_image(const TempDir& t, Bytes img) {
  img.resize(std::max(img.size(), std::size_t{960 * 1024}), 0);
  EXPECT_LT(img.size(), kImageCap);
  return t.write_file("film.iso", std::string(img.begin(), img.end()));
}

TEST(CraftedImage, OverlappingExtentsAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Disc&, Bytes&)> craft;
    ImageErrc code;
  };
  const std::vector<Case> cases = {
      // 200 extents of 320 KiB over the same bytes: a 62.5 MiB root folder.
      {"huge folder",
       [](Disc& d, Bytes& img) {
         overlap_extents(img, d.udf.fe_image_block(d.root), 200, 320 * 1024);
       },
       ImageErrc::DirectoryTooLarge},
      {"folder within the cap",
       [](Disc& d, Bytes& img) {
         overlap_extents(img, d.udf.fe_image_block(d.root), 4, 320 * 1024);
       },
       ImageErrc::ExtentsOverlap},
      {"repeated clip extent",
       [](Disc& d, Bytes& img) { overlap_extents(img, d.udf.fe_image_block(d.clip), 3, 1536); },
       ImageErrc::ExtentsOverlap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Disc d = make_disc(1);
    Bytes img = d.udf.build();
    c.craft(d, img);
    const fs::path path = write_image(t, std::move(img));
    CountingView view;
    auto r = probe(view, path);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().payload<ImageError>(), nullptr) << r.error().text();
    EXPECT_EQ(r.error().payload<ImageError>()->code, c.code);
    auto f = film(view, path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), r.error().text());
    std::uint64_t bytes_read = 0;
    for (const auto& range : view.log->ranges) bytes_read += range.second;
    EXPECT_LT(bytes_read, 4u * kImageCap);
  }
}

TEST(CraftedImage, OneClipUnderManyPlayItemsIsLookedUpOnce) {
  TempDir t;
  constexpr std::size_t kItems = 3000;
  Disc d = make_disc(kItems);
  const fs::path path = write_image(t, d.udf.build());
  CountingView view;

  auto r = probe(view, path);
  ASSERT_TRUE(r && *r) << (r ? "no disc" : r.error().text());
  EXPECT_EQ((*r)->format_name, "bluray");
  const std::size_t probe_reads = view.log->ranges.size();
  // Folders, entries and files are each read once: a few dozen reads, not some per play item.
  EXPECT_LT(probe_reads, 100u);

  auto f = film(view, path);
  ASSERT_TRUE(f && *f) << (f ? "no film" : f.error().text());
  EXPECT_EQ((*f)->clips.size(), kItems);
  EXPECT_EQ((*f)->extents.size(), kItems);
  // The join check reads the clip's start once, not once per play item.
  EXPECT_LT(view.log->ranges.size() - probe_reads, 150u);
}

}  // namespace
}  // namespace keel::core::disc
