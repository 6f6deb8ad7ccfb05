/*
 * Reads the UDF file system of a disc image through a RangeSource. open follows a chain in which
 * each step needs the one before: anchor, descriptor sequence, partition maps, metadata extents,
 * file set, root folder. Afterwards lookup walks a path through cached folder listings, read_entry
 * parses a file entry, and read_data collects the content. Addresses inside the volume are a
 * partition reference and a block, and byte_offset turns them into image positions. Lengths and
 * offsets come from the image, so they are checked before they are used for sums, allocations or
 * subspans.
 */
#include "keel/core/disc/udf.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "disc/bytes.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/text.hpp"

namespace keel::core::disc::udf {
namespace {

using detail::Bytes;

// With blocks of 2048 bytes this is byte 524288 of the image.
constexpr std::uint64_t kAnchorBlock = 256;
constexpr std::uint64_t kMaxSequenceBytes = 131072;  // 64 descriptors
constexpr std::uint16_t kTagAnchor = 2;
constexpr std::uint16_t kTagPartition = 5;
constexpr std::uint16_t kTagLogicalVolume = 6;
constexpr std::uint16_t kTagTerminator = 8;
constexpr std::uint16_t kTagFileSet = 256;
constexpr std::uint16_t kTagFileId = 257;
constexpr std::uint16_t kTagFileEntry = 261;
constexpr std::uint16_t kTagExtendedFileEntry = 266;
constexpr std::string_view kMetadataPartitionId = "*UDF Metadata Partition";

tl::unexpected<IoError> fail(ImageErrc code) { return tl::unexpected(make_error(code)); }

// A field of a descriptor; missing means it would lie outside its block.
template <class T>
tl::expected<T, IoError> field(std::optional<T> v) {
  if (!v) return fail(ImageErrc::RecordCutShort);
  return *v;
}

// A block too short for a tag gives 0xFFFF, which equals none of the tags above.
std::uint16_t tag_id(Bytes block) { return detail::le16(block, 0).value_or(0xFFFF); }

tl::expected<std::uint64_t, IoError> block_offset(std::uint64_t block) {
  auto off = detail::mul(block, kBlockSize);
  if (!off) return fail(ImageErrc::OffsetOverflow);
  return *off;
}

tl::expected<std::vector<std::uint8_t>, IoError> read_at(const RangeSource& src,
                                                         std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto r = src.read_exact_at(offset, buf);
  if (!r) return tl::unexpected(r.error());
  return buf;
}

// Each byte is a code point of its own, so values from 0x80 up take two bytes in the UTF-8 result.
void append_latin1(std::string& out, Bytes bytes) {
  for (std::uint8_t b : bytes) core::text::append_utf8(out, b);
}

void append_utf16be(std::string& out, Bytes bytes) {
  const std::size_t units = bytes.size() / 2;  // an odd last byte is ignored
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // A valid surrogate pair becomes one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. If the second unit does not fit, only the first is replaced and the second is
    // decoded on its own in the next round.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t v = static_cast<char32_t>((bytes[2 * i + 2] << 8) | bytes[2 * i + 3]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        core::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      core::text::append_utf8(out, U'\uFFFD');
    } else {
      core::text::append_utf8(out, u);
    }
  }
}

// The first byte selects the encoding, 8 for one byte per character and 16 for two. Other values
// give an empty name, which lookup can't match because it skips empty path components.
std::string decode_identifier(Bytes id) {
  std::string name;
  if (id.empty()) return name;
  if (id[0] == 8) {
    append_latin1(name, id.subspan(1));
  } else if (id[0] == 16) {
    append_utf16be(name, id.subspan(1));
  }
  return name;
}

