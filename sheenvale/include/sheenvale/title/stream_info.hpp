#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/source_color.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"
#include "sheenvale/title/rung.hpp"

namespace sheenvale {

/// One part of a title.
struct TitlePart {
  std::string id;
  /// The server's base URL followed by the part's media path.
  std::string url;
  std::string file_name;
  double duration_sec = 0;
  /// A readable local file with the same bytes, when the record names one.
  std::optional<std::string> local_path;
  bool operator==(const TitlePart&) const = default;
};

/// Most parts a title may have.
inline constexpr std::size_t kMaxParts = 4096;

/// The shape of a title as the plan, the run and the playlists share it. A plain value.
struct StreamInfo {
  std::vector<TitlePart> parts;
  /// Start of each part on the title's time line, seconds.
  std::vector<double> part_offsets;
  double duration_sec = 0;
  /// Source picture size, even.
  int width = 0;
  int height = 0;
  /// Output frame rate.
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  double fps = 30;
  double source_fps = 30;
  /// Output pictures a segment, in the title, and segments in the title.
  int gop = 30;
  std::int64_t frames = 0;
  int segments = 0;
  std::string layout;
  std::string projection;
  bool interpolate = false;
  int fi_tenths = 20;
  int out_width = 0;
  int out_height = 0;
  std::string upscaler;
  bool hdr = false;
  std::string hdr_network;
  std::vector<Rung> ladder;
  int rung = 0;
  FrameCosts costs;
  bool repeat_frames = false;
  /// Source bits a second; 0 when unknown.
  double bit_rate = 0;
  std::string codec;
  bool blacks = false;
  bool tv = false;
  SourceColor source_color;
  /// How the sound is carried; none: a silent stream.
  std::optional<SoundPlan> sound;
  /// A picture subtitle burnt into the pictures.
  std::optional<SubtitleBurn> burn;
  std::uint32_t source_fps_num = 30;
  std::uint32_t source_fps_den = 1;
  int rung_kbps = 0;
  bool source_pq = false;
  std::string why;

  /// Sets `fps`, `gop`, `frames` and `segments` for segments of `seg_sec` seconds.
  void lay_out(double seg_sec);
};

/// A frame rate as an exact pair: the common rates by name (within 0.002), else thousandths.
/// Nothing for a rate whose thousandths do not fit 32 bits, or that is not finite or positive.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate(double rate);

/// Whether an item id may be put into a request to the server: 1 to 128 bytes of letters,
/// digits and "-_.~:/" without "." or ".." segments.
bool is_request_id(std::string_view item);
/// `text` with every byte other than letters, digits and "-_.~" written as %XX.
std::string percent_encode(std::string_view text);

/// Probes a TV title's first part (its local path, else its address) for colour and aspect.
using TitleProbe = std::function<tl::expected<ProbedTitle, EnhanceError>(std::string_view input)>;

/// Reads the title's record from the companion (GET /v1/items/{item}, 15 s time-out) and turns
/// it into a description. Blocks the calling thread, also on `probe` for TV streams (whose
/// errors pass through unchanged); without a probe a TV stream keeps the record's size.
tl::expected<StreamInfo, EnhanceError> load_stream_info(std::string_view companion,
                                                        std::string_view item, double seg_sec,
                                                        bool tv, const TitleProbe& probe = {});
/// The same over a record already fetched: the body of a 200 answer.
tl::expected<StreamInfo, EnhanceError> stream_info_from_record(std::string_view base,
                                                               std::string_view body,
                                                               double seg_sec, bool tv,
                                                               const TitleProbe& probe = {});

}  // namespace sheenvale
