#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json_reader.hpp"

/// A title's versions, their files and the files' streams as a Plex Media Server describes
/// them. Plain values; other sources (the upstream Jellyfin mapping, local folders) fill the
/// same fields with the same meanings and units.
namespace keel::server::plex {

/// One video, audio or subtitle stream of a file ("struct Stream").
struct Stream {
  std::uint64_t id = 0;                      ///< "id"
  std::uint8_t stream_type = 0;              ///< "streamType": 1 video, 2 audio, 3 subtitle
  std::optional<std::string> key;            ///< "key": own file of a sidecar subtitle
  std::optional<bool> forced;                ///< "forced"
  std::optional<std::string> codec;          ///< "codec"
  std::optional<std::string> display_title;  ///< "displayTitle"
  std::optional<std::string> extended_display_title;  ///< "extendedDisplayTitle"
  std::optional<std::string> language_code;           ///< "languageCode"
  std::optional<std::string> language;                ///< "language"
  std::optional<std::uint32_t> channels;              ///< "channels"
  std::optional<std::uint32_t> sampling_rate;         ///< "samplingRate" (lenient), samples/second
  std::optional<std::uint32_t> bitrate;               ///< "bitrate" (lenient), kilobits/second
  std::optional<bool> is_default;                     ///< "default"
  std::optional<bool> selected;                       ///< "selected"
  std::optional<double> frame_rate;                   ///< "frameRate"
  std::optional<std::uint8_t> bit_depth;              ///< "bitDepth"
  std::optional<std::uint32_t> width;                 ///< "width"
  std::optional<std::uint32_t> height;                ///< "height"
  std::optional<std::string> color_trc;               ///< "colorTrc"
  std::optional<std::string> profile;                 ///< "profile"
  std::optional<std::string> chroma_subsampling;      ///< "chromaSubsampling"
  std::optional<std::string> scan_type;               ///< "scanType"
  std::optional<std::string> pixel_aspect_ratio;      ///< "pixelAspectRatio"
  std::optional<bool> dovi_present;                   ///< "DOVIPresent"
  std::optional<std::uint8_t> dovi_profile;           ///< "DOVIProfile" (lenient)
  std::optional<std::uint8_t> dovi_bl_compat_id;      ///< "DOVIBLCompatID" (lenient)

  static constexpr std::uint8_t kVideo = 1;
  static constexpr std::uint8_t kAudio = 2;
  static constexpr std::uint8_t kSubtitle = 3;

  friend bool operator==(const Stream&, const Stream&) = default;
};

/// One file of a version ("struct Part").
struct Part {
  std::uint64_t id = 0;                   ///< "id"
  std::string key;                        ///< "key": server path of the bytes
  std::optional<std::string> file;        ///< "file": path on the server's machine
  std::optional<std::uint64_t> duration;  ///< "duration", milliseconds
  std::optional<std::uint64_t> size;      ///< "size", bytes
  std::optional<std::string> container;   ///< "container"
  std::optional<std::string> indexes;     ///< "indexes": "sd" when preview thumbnails exist
  std::vector<Stream> streams;            ///< "Stream"

  friend bool operator==(const Part&, const Part&) = default;
};

/// One version of a title ("struct Media").
struct Media {
  std::optional<std::uint32_t> width;           ///< "width"
  std::optional<std::uint32_t> height;          ///< "height"
  std::optional<std::string> video_codec;       ///< "videoCodec"
  std::optional<std::string> video_resolution;  ///< "videoResolution"
  std::optional<std::string> container;         ///< "container"
  std::vector<Part> parts;                      ///< "Part"

  friend bool operator==(const Media&, const Media&) = default;
};

/// Read operations, one per record: the reader at a value; true with `out` filled, or false
/// with the reader's error. `field` is the field the record fills, named in messages (empty
/// for the answer's own value).
bool read(core::json::Reader& r, Stream& out, std::string_view field = {});
bool read(core::json::Reader& r, Part& out, std::string_view field = {});
bool read(core::json::Reader& r, Media& out, std::string_view field = {});

}  // namespace keel::server::plex