// The byte runs of the extents that hold a file's first `want` bytes, in one partition's
// address space each (partition reference in the top bits, so runs of different partitions
// never meet).
std::vector<std::pair<std::uint64_t, std::uint64_t>> partition_runs(const UdfFileEntry& entry,
                                                                    std::uint64_t want) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  const std::size_t n = std::min(entry.locations.size(), entry.lengths.size());
  std::uint64_t recorded = 0;
  for (std::size_t i = 0; i < n && recorded < want; ++i) {
    // A 32-bit block number times 2048 stays below 2^43, so the address does not reach the
    // partition bits that start at 48.
    const std::uint64_t start = (std::uint64_t{entry.locations[i].partition} << 48) |
                                std::uint64_t{entry.locations[i].block} * kBlockSize;
    // Rounded up to whole blocks, since extents start on block boundaries: a length of 100
    // occupies 2048 bytes.
    const std::uint64_t blocks = (std::uint64_t{entry.lengths[i]} + kBlockSize - 1) / kBlockSize;
    runs.emplace_back(start, blocks * kBlockSize);
    recorded += entry.lengths[i];
  }
  return runs;
}

}  // namespace

// A folder's entries and, for lookups, their indexes ordered by ASCII-lowered name (folder
// order among equal names).
struct UdfVolume::Listing {
  std::vector<UdfDirEntry> entries;
  std::vector<std::pair<std::string, std::size_t>> by_name;

  // lower_bound lands on the first of several equal names, which is the earliest one in the
  // folder. The pointer is valid only as long as this Listing.
  const UdfDirEntry* find(std::string_view name) const {
    const std::string key = detail::ascii_lowered(name);
    auto it = std::lower_bound(by_name.begin(), by_name.end(), key,
                               [](const std::pair<std::string, std::size_t>& e,
                                  const std::string& k) { return e.first < k; });
    if (it == by_name.end() || it->first != key) return nullptr;
    return &entries[it->second];
  }
};

// After sorting by start, an overlap anywhere shows up between two neighbours. Runs that merely
// touch are fine: {0, 2048} and {2048, 2048} pass, {0, 4096} and {2048, 2048} do not. Empty runs
// go first, as one inside another run would count as an overlap. A run whose end exceeds 64 bits
// and has a successor counts as overlapping.
bool runs_overlap(std::vector<std::pair<std::uint64_t, std::uint64_t>> runs) {
  std::erase_if(runs, [](const auto& r) { return r.second == 0; });
  std::sort(runs.begin(), runs.end());
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const auto end = detail::add(runs[i - 1].first, runs[i - 1].second);
    if (!end || *end > runs[i].first) return true;
  }
  return false;
}

UdfVolume::UdfVolume(RangeSourcePtr source, std::vector<PartitionMap> maps, Location root)
    : source_(std::move(source)), maps_(std::move(maps)), root_(root) {}

tl::expected<std::vector<std::uint8_t>, IoError> UdfVolume::read_block(std::uint64_t offset) const {
  return read_at(*source_, offset, kBlockSize);
}

// The partition reference is an index into the maps in volume order. In a metadata partition the
// result vouches for one block only, as the next block may lie in another extent, so callers
// translate block by block.
tl::expected<std::uint64_t, IoError> UdfVolume::byte_offset(std::uint16_t partition,
                                                            std::uint64_t block) const {
  if (partition >= maps_.size()) return fail(ImageErrc::NoMapForPartitionReference);
  const PartitionMap& map = maps_[partition];
  if (const auto* phys = std::get_if<Physical>(&map)) {
    auto image_block = detail::add(phys->start, block);
    if (!image_block) return fail(ImageErrc::OffsetOverflow);
    return block_offset(*image_block);
  }
  const auto& meta = std::get<Metadata>(map);
  auto r = detail::mul(block, kBlockSize);
  if (!r) return fail(ImageErrc::BlockPastMetadataPartition);
  // Walks the extents as if they were joined. With extents of 4096 and 8192 bytes, block 3 is byte
  // 6144, which leaves 2048 after the first and so falls 2048 bytes into the second.
  std::uint64_t rest = *r;
  for (const MetadataExtent& ext : meta.extents) {
    if (rest < ext.len) {
      auto off = detail::add(ext.offset, rest);
      if (!off) return fail(ImageErrc::OffsetOverflow);
      return *off;
    }
    rest -= ext.len;
  }
  return fail(ImageErrc::BlockPastMetadataPartition);
}

