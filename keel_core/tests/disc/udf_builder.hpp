/*
 * Turns a tree of files and folders into the bytes of one disc image. A test adds nodes by parent
 * id, may change them through node() to get unusual or broken records, and then calls build().
 * That call first hands out block numbers and only then writes descriptors, because folder
 * identifiers and allocation descriptors name the blocks of other structures. The functions that
 * report blocks read what build() worked out, so their answers hold only after it has run.
 */
#pragma once

// Builds small UDF images in memory: a plain physical partition (as UDF 1.02 discs have) or a
// UDF 2.50 layout whose folders and file entries live in a metadata partition laid out in two
// separate extents.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keel::core::disc::test_support {

// The builder fills name and dir by position, so these two must stay the first fields in this
// order.
struct UdfNode {
  std::string name;
  bool dir = false;
  bool utf16_name = false;                     ///< record the name with compression id 16
  std::optional<std::uint8_t> compression_id;  ///< overrides the name's compression id
  bool deleted = false;                        ///< record its identifier with the deleted bit
  bool inline_data = false;                    ///< embed the data in the file entry
  std::vector<std::uint8_t> data;
  std::vector<std::uint64_t> extent_sizes;  ///< bytes per extent; empty means one extent
  std::optional<std::uint64_t> info_len;    ///< recorded length when not the data's size
  /// Extents recorded as (length, partition block) without data behind them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fake_extents;
  // Ids are indexes into the builder's node list, and their order is the order of the identifiers
  // in the folder.
  std::vector<int> children;
  // filled by build()
  std::uint32_t fe_block = 0;
};

// Nodes are kept in one flat vector and refer to each other by index. Index 0 is the unnamed root
// folder, created by the constructor.
class UdfBuilder {
 public:
  static constexpr std::uint32_t kBlock = 2048;
  // Has to lie above the anchor at block 256 and the descriptor sequence at block 32, which are
  // written at fixed places in the image.
  static constexpr std::uint32_t kPartitionStart = 300;
  static constexpr std::uint32_t kSequenceBlock = 32;

  explicit UdfBuilder(bool metadata_partition) : meta_(metadata_partition) {
    nodes_.push_back(UdfNode{"", true});
  }

  int root() const { return 0; }
  int dir(int parent, std::string name) {
    nodes_.push_back(UdfNode{std::move(name), true});
    // The parent is looked up after the push, since push_back may move all nodes and leave an
    // earlier reference dangling.
    nodes_[parent].children.push_back(static_cast<int>(nodes_.size() - 1));
    return static_cast<int>(nodes_.size() - 1);
  }
  int file(int parent, std::string name, std::vector<std::uint8_t> data) {
    UdfNode n{std::move(name), false};
    n.data = std::move(data);
    nodes_.push_back(std::move(n));
    nodes_[parent].children.push_back(static_cast<int>(nodes_.size() - 1));
    return static_cast<int>(nodes_.size() - 1);
  }
  // The reference is good until the next dir() or file() call, which may reallocate the vector.
  UdfNode& node(int id) { return nodes_[id]; }

  /// Image block of a block of the metadata partition (metadata layout only).
  std::uint32_t meta_block_to_image(std::uint32_t b) const {
    // With 13 metadata blocks the first extent holds 7 from partition block 2 and the second
    // starts at 12. Block 6 is then image block 300 + 2 + 6 = 308, and block 7 jumps to 300 + 12 +
    // 0 = 312.
    return kPartitionStart + (b < meta_a_ ? meta_a_start_ + b : meta_b_start_ + (b - meta_a_));
  }
  std::uint32_t meta_blocks() const { return meta_total_; }
  /// Image block where a file's data extent k starts.
  std::uint32_t data_block(int id, std::size_t k) const { return data_starts_.at(id).at(k); }
  /// Image block of the file entry of a node.
  std::uint32_t fe_image_block(int id) const {
    return meta_ ? meta_block_to_image(nodes_[id].fe_block) : kPartitionStart + nodes_[id].fe_block;
  }
  std::uint32_t lvd_block() const { return kSequenceBlock + 1; }

