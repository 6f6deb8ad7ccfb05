#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core::disc::udf {

inline constexpr std::uint64_t kBlockSize = 2048;
/// Whole-file reads (navigation files) stop here.
inline constexpr std::uint64_t kMaxWholeFile = 64ull * 1024 * 1024;
/// Folders stop here: tens of thousands of entries, far more than any disc holds.
inline constexpr std::uint64_t kMaxFolderBytes = 2ull * 1024 * 1024;

/// Block b of the partition is image block `start` + b.
struct Physical {
  std::uint32_t start = 0;
  bool operator==(const Physical&) const = default;
};

struct MetadataExtent {
  std::uint64_t offset = 0;  ///< image byte offset
  std::uint64_t len = 0;     ///< bytes
  bool operator==(const MetadataExtent&) const = default;
};

/// The partition is the content of the metadata file, laid out by these extents.
struct Metadata {
  std::vector<MetadataExtent> extents;
  bool operator==(const Metadata&) const = default;
};

using PartitionMap = std::variant<Physical, Metadata>;

/// A block within the partition of a partition reference number.
struct Location {
  std::uint32_t block = 0;
  std::uint16_t partition = 0;
  bool operator==(const Location&) const = default;
};

/// What is read of one (extended) file entry.
struct UdfFileEntry {
  std::vector<Location> locations;     ///< one per recorded extent
  std::vector<std::uint32_t> lengths;  ///< bytes, matching `locations`
  std::optional<std::vector<std::uint8_t>> inline_data;
  std::uint64_t info_len = 0;
};

struct UdfDirEntry {
  std::string name;  ///< UTF-8
  bool is_dir = false;
  Location location;
};

/// The answer of `UdfVolume::lookup`; `found` false means there is no such path.
struct UdfLookup {
  bool found = false;
  bool is_dir = false;
  Location location;
};

class UdfVolume;
tl::expected<UdfVolume, IoError> open(RangeSourcePtr source);

/// An opened UDF image. Read-only, positioned reads only. Folder listings are read once and
/// remembered (shared by copies of the volume, guarded for use from several threads), so a
/// lookup does not re-read the folders on its path. A file whose extents overlap or repeat is
/// refused. Every fault found in the image is an invalid-data IoError "not a Blu-ray image:
/// ..." (payload `ImageError`); failures of the source pass through unchanged.
class UdfVolume {
 public:
  UdfVolume(RangeSourcePtr source, std::vector<PartitionMap> maps, Location root);

  const RangeSource& source() const { return *source_; }
  const std::vector<PartitionMap>& maps() const { return maps_; }
  Location root() const { return root_; }

  /// Image byte offset of a block of a partition.
  tl::expected<std::uint64_t, IoError> byte_offset(std::uint16_t partition,
                                                   std::uint64_t block) const;
  tl::expected<UdfFileEntry, IoError> read_entry(Location at) const;
  /// The whole file, at most `kMaxWholeFile` bytes; a file whose recorded extents end before
  /// its length, or overlap each other, is an error.
  tl::expected<std::vector<std::uint8_t>, IoError> read_data(const UdfFileEntry& entry) const;
  /// The entries of a folder of at most `kMaxFolderBytes`.
  tl::expected<std::vector<UdfDirEntry>, IoError> list_folder(Location at) const;
  /// "/"-separated, empty components skipped, names matched without ASCII case; "" is the root.
  tl::expected<UdfLookup, IoError> lookup(std::string_view path) const;

 private:
  friend tl::expected<UdfVolume, IoError> open(RangeSourcePtr source);
  struct Listing;
  struct Listings {
    std::mutex mutex;
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::shared_ptr<const Listing>> by_location;
  };

  tl::expected<std::vector<std::uint8_t>, IoError> read_block(std::uint64_t offset) const;
  tl::expected<std::vector<std::uint8_t>, IoError> read_data_up_to(const UdfFileEntry& entry,
                                                                   std::uint64_t cap) const;
  tl::expected<std::shared_ptr<const Listing>, IoError> listing(Location at) const;

  RangeSourcePtr source_;
  std::vector<PartitionMap> maps_;
  Location root_;
  std::shared_ptr<Listings> listings_ = std::make_shared<Listings>();
};

/// True when two of the byte runs (offset, length) share a byte; an empty run shares none.
bool runs_overlap(std::vector<std::pair<std::uint64_t, std::uint64_t>> runs);

/// Opens the UDF file system of an image: anchor at block 256, the main volume descriptor
/// sequence, partition maps (physical and UDF 2.50 metadata), the file set and its root.
tl::expected<UdfVolume, IoError> open(RangeSourcePtr source);

/// Parses a file entry (tag 261) or extended file entry (tag 266) from one block; short
/// allocation descriptors take `own_partition`.
tl::expected<UdfFileEntry, IoError> parse_file_entry(std::span<const std::uint8_t> block,
                                                     std::uint16_t own_partition);

}  // namespace keel::core::disc::udf