// Gives the locations and lengths of the extents as two parallel lists, or the content itself when
// it is stored inside the entry. Short descriptors name no partition, so they get `own_partition`,
// which must be the one the entry was read from.
tl::expected<UdfFileEntry, IoError> parse_file_entry(std::span<const std::uint8_t> block,
                                                     std::uint16_t own_partition) {
  const std::uint16_t tag = tag_id(block);
  // The two kinds of entry are read alike, except that these three positions lie 40 bytes further
  // on in the extended one.
  std::uint64_t ea_len_at = 0;
  std::uint64_t ad_len_at = 0;
  std::uint64_t ea_at = 0;
  if (tag == kTagFileEntry) {
    ea_len_at = 168, ad_len_at = 172, ea_at = 176;
  } else if (tag == kTagExtendedFileEntry) {
    ea_len_at = 208, ad_len_at = 212, ea_at = 216;
  } else {
    return fail(ImageErrc::NoFileEntry);
  }
  auto ea_len = field(detail::le32(block, ea_len_at));
  auto ad_len = field(detail::le32(block, ad_len_at));
  auto info_len = field(detail::le64(block, 56));
  auto flags = field(detail::le16(block, 34));
  if (!ea_len || !ad_len || !info_len || !flags) return fail(ImageErrc::RecordCutShort);
  // Both lengths are 32-bit, so the sums cannot overflow 64 bits.
  const std::uint64_t ad_at = ea_at + *ea_len;
  const std::uint64_t ad_end = ad_at + *ad_len;
  // Must precede the subspan below, whose bounds are not checked by the library.
  if (ad_end > block.size()) return fail(ImageErrc::FileEntryCutShort);
  const Bytes area = block.subspan(ad_at, *ad_len);

  UdfFileEntry entry;
  entry.info_len = *info_len;
  switch (*flags & 7) {
    case 0:  // short descriptors: length, block
      for (std::size_t at = 0; at + 8 <= area.size(); at += 8) {
        const std::uint32_t len = *detail::le32(area, at);
        // A zero length or a set bit among the top two ends the list. Readers that need the whole
        // file compare the sum of the lengths with info_len, so an early end does not go unnoticed
        // there.
        if (len == 0 || (len >> 30) != 0) break;
        entry.lengths.push_back(len);
        entry.locations.push_back({*detail::le32(area, at + 4), own_partition});
      }
      break;
    case 1:  // long descriptors: length, block, partition reference
      for (std::size_t at = 0; at + 16 <= area.size(); at += 16) {
        const std::uint32_t len = *detail::le32(area, at);
        if (len == 0 || (len >> 30) != 0) break;
        entry.lengths.push_back(len);
        entry.locations.push_back({*detail::le32(area, at + 4), *detail::le16(area, at + 8)});
      }
      break;
    case 3:
      // Whether these bytes suffice for info_len is left to read_data_up_to.
      entry.inline_data.emplace(area.begin(), area.end());
      break;
    default:
      return fail(ImageErrc::UnknownAllocationStrategy);
  }
  return entry;
}

tl::expected<UdfFileEntry, IoError> UdfVolume::read_entry(Location at) const {
  auto off = byte_offset(at.partition, at.block);
  if (!off) return tl::unexpected(off.error());
  auto block = read_block(*off);
  if (!block) return tl::unexpected(block.error());
  return parse_file_entry(*block, at.partition);
}

// Whole-file reading is meant for small files; stream files are handled by their extents instead,
// as ImageReader::find_clip does.
tl::expected<std::vector<std::uint8_t>, IoError> UdfVolume::read_data(
    const UdfFileEntry& entry) const {
  if (entry.info_len > kMaxWholeFile) return fail(ImageErrc::NavigationFileTooLarge);
  return read_data_up_to(entry, kMaxWholeFile);
}