  std::vector<std::uint8_t> build() {
    // Partition reference of everything in the file system: map 1 is the metadata partition, map 0
    // the physical one.
    const std::uint16_t fs_part = meta_ ? 1 : 0;
    // Blocks of the partition that holds the file system (metadata or physical).
    std::uint32_t next = meta_ ? 0 : 0;
    const std::uint32_t fsd_block = next++;
    std::vector<std::uint32_t> dir_data_block(nodes_.size(), 0);
    std::vector<std::vector<std::uint8_t>> dir_data(nodes_.size());
    // Each file entry takes one block, right after the file set descriptor, so node i sits at
    // block i + 1. All are numbered before any folder is written, since identifiers point at their
    // children's entries.
    for (auto& n : nodes_) n.fe_block = next++;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].dir) continue;
      dir_data_block[i] = next;
      // Only the size is needed here. It must equal the length fid_bytes() produces later, or a
      // folder would run into the next one's blocks.
      next += blocks_of(fid_bytes_size(static_cast<int>(i)));
    }
    std::uint32_t phys_next = 0;
    if (meta_) {
      meta_total_ = next;
      // The first extent gets the odd block: 13 splits into 7 and 6.
      meta_a_ = (next + 1) / 2;
      meta_a_start_ = 2;
      meta_b_start_ = meta_a_start_ + meta_a_ + 3;  // a gap, so the extents are not adjacent
      // File data starts after the second extent. Physical block 0 is left to the metadata file's
      // own entry, which is why the first extent starts at 2.
      phys_next = meta_b_start_ + (next - meta_a_) + 1;
    } else {
      phys_next = next;
    }
    // File data in the physical partition, each extent starting a block of its own with a
    // one-block gap after it.
    data_starts_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const UdfNode& n = nodes_[i];
      if (n.dir || n.inline_data || !n.fake_extents.empty()) continue;
      for (std::uint64_t sz : sizes_of(n)) {
        data_starts_[static_cast<int>(i)].push_back(kPartitionStart + phys_next);
        // A 5000-byte extent takes 3 blocks plus the gap, so the next one starts 4 blocks later.
        // An empty extent still moves on by one.
        phys_next += blocks_of(sz) + 1;
      }
    }
    const std::uint32_t total_blocks = kPartitionStart + phys_next + 1;
    // Sizing comes before any write, because blk() returns pointers into this buffer. The zero
    // fill also supplies every field that is not set below.
    img_.assign(static_cast<std::size_t>(total_blocks) * kBlock, 0);

    auto fs_image_block = [&](std::uint32_t b) {
      return meta_ ? meta_block_to_image(b) : kPartitionStart + b;
    };

    // Anchor and the main volume descriptor sequence.
    {
      std::uint8_t* a = blk(256);
      tag(a, 2, 256);
      // The anchor gives the descriptor sequence as a byte length followed by its first block.
      put32(a + 16, 16 * kBlock);
      put32(a + 20, kSequenceBlock);
      std::uint8_t* pd = blk(kSequenceBlock);
      tag(pd, 5, kSequenceBlock);
      put16(pd + 22, 0);
      put32(pd + 188, kPartitionStart);
      put32(pd + 192, phys_next);
      std::uint8_t* lv = blk(kSequenceBlock + 1);
      tag(lv, 6, kSequenceBlock + 1);
      put32(lv + 212, kBlock);
      put32(lv + 248, kBlock);
      // Block and partition reference of the file set descriptor, the starting point for finding
      // the root folder.
      put32(lv + 252, fsd_block);
      put16(lv + 256, fs_part);
      std::uint8_t* m = lv + 440;
      m[0] = 1, m[1] = 6;
      put16(m + 2, 1);
      put16(m + 4, 0);
      if (meta_) {
        m += 6;
        m[0] = 2, m[1] = 64;
        std::memcpy(m + 5, "*UDF Metadata Partition", 23);
        put16(m + 36, 1);
        put16(m + 38, 0);
        put32(m + 40, 0);           // metadata file at physical block 0
        put32(m + 44, 0xFFFFFFFF);  // no mirror
        put32(m + 48, 0xFFFFFFFF);
        put32(m + 52, 32);
        put16(m + 56, 1);
      }
      // Length in bytes of the map table, 6 for the physical map plus 64 for the metadata map,
      // followed by the number of maps.
      put32(lv + 264, meta_ ? 70 : 6);
      put32(lv + 268, meta_ ? 2 : 1);
      tag(blk(kSequenceBlock + 2), 8, kSequenceBlock + 2);
    }
    if (meta_) {
      // The metadata file: its two extents are the metadata partition.
      std::vector<Ad> ads{{meta_a_ * kBlock, meta_a_start_, 0},
                          {(meta_total_ - meta_a_) * kBlock, meta_b_start_, 0}};
      // Short descriptors suffice here: they carry no partition reference, and these extents lie
      // in the same physical partition as this entry.
      write_fe(blk(kPartitionStart), 250, std::uint64_t{meta_total_} * kBlock, ads, false, {});
    }
    // File set descriptor.
    {
      std::uint8_t* f = blk(fs_image_block(fsd_block));
      tag(f, 256, fsd_block);
      put32(f + 400, kBlock);
      put32(f + 404, nodes_[0].fe_block);
      put16(f + 408, fs_part);
    }
    // Folders: identifiers, written block by block through the partition's mapping.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].dir) continue;
      std::vector<std::uint8_t> fids = fid_bytes(static_cast<int>(i), fs_part);
      for (std::size_t off = 0; off < fids.size(); off += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, fids.size() - off);
        // The copy goes one block at a time because neighbouring blocks of the metadata partition
        // can lie on both sides of the gap in the image.
        std::memcpy(blk(fs_image_block(dir_data_block[i] + off / kBlock)), fids.data() + off, n);
      }
      std::vector<Ad> ads{{static_cast<std::uint32_t>(fids.size()), dir_data_block[i], fs_part}};
      write_fe(blk(fs_image_block(nodes_[i].fe_block)), 4, fids.size(), ads, meta_, {});
    }
    // Files.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const UdfNode& n = nodes_[i];
      if (n.dir) continue;
      // An override changes only the recorded length. The blocks and extent lengths still follow
      // the data, so the two can disagree on purpose.
      const std::uint64_t info = n.info_len.value_or(n.data.size());
      std::uint8_t* fe = blk(fs_image_block(n.fe_block));
      if (n.inline_data) {
        write_fe(fe, 5, info, {}, meta_, n.data);
        continue;
      }
      std::vector<Ad> ads;
      if (!n.fake_extents.empty()) {
        // The length word is written as given, so a test can also set its two top type bits.
        for (auto [len, block] : n.fake_extents) ads.push_back({len, block, 0});
        write_fe(fe, 5, info, ads, meta_, {});
        continue;
      }
      std::uint64_t off = 0;
      const auto sizes = sizes_of(n);
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        const std::uint32_t start = data_starts_[static_cast<int>(i)][k];
        // Data is dealt out over the extents in order. Once it is used up nothing is copied, and
        // the rest of the extents stays zero.
        const std::size_t copy =
            off < n.data.size() ? std::min<std::uint64_t>(sizes[k], n.data.size() - off) : 0;
        if (copy) std::memcpy(blk(start), n.data.data() + off, copy);
        off += sizes[k];
        // Descriptors count from the start of the partition, while data_starts_ holds image
        // blocks.
        ads.push_back({static_cast<std::uint32_t>(sizes[k]), start - kPartitionStart, 0});
      }
      write_fe(fe, 5, info, ads, meta_, {});
    }
    return img_;
  }

 private:
  struct Ad {
    std::uint32_t len;
    std::uint32_t block;
    std::uint16_t part;
  };

  // Rounds up: 2048 bytes give 1 block, 2049 give 2, and 0 gives 0.
  static std::uint32_t blocks_of(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock);
  }
  static std::vector<std::uint64_t> sizes_of(const UdfNode& n) {
    if (!n.extent_sizes.empty()) return n.extent_sizes;
    return {n.data.size()};
  }
  std::uint8_t* blk(std::uint32_t b) { return img_.data() + static_cast<std::size_t>(b) * kBlock; }
  static void put16(std::uint8_t* p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
  }
  static void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (v >> (8 * i)) & 0xFF;
  }
  // Writes the 16-byte descriptor tag. Its checksum covers these bytes only, so the body of a
  // descriptor may be filled in afterwards.
  void tag(std::uint8_t* p, std::uint16_t id, std::uint32_t location) {
    put16(p, id);
    put16(p + 2, meta_ ? 3 : 2);
    put32(p + 12, location);
    std::uint8_t sum = 0;
    for (int i = 0; i < 16; ++i) {
      // Byte 4 is the checksum itself and is left out of the sum.
      if (i != 4) sum = static_cast<std::uint8_t>(sum + p[i]);
    }
    p[4] = sum;
  }

  // The compression id comes first. Overriding it changes that byte alone; whether characters take
  // one or two bytes depends on utf16_name.
  std::vector<std::uint8_t> encode_name(const UdfNode& n) const {
    std::vector<std::uint8_t> out;
    out.push_back(n.compression_id.value_or(n.utf16_name ? 16 : 8));
    for (char c : n.name) {
      if (n.utf16_name) out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
  }
  // A 38-byte head plus the name, rounded up to a multiple of 4: no name gives 40, an 11-byte name
  // gives 49 and so 52.
  static std::size_t fid_len(std::size_t name_len) { return (38 + name_len + 3) / 4 * 4; }
  std::size_t fid_bytes_size(int dir) const {
    std::size_t total = fid_len(0);
    for (int c : nodes_[dir].children) total += fid_len(encode_name(nodes_[c]).size());
    return total;
  }
  int parent_of(int id) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      for (int c : nodes_[i].children) {
        if (c == id) return static_cast<int>(i);
      }
    }
    // The root is nobody's child, so it counts as its own parent.
    return 0;
  }
  // Appends one file identifier. The name already includes its compression id, and its length must
  // fit the single byte at offset 19.
  void write_fid(std::vector<std::uint8_t>& out, std::uint8_t chars, std::uint32_t block,
                 std::uint16_t part, const std::vector<std::uint8_t>& name) {
    std::vector<std::uint8_t> f(fid_len(name.size()), 0);
    put16(f.data(), 257);
    put16(f.data() + 16, 1);
    f[18] = chars;
    f[19] = static_cast<std::uint8_t>(name.size());
    put32(f.data() + 20, kBlock);
    put32(f.data() + 24, block);
    put16(f.data() + 28, part);
    std::copy(name.begin(), name.end(), f.begin() + 38);
    out.insert(out.end(), f.begin(), f.end());
  }
  std::vector<std::uint8_t> fid_bytes(int dir, std::uint16_t part) {
    std::vector<std::uint8_t> out;
    // Each folder starts with an unnamed entry for its parent: 0x08 marks the parent and 0x02 a
    // folder.
    write_fid(out, 0x0A, nodes_[parent_of(dir)].fe_block, part, {});
    for (int c : nodes_[dir].children) {
      const UdfNode& n = nodes_[c];
      std::uint8_t chars = n.dir ? 0x02 : 0x00;
      if (n.deleted) chars |= 0x04;
      write_fid(out, chars, n.fe_block, part, encode_name(n));
    }
    return out;
  }
  // meta_ layouts use extended file entries with long descriptors, the plain layout file
  // entries with short ones.
  void write_fe(std::uint8_t* p, std::uint8_t file_type, std::uint64_t info_len,
                const std::vector<Ad>& ads, bool long_ads, const std::vector<std::uint8_t>& inl) {
    const bool ext = meta_;
    tag(p, ext ? 266 : 261, 0);
    p[27] = file_type;
    // The low bits of the flags tell how data is found: 0 for short descriptors, 1 for long ones,
    // 3 for data embedded in the entry.
    const std::uint16_t strategy = !inl.empty() ? 3 : (long_ads ? 1 : 0);
    put16(p + 34, strategy);
    put64(p + 56, info_len);
    // Descriptors or inline data start here and must fit in what is left of the block, 1832 bytes
    // for an extended entry and 1872 for a plain one.
    const std::size_t ad_at = ext ? 216 : 176;
    std::size_t ad_len = 0;
    if (!inl.empty()) {
      std::memcpy(p + ad_at, inl.data(), inl.size());
      ad_len = inl.size();
    } else {
      for (const Ad& a : ads) {
        std::uint8_t* d = p + ad_at + ad_len;
        put32(d, a.len);
        put32(d + 4, a.block);
        if (long_ads) {
          // Long descriptors name the partition, which a metadata layout needs: entries sit in
          // partition 1 while file data sits in partition 0.
          put16(d + 8, a.part);
          ad_len += 16;
        } else {
          ad_len += 8;
        }
      }
    }
    put32(p + (ext ? 208 : 168), 0);
    put32(p + (ext ? 212 : 172), static_cast<std::uint32_t>(ad_len));
  }

  bool meta_;
  std::vector<UdfNode> nodes_;
  std::vector<std::uint8_t> img_;
  // Size of the metadata partition, size of its first extent, and the start of both extents in
  // physical partition blocks. They stay zero in the plain layout.
  std::uint32_t meta_total_ = 0, meta_a_ = 0, meta_a_start_ = 0, meta_b_start_ = 0;
  // Image blocks where the data extents of each file start, by node id. It is cleared by build(),
  // so building again does not add to old entries.
  std::map<int, std::vector<std::uint32_t>> data_starts_;
};

}  // namespace keel::core::disc::test_support
