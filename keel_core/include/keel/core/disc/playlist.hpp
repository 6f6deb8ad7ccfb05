#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/disc/reader.hpp"
#include "keel/core/dto/enums.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace keel::core::disc {

enum class Interlaced { Yes, No, Unknown };

/// Attributes of the first primary video stream of a playlist's first play item. When
/// `interlaced` is Unknown no usable attributes were found and the other fields mean nothing.
struct TitleVideo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  std::uint8_t coding_type = 0;  ///< the stream coding type of the stream table
  dto::HdrFormat hdr = dto::HdrFormat::Sdr;
  Interlaced interlaced = Interlaced::Unknown;

  bool operator==(const TitleVideo&) const = default;
};

/// One movie playlist (".mpls") as read.
struct TitlePlaylist {
  /// One per play item, in play order; the clip file is "BDMV/STREAM/<name>.m2ts".
  std::vector<std::string> clip_names;
  /// (in, out) per play item, 45 kHz ticks.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clip_times;
  /// Primary audio streams of the first play item, in table order.
  std::vector<probe::AudioInfo> audio;
  /// Presentation-graphics subtitle streams of the first play item, ascending PID order.
  std::vector<std::string> subtitle_languages;
  std::vector<std::uint16_t> subtitle_pids;
  /// Sum of (out - in) over all play items, in seconds.
  double duration_sec = 0.0;
  TitleVideo video;
  /// Presentation-graphics and text subtitle entries of the first play item's table.
  std::uint8_t subtitle_streams = 0;

  bool operator==(const TitlePlaylist&) const = default;
};

/// What `inspect` finds on a disc.
struct DiscTitle {
  /// The main playlist; absent when no playlist could be read.
  std::optional<TitlePlaylist> playlist;
  /// The disc holds "AACS/Unit_Key_RO.inf".
  bool encrypted = false;
};

/// Reads one playlist file; nullopt when it is not a usable playlist (too short, not "MPLS",
/// a play item cut short or running backwards in time).
std::optional<TitlePlaylist> parse_playlist(std::span<const std::uint8_t> bytes);

/// Checks the index, reads every playlist in "BDMV/PLAYLIST" (unreadable ones are skipped) and
/// picks the main one: the largest by distinct clip bytes, then the longest, preferring
/// playlists that play no clip twice. Fails with invalid-data "not a Blu-ray: there is no
/// BDMV/index.bdmv" / "not a Blu-ray: index.bdmv is damaged"; reader errors pass through.
tl::expected<DiscTitle, IoError> inspect(const Reader& reader);

}  // namespace keel::core::disc