tl::expected<std::vector<std::uint8_t>, IoError> UdfVolume::read_data_up_to(
    const UdfFileEntry& entry, std::uint64_t cap) const {
  // Comes before the allocation, which takes its size from this field of the image.
  if (entry.info_len > cap) return fail(ImageErrc::NavigationFileTooLarge);
  if (entry.inline_data) {
    const auto& d = *entry.inline_data;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(d.size(), entry.info_len));
    // The inline area may be longer than the file, in which case the rest is dropped; a shorter
    // one is an error.
    if (n < entry.info_len) return fail(ImageErrc::NavigationFileCutShort);
    return std::vector<std::uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // info_len is at most 64 MiB here, so sizes fit comfortably.
  const std::size_t want = static_cast<std::size_t>(entry.info_len);
  const std::size_t extents = std::min(entry.locations.size(), entry.lengths.size());
  // Recorded extents that stop before the file's length would hand out a truncated file as if
  // it were whole; find out before allocating what the length claims.
  std::uint64_t recorded = 0;
  for (std::size_t i = 0; i < extents && recorded < want; ++i) recorded += entry.lengths[i];
  if (recorded < want) return fail(ImageErrc::NavigationFileCutShort);
  // Extents that lie over each other let a small image claim a large file.
  if (runs_overlap(partition_runs(entry, want))) return fail(ImageErrc::ExtentsOverlap);
  std::vector<std::uint8_t> out(want);
  std::size_t have = 0;
  for (std::size_t i = 0; i < extents && have < want; ++i) {
    // The last extent is trimmed to what the file still needs.
    const std::size_t take = std::min<std::size_t>(want - have, entry.lengths[i]);
    // Pieces of one block each, since a metadata partition need not be contiguous; runs of
    // pieces that lie next to each other in the image are read in one go.
    std::uint64_t run_offset = 0;
    std::size_t run_len = 0;
    // An extent of 5000 bytes is cut into pieces of 2048, 2048 and 904. If the first two adjoin in
    // the image and the third lies elsewhere, this makes two reads, of 4096 and 904 bytes.
    for (std::size_t done = 0; done < take;) {
      const std::size_t piece = std::min<std::size_t>(take - done, kBlockSize);
      auto off =
          byte_offset(entry.locations[i].partition,
                      static_cast<std::uint64_t>(entry.locations[i].block) + done / kBlockSize);
      if (!off) return tl::unexpected(off.error());
      // Only the last piece of an extent can be shorter than a block, and runs restart with each
      // extent, so joined pieces leave no gap.
      if (run_len != 0 && run_offset + run_len == *off) {
        run_len += piece;
      } else {
        // The new piece lies elsewhere, so the run gathered so far is read first; `have` moves on
        // only after the read succeeded.
        if (run_len != 0) {
          auto r = source_->read_exact_at(run_offset, std::span(out).subspan(have, run_len));
          if (!r) return tl::unexpected(r.error());
          have += run_len;
        }
        run_offset = *off;
        run_len = piece;
      }
      done += piece;
    }
    // The last run of the extent has no following piece to trigger its read.
    if (run_len != 0) {
      auto r = source_->read_exact_at(run_offset, std::span(out).subspan(have, run_len));
      if (!r) return tl::unexpected(r.error());
      have += run_len;
    }
  }
  if (have < want) return fail(ImageErrc::NavigationFileCutShort);
  return out;
}

// Hands out a copy of the cached entries, so a caller may move names out of it without touching
// the cache.
tl::expected<std::vector<UdfDirEntry>, IoError> UdfVolume::list_folder(Location at) const {
  auto found = listing(at);
  if (!found) return tl::unexpected(found.error());
  return (*found)->entries;
}

