#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/source_color.hpp"

namespace sheenvale {

/// One compressed picture of a track.
struct Sample {
  /// Absolute byte offset in the part file.
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  /// Presentation time in seconds on the part's own time line, edit list applied.
  double pts = 0;
  /// A key frame decoding may start from.
  bool sync = false;
  bool operator==(const Sample&) const = default;
};

/// What a decoder needs to know of a track's pictures.
struct VideoFormat {
  /// "avc1" (H.264) or "hvc1" (HEVC).
  std::string codec;
  int width = 0;
  int height = 0;
  /// "avcC" or "hvcC", and that box's payload.
  std::string config_name;
  std::string config;
  SourceColor color;
  bool operator==(const VideoFormat&) const = default;
};

/// Bytes [from, to) of a resource and its whole length.
struct RangeBytes {
  std::string data;
  std::uint64_t total = 0;
};

/// Reads bytes [from, to) (to > from) of one part.
using RangeReader =
    std::function<tl::expected<RangeBytes, EnhanceError>(std::uint64_t from, std::uint64_t to)>;

/// One GET with "Range: bytes=from-(to-1)" and a 30 s time-out. A 206 answer gives its body and
/// the length after the Content-Range's last "/"; a 200 answer (ranges ignored) gives the
/// asked slice of the whole body. Anything else fails: "Vorelan Server answered N for the
/// part's bytes." (0 when no answer came).
tl::expected<RangeBytes, EnhanceError> http_range(const std::string& url, std::uint64_t from,
                                                  std::uint64_t to);

/// A box in a listing: its type, the offset just behind its header and the offset past it.
struct BoxEntry {
  std::string type;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const BoxEntry&) const = default;
};

/// The boxes lying one after the other in `data` between `from` and `to` (absent: the end).
/// A bad size ends the listing; trailing bytes that cannot form a box are ignored.
std::vector<BoxEntry> boxes(std::string_view data, std::uint64_t from,
                            std::optional<std::uint64_t> to = std::nullopt);
/// Follows `path` of box types downwards from the boxes between `from` and `to`: the payload
/// range of the last one, or nothing when a level has no such box.
std::optional<std::pair<std::uint64_t, std::uint64_t>> child(
    std::string_view data, std::initializer_list<std::string_view> path, std::uint64_t from = 0,
    std::optional<std::uint64_t> to = std::nullopt);

/// Most samples a track may have; a table claiming more is refused before it sizes anything.
inline constexpr std::uint32_t kMaxSamples = 1u << 24;
/// Largest movie header that is fetched.
inline constexpr std::uint64_t kMaxMovieHeader = std::uint64_t{256} << 20;

/// The first video track (H.264 or HEVC) of a plain MP4 part, read from its sample tables.
/// Not changed after it is made; may be read from any thread.
struct Mp4Track {
  std::string url;
  std::optional<VideoFormat> format;
  SourceColor color;
  /// In decode order.
  std::vector<Sample> samples;
  /// Pictures a decoder must hold back before the earliest can leave in presentation order.
  int reorder = 0;

  /// Finds the movie header of the part at `url` with range requests (the first 512 KiB, then
  /// 16-byte box headers beyond it) and reads the track. `file_name` is for messages only.
  static tl::expected<Mp4Track, EnhanceError> open(std::string url, std::string_view file_name);
  /// The same over any range reader.
  static tl::expected<Mp4Track, EnhanceError> open(std::string url, std::string_view file_name,
                                                   const RangeReader& read);
  /// Reads the track from a buffer holding the movie header box (header included). With the
  /// file's length, a fixed sample size must fit the file that many times.
  static tl::expected<Mp4Track, EnhanceError> parse(
      std::string url, std::string_view moov, std::string_view file_name,
      std::optional<std::uint64_t> file_length = std::nullopt);
};

}  // namespace sheenvale
