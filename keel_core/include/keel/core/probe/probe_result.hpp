#pragma once

// What ffprobe says about one media file, as the library keeps it (inside library.json).

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/compact_optional.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/content_rect.hpp"
#include "keel/core/dto/enums.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/pooled_text.hpp"
#include "keel/core/rare_list.hpp"
#include "keel/core/stereo/container_metadata.hpp"

namespace keel::core::probe {

/// The main picture stream of a file. The facts the catalogue shows are its wire record, held
/// in place: a title's video facts are read from its file's probe result, not copied out of it.
/// The record's `fps` and `interlaced` follow from the other facts: `refresh_wire` sets them,
/// and whatever builds or reads a value calls it last.
struct VideoInfo : dto::VideoRecord {
  /// As ffprobe prints it; empty when absent.
  PooledText codec_tag;
  /// First presentation time in seconds (may be negative); 0 when absent.
  double start_time_sec = 0.0;
  CompactOptional<std::uint64_t> nb_frames;
  /// ffprobe's text: "progressive", "tt", "bb", "tb", "bt", ...
  OptPooledText field_order;

  /// Sample aspect ratio (numerator, denominator); present only when not square. Held as the
  /// wire record's `sar_num` and `sar_den` (absent: both 0).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sar() const noexcept;
  void set_sar(std::optional<std::pair<std::uint32_t, std::uint32_t>> sar) noexcept;

  /// Sets `fps` and `interlaced` from the frame rate and the field order.
  void refresh_wire() noexcept;
  /// The wire record of these facts, worked out from them. Never fails.
  dto::VideoRecord to_wire() const;
  /// Whether the held wire record is `to_wire()`, so that it can be shared as it is.
  bool wire_is_current() const noexcept;

  /// By the facts: a held record not yet refreshed compares as its refreshed self.
  friend bool operator==(const VideoInfo& a, const VideoInfo& b) {
    return a.codec_tag == b.codec_tag && a.start_time_sec == b.start_time_sec &&
           a.nb_frames == b.nb_frames && a.field_order == b.field_order &&
           a.to_wire() == b.to_wire();
  }

 private:
  double derived_fps() const noexcept;
  bool derived_interlaced() const noexcept;
};

/// One sound stream.
struct AudioInfo {
  /// "unknown" when ffprobe gave none.
  PooledText codec;
  /// 0 when absent.
  std::uint32_t channels = 0;
  /// Beside the channels, in one word with them.
  CompactOptional<std::uint32_t> sample_rate;
  /// The language tag as written in the file; never "und". Pooled: a library repeats a few.
  OptPooledText language;
  CompactOptional<std::uint64_t> bit_rate_bps;

  friend bool operator==(const AudioInfo&, const AudioInfo&) = default;
};

/// Everything known about one file's streams. A plain value: copied freely, shared between
/// threads only as an immutable copy.
struct ProbeResult {
  /// Empty when ffprobe gives none.
  PooledText format_name;
  /// Finite and not negative when present.
  CompactOptional<double> duration_sec;
  CompactOptional<std::uint64_t> size_bytes;
  CompactOptional<std::uint64_t> bit_rate_bps;
  std::optional<VideoInfo> video;
  /// Every sound stream, in stream order.
  std::vector<AudioInfo> audio;
  /// Filled for Blu-ray discs only.
  RareList<std::string> subtitle_languages;
  /// One flag per subtitle track: drawn over the picture. Filled for Blu-ray discs only.
  RareList<bool> subtitles_over_picture;
  /// Stereo and projection facts the container or codec states.
  std::optional<rules::ContainerMetadata> container_metadata;
  // After the metadata's 10 bytes, in their padding: the shared block of a result then fits
  // the allocator's next smaller size.
  std::uint32_t subtitle_streams = 0;
  /// The part of the frame that holds picture; set for Blu-ray discs only.
  dto::SharedValue<dto::ContentRect> content_rect;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

/// Stored JSON forms: objects with the fields in the stored order; an absent optional as null,
/// an empty list as []; `sar` as [num, den]; a non-finite float as null.
json::Value to_json(const VideoInfo& video);
json::Value to_json(const AudioInfo& audio);
json::Value to_json(const ProbeResult& result);

/// Strict reading of the stored forms: keys in any order, unknown keys ignored, required keys
/// named when missing; the array form with every field in order is accepted too. Duplicate
/// keys must be refused by the text reader (`json::parse` with `reject_duplicate_keys`). The
/// error is the reader's message.
tl::expected<VideoInfo, std::string> video_info_from_json(const json::Value& value);
tl::expected<AudioInfo, std::string> audio_info_from_json(const json::Value& value);
tl::expected<ProbeResult, std::string> probe_result_from_json(const json::Value& value);

/// Reads a stored probe result straight from the text under `r`'s cursor, without a document,
/// when it is in the form `to_json` writes: an object of known keys, each once, every value of
/// its own type. Returns false for anything else, leaving `r` anywhere: callers read from a
/// copy of their reader and fall back to `probe_result_from_json`, which names the fault or
/// accepts the other forms. A library.json holds one of these a file, and the document and
/// the field table made for each one cost more than the rest of the file's record.
bool read_plain(json::Reader& r, ProbeResult& out);

}  // namespace keel::core::probe