// Folders are parsed once and then shared read-only. The lock is not held while the image is read,
// so two threads may parse the same folder; the first one stored stays in the cache and both
// results are usable. Errors are not cached.
tl::expected<std::shared_ptr<const UdfVolume::Listing>, IoError> UdfVolume::listing(
    Location at) const {
  const auto key = std::make_pair(at.partition, at.block);
  {
    std::lock_guard lock(listings_->mutex);
    auto it = listings_->by_location.find(key);
    if (it != listings_->by_location.end()) return it->second;
  }
  auto entry = read_entry(at);
  if (!entry) return tl::unexpected(entry.error());
  // Tested here so that an oversized folder gets its own error code and not the one for files.
  if (entry->info_len > kMaxFolderBytes) return fail(ImageErrc::DirectoryTooLarge);
  auto data = read_data_up_to(*entry, kMaxFolderBytes);
  if (!data) return tl::unexpected(data.error());
  const Bytes d(*data);

  auto made = std::make_shared<Listing>();
  std::vector<UdfDirEntry>& out = made->entries;
  std::uint64_t pos = 0;
  // 38 bytes is the fixed part of a record, so the fields below are present. `pos` stays below the
  // size after each step, which keeps the subtraction from wrapping.
  while (d.size() - pos >= 38) {
    const Bytes fid = d.subspan(pos);
    if (tag_id(fid) != kTagFileId) break;
    const std::uint8_t chars = fid[18];
    const std::uint64_t id_len = fid[19];
    const std::uint64_t iu_len = *detail::le16(fid, 36);
    const std::uint64_t id_at = 38 + iu_len;
    if (!detail::fits(fid, id_at, id_len)) return fail(ImageErrc::DirectoryCutShort);
    // Records with either of these two bits set are left out of the listing, but the position
    // still advances past them.
    if ((chars & 0x0C) == 0) {
      UdfDirEntry e;
      e.is_dir = (chars & 0x02) != 0;
      e.location = {*detail::le32(fid, 24), *detail::le16(fid, 28)};
      e.name = decode_identifier(fid.subspan(id_at, id_len));
      out.push_back(std::move(e));
    }
    // Records are padded to a multiple of 4: a name of 9 bytes behind the 38 fixed ones ends at
    // 47, and the next record starts at 48. The step is at least 40, so the loop makes progress.
    const std::uint64_t step = (id_at + id_len + 3) / 4 * 4;
    if (step >= d.size() - pos) break;
    pos += step;
  }
  made->by_name.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    made->by_name.emplace_back(detail::ascii_lowered(out[i].name), i);
  }
  // Stability keeps folder order among equal names, on which Listing::find depends.
  std::stable_sort(made->by_name.begin(), made->by_name.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::shared_ptr<const Listing> shared = std::move(made);
  std::lock_guard lock(listings_->mutex);
  listings_->by_location.emplace(key, shared);
  return shared;
}

// Starts at the root and descends one component at a time, ignoring ASCII case. Empty components
// are skipped, so "", "/" and "a//b" work, and the first two give the root. A missing name, or a
// file where a folder is needed, gives a default UdfLookup and not an error.
tl::expected<UdfLookup, IoError> UdfVolume::lookup(std::string_view path) const {
  UdfLookup cur{true, true, root_};
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view comp = path.substr(i, slash - i);
    i = slash + 1;
    if (comp.empty()) continue;
    if (!cur.is_dir) return UdfLookup{};
    auto folder = listing(cur.location);
    if (!folder) return tl::unexpected(folder.error());
    const UdfDirEntry* e = (*folder)->find(comp);
    if (e == nullptr) return UdfLookup{};
    cur = UdfLookup{true, e->is_dir, e->location};
  }
  return cur;
}

