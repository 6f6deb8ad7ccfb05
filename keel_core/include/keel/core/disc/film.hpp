#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/disc/playlist.hpp"
#include "keel/core/disc/reader.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core::disc {

inline constexpr std::uint64_t kPacketSize = 192;

/// One play item within a film.
struct FilmClip {
  std::uint64_t start = 0;      ///< film offset of the clip's first byte
  std::int64_t pts_offset = 0;  ///< 90 kHz ticks added to every timestamp of the clip

  bool operator==(const FilmClip&) const = default;
};

/// A disc's main film: its play items' clip files one after another.
struct Film {
  std::vector<ClipExtent> extents;  ///< all clips' runs, in play order
  std::vector<FilmClip> clips;      ///< one per play item, in play order
  std::uint64_t len = 0;            ///< sum of the extents' lengths

  bool operator==(const Film&) const = default;
};

/// Strings the playlist's clips together. Every clip file is taken whole; timestamp offsets
/// make each play item's in-time follow on from the previous item's out-time. nullopt when a
/// clip is missing or the film would be empty; reader errors pass through.
tl::expected<std::optional<Film>, IoError> assemble_film(const Reader& reader,
                                                         const TitlePlaylist& playlist);

/// The main film of a disc folder or disc image; nullopt when the path is no disc, has no
/// playlist or misses a clip. Play items that use only part of their clip (timestamps would
/// overlap at the join) are logged as a warning; the film is returned all the same.
tl::expected<std::optional<Film>, IoError> film(const FileSystemView& view,
                                                const std::filesystem::path& path);

/// Opens a file as a range source; `FilmSource` calls it once per file.
using OpenFn =
    std::function<tl::expected<RangeSourcePtr, IoError>(const std::filesystem::path& path)>;

/// A film as one run of bytes whose transport-stream timestamps (PCR, PTS, DTS) are shifted
/// per clip so that they run on across the clip joins. Safe to read from several threads; each
/// file is opened once, on first use, and kept open while the source lives.
class FilmSource final : public RangeSource {
 public:
  FilmSource(std::shared_ptr<const Film> film, std::shared_ptr<const OpenFn> open);

  std::uint64_t len() const override { return film_->len; }
  /// Bytes past the end fail with unexpected-end-of-file after the existing ones are copied.
  tl::expected<void, IoError> read_exact_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const override;
  /// The clip bytes as stored, without shifting.
  tl::expected<void, IoError> read_unshifted(std::uint64_t offset,
                                             std::span<std::uint8_t> buf) const;

  const Film& film() const { return *film_; }

 private:
  tl::expected<std::shared_ptr<const RangeSource>, IoError> source_for(
      const std::filesystem::path& path) const;

  std::shared_ptr<const Film> film_;
  std::shared_ptr<const OpenFn> open_;
  std::vector<std::uint64_t> extent_starts_;  // film offset of each extent
  bool shifted_ = false;
  mutable std::mutex mutex_;
  mutable std::map<std::filesystem::path, std::shared_ptr<const RangeSource>> open_files_;
};

/// Adds `offset` (mod 2^33) to the PCR, PTS and DTS of one 192-byte packet (4-byte arrival
/// header, then the transport packet). Packets without the 0x47 sync byte stay as they are.
void shift_packet_timestamps(std::span<std::uint8_t, kPacketSize> packet, std::int64_t offset);

/// The smallest PTS of the PES headers in the whole 192-byte packets of `bytes`, if any.
std::optional<std::uint64_t> min_pts(std::span<const std::uint8_t> bytes);

}  // namespace keel::core::disc