namespace {

// What the main volume descriptor sequence says: where each partition starts, and the
// logical volume descriptor.
struct VolumeSequence {
  std::map<std::uint16_t, std::uint32_t> partition_starts;
  std::vector<std::uint8_t> lvd;
};

// A metadata partition whose extents are still to be read from its metadata file.
struct MetaPending {
  std::size_t index;
  std::uint32_t partition_start;
  std::uint32_t file_block;
};

// The position in `maps` is the partition reference used by locations, so each map of the volume
// takes one slot, in order.
struct PartitionMaps {
  std::vector<PartitionMap> maps;
  std::vector<MetaPending> pending;
};

// The anchor at block 256, then the descriptors of the sequence it points to.
tl::expected<VolumeSequence, IoError> read_volume_sequence(const RangeSource& src) {
  auto anchor = read_at(src, kAnchorBlock * kBlockSize, kBlockSize);
  if (!anchor) return tl::unexpected(anchor.error());
  if (tag_id(*anchor) != kTagAnchor) return fail(ImageErrc::NoVolumeAnchor);
  // read_at delivers a full block or fails, so fixed positions within 2048 bytes can be
  // dereferenced here and in the steps that follow.
  const std::uint32_t seq_len = *detail::le32(*anchor, 16);
  const std::uint32_t seq_block = *detail::le32(*anchor, 20);
  if (seq_len < kBlockSize) return fail(ImageErrc::NoLogicalVolume);

  VolumeSequence seq;
  std::optional<std::vector<std::uint8_t>> lvd;
  // A sequence of 32768 bytes gives 16 blocks; a larger claim is cut at 64.
  const std::uint64_t count = std::min<std::uint64_t>(seq_len, kMaxSequenceBytes) / kBlockSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto off = block_offset(static_cast<std::uint64_t>(seq_block) + i);
    if (!off) return tl::unexpected(off.error());
    auto block = read_at(src, *off, kBlockSize);
    if (!block) return tl::unexpected(block.error());
    const std::uint16_t tag = tag_id(*block);
    if (tag == kTagPartition) {
      // When a partition number comes up twice the later descriptor wins, and the same goes for
      // the logical volume below.
      seq.partition_starts[*detail::le16(*block, 22)] = *detail::le32(*block, 188);
    } else if (tag == kTagLogicalVolume) {
      lvd = std::move(*block);
    } else if (tag == kTagTerminator) {
      break;
    }
  }
  if (!lvd) return fail(ImageErrc::NoLogicalVolume);
  // Offsets throughout are computed with the constant kBlockSize, so a volume with another block
  // size would be read at wrong places.
  if (*detail::le32(*lvd, 212) != kBlockSize) return fail(ImageErrc::BlockSizeNot2048);
  seq.lvd = std::move(*lvd);
  return seq;
}

// The partition maps of the logical volume: physical ones, and metadata ones whose extents
// `read_metadata_extents` fills in.
tl::expected<PartitionMaps, IoError> read_partition_maps(const VolumeSequence& seq) {
  const Bytes lv(seq.lvd);
  PartitionMaps out;
  const std::uint32_t map_count = *detail::le32(lv, 268);
  std::uint64_t x = 440;
  auto start_of = [&](std::uint16_t number) -> tl::expected<std::uint32_t, IoError> {
    auto it = seq.partition_starts.find(number);
    if (it == seq.partition_starts.end()) return fail(ImageErrc::PartitionMissing);
    return it->second;
  };
  // Each map is at least one byte long and must start before byte 2047, so this loop ends
  // after at most a couple of thousand rounds whatever the count says.
  for (std::uint32_t m = 0; m < map_count; ++m) {
    // Below 2047, both the type byte and the length byte after it lie inside the block.
    if (x >= 2047) return fail(ImageErrc::PartitionMapCutShort);
    const std::uint8_t type = lv[x];
    const std::uint8_t len = lv[x + 1];
    if (len == 0) return fail(ImageErrc::PartitionMapEmpty);
    if (type == 1) {
      auto number = field(detail::le16(lv, x + 4));
      if (!number) return tl::unexpected(number.error());
      auto start = start_of(*number);
      if (!start) return tl::unexpected(start.error());
      out.maps.emplace_back(Physical{*start});
    } else if (type == 2) {
      // The limit keeps the comparison inside the block: 2020 + 5 + 23 characters is exactly 2048.
      const bool is_metadata =
          x <= 2020 && std::memcmp(lv.data() + x + 5, kMetadataPartitionId.data(),
                                   kMetadataPartitionId.size()) == 0;
      auto number = field(detail::le16(lv, x + 38));
      if (!number) return tl::unexpected(number.error());
      auto start = start_of(*number);
      if (!start) return tl::unexpected(start.error());
      if (is_metadata) {
        auto file_block = field(detail::le32(lv, x + 40));
        if (!file_block) return tl::unexpected(file_block.error());
        // The index is noted before the empty entry is added, so it points at that entry. Until
        // read_metadata_extents replaces it, byte_offset fails for this partition.
        out.pending.push_back({out.maps.size(), *start, *file_block});
        out.maps.emplace_back(Metadata{});
      } else {
        // A type 2 map with another identifier is addressed like a physical partition.
        out.maps.emplace_back(Physical{*start});
      }
    } else {
      return fail(ImageErrc::UnknownPartitionMap);
    }
    // Advances by the stated length, whatever was read from the map.
    x += len;
  }
  return out;
}

// Lays out each metadata partition by the extents of its metadata file.
tl::expected<void, IoError> read_metadata_extents(const RangeSource& src, PartitionMaps& pm) {
  for (const MetaPending& p : pm.pending) {
    auto off = block_offset(static_cast<std::uint64_t>(p.partition_start) + p.file_block);
    if (!off) return tl::unexpected(off.error());
    auto block = read_at(src, *off, kBlockSize);
    if (!block) return tl::unexpected(block.error());
    // The partition argument has no effect here, because only the block numbers of the result are
    // used.
    auto fe = parse_file_entry(*block, 0);
    if (!fe) return tl::unexpected(fe.error());
    Metadata meta;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    const std::size_t n = std::min(fe->locations.size(), fe->lengths.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Extents of the metadata file count from the start of the partition that holds it, so that
      // start is added before converting to bytes.
      auto ext_off =
          block_offset(static_cast<std::uint64_t>(p.partition_start) + fe->locations[i].block);
      if (!ext_off) return tl::unexpected(ext_off.error());
      meta.extents.push_back({*ext_off, fe->lengths[i]});
      runs.emplace_back(*ext_off, fe->lengths[i]);
    }
    // Every block of the partition must have one place in the image.
    if (runs_overlap(std::move(runs))) return fail(ImageErrc::ExtentsOverlap);
    // The order of the extents is kept, since byte_offset counts through them to find a block.
    pm.maps[p.index] = std::move(meta);
  }
  return {};
}

}  // namespace

// Gives a volume only when the whole chain down to the root folder could be read; the first
// failure is returned as it is.
tl::expected<UdfVolume, IoError> open(RangeSourcePtr source) {
  auto seq = read_volume_sequence(*source);
  if (!seq) return tl::unexpected(seq.error());
  auto maps = read_partition_maps(*seq);
  if (!maps) return tl::unexpected(maps.error());
  if (auto r = read_metadata_extents(*source, *maps); !r) return tl::unexpected(r.error());

  // The file set descriptor names the root folder.
  const Bytes lv(seq->lvd);
  const Location fsd_at{*detail::le32(lv, 252), *detail::le16(lv, 256)};
  // Built with a placeholder root, because byte_offset and read_block are needed to find the real
  // one. The file set may lie in a metadata partition, so the extents have to be filled in by now.
  UdfVolume volume(std::move(source), std::move(maps->maps), Location{});
  auto fsd_off = volume.byte_offset(fsd_at.partition, fsd_at.block);
  if (!fsd_off) return tl::unexpected(fsd_off.error());
  auto fsd = volume.read_block(*fsd_off);
  if (!fsd) return tl::unexpected(fsd.error());
  if (tag_id(*fsd) != kTagFileSet) return fail(ImageErrc::NoFileSet);
  // Must be set before the volume is handed out, as lookup starts from it.
  volume.root_ = Location{*detail::le32(*fsd, 404), *detail::le16(*fsd, 408)};
  return volume;
}

}  // namespace keel::core::disc::udf
