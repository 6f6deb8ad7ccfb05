#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/base/source_color.hpp"

struct x265_encoder;
struct x265_param;
struct x265_picture;
struct x265_api;
struct x265_nal;

namespace sheenvale {

/// Light levels of an HDR10 stream, cd/m².
struct HDR10Metadata {
  int peak_nits = 1000;
  int max_fall_nits = 400;

  /// The 24 payload bytes of an "mdcv" box: Display P3 D65 primaries, the peak and 0.005 cd/m².
  std::string mastering_display() const;
  /// The 4 payload bytes of a "clli" box.
  std::string content_light_level() const;
  bool operator==(const HDR10Metadata&) const = default;
};

struct EncoderConfig {
  int width = 0;
  int height = 0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  /// Average, bits per second.
  std::int64_t bitrate = 0;
  /// Bits per second; below 1: no peak limit.
  std::int64_t peak_bitrate = 0;
  /// 0 ... 1; above 0 selects constant quality and the bit rates are not used.
  double quality = 0.75;
  SourceColor color;
  std::optional<HDR10Metadata> hdr10;
  /// The x265 speed preset.
  std::string preset = "ultrafast";
  /// x265 frame threads: 0 lets x265 pick for the processors its threads may use (as ffmpeg's
  /// libx265 does), so the next frame's rows start beside the last one's and pictures come out
  /// a few calls later; 1 encodes one frame at a time, each picture out of its own call. 0 by
  /// default: one frame at a time leaves a third of a 4-core machine idle at 1080p.
  int frame_threads = 0;

  /// VORELAN_ENHANCE_QUALITY clamped to 0 ... 1 (0.75 when unset, empty or not a number),
  /// read once.
  static double default_quality();
  bool operator==(const EncoderConfig&) const = default;
};

/// The quality setting a text gives: a decimal number clamped to 0 ... 1, else 0.75.
double quality_from_text(std::optional<std::string_view> text);
/// Constant-quality factor for a quality: 16 + (1 - quality) × 28.
double crf_for_quality(double quality);
/// The x265 parameters (name, value) the encoder sets after its preset and the
/// "zerolatency" tuning, in order; also what a comparison run of ffmpeg gets.
std::vector<std::pair<std::string, std::string>> x265_params(const EncoderConfig& config);

/// One encoded picture: HEVC NAL units, each after its 4-byte big-endian length.
struct EncodedPicture {
  std::string data;
  bool key = false;
  bool operator==(const EncodedPicture&) const = default;
};

/// The stream's parameter sets (NAL units without start codes or lengths), its decoder
/// configuration record and the HDR boxes when the stream carries them.
struct StreamFormat {
  std::string vps;
  std::string sps;
  std::string pps;
  std::string hvcc;
  std::optional<std::string> mastering_display;
  std::optional<std::string> content_light_level;
  bool operator==(const StreamFormat&) const = default;
};

/// HEVC Main 10 on libx265: no frame reordering, key frames only where the caller forces them,
/// one encoded picture out for each picture in, in order. The caller's thread converts each
/// picture into a buffer of the encoder's own; the encoder's "encoder" thread hands it to x265,
/// whose own threads (named "x265") encode it, so the caller makes the next picture while the
/// last one is encoded. The public calls are made from one thread at a time.
class Encoder {
 public:
  using Done = std::function<void(std::optional<EncodedPicture>)>;

  /// Opens an encoder for `config` with its own bit rates. Its thread then encodes a few blank
  /// pictures that nobody sees: x265 makes its frame buffers on the first pictures, which
  /// would otherwise slow the stream's first segment.
  static tl::expected<std::unique_ptr<Encoder>, EnhanceError> make(EncoderConfig config);
  /// Encodes what was submitted (every `done` runs), then closes.
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  /// The parameter sets, read from x265 when it opened (no picture is encoded for them). A
  /// second call gives the known format.
  tl::expected<StreamFormat, EnhanceError> prime();
  /// Submits one picture of the config's size; the picture is copied before this returns.
  /// `done` runs exactly once for it, on the encoder's thread and in submission order, with the
  /// encoded picture or with nothing when encoding it failed. Waits while every buffer is in
  /// use. A failure x265 reported for an earlier picture is returned here once. The first
  /// picture is always a key picture.
  tl::expected<void, EnhanceError> encode(const Picture& picture, bool key, Done done);
  /// Returns once every submitted picture has been delivered. The encoder stays open; only
  /// when x265 held pictures back is it drained and closed.
  tl::expected<void, EnhanceError> complete_frames();
  /// Switches to a new average (and peak) bit rate, kilobits per second, from the next picture
  /// on. The same rate does nothing; a refused change keeps the old rate.
  tl::expected<void, EnhanceError> set_rate(std::int64_t kbps, std::int64_t peak_kbps);

  const EncoderConfig& config() const noexcept { return config_; }
  /// False once `complete_frames` had to drain x265 and close it.
  bool is_open() const noexcept { return session_ != nullptr; }
  /// The average bit rate now in use, bits per second.
  std::int64_t bitrate() const noexcept { return bitrate_; }
  std::int64_t tick() const noexcept { return tick_; }
  /// Encoded bytes and pictures delivered so far.
  std::pair<std::int64_t, std::int64_t> stats() const;
  /// What the pictures since the last call cost the encoder, as time a stream fast enough to
  /// keep it busy would spend on them, then starts counting again: the time spent converting
  /// pictures, and the processor time of x265's threads spread over the cores one frame's rows
  /// can keep busy (or the time inside x265's calls, when longer). Processor time, not time seen
  /// waiting, so neither a slow source nor x265's frame threads (which finish a picture calls
  /// after it was handed over) make it look cheap.
  std::chrono::steady_clock::duration take_busy();

 private:
  /// One submitted picture: its planes in `buffers_[buffer]`. A warming picture is encoded
  /// and thrown away; `release` gives the buffer back once it is encoded.
  struct Job {
    std::size_t buffer = 0;
    bool key = false;
    std::int64_t pts = 0;
    Done done;
    bool warm = false;
    bool release = true;
    /// The buffer holds 8-bit samples, which x265 widens itself.
    bool eight_bit = false;
  };
  /// The completion of a picture inside x265.
  struct Waiting {
    Done done;
    bool warm = false;
  };

  explicit Encoder(EncoderConfig config);
  void loop();
  void encode_job(Job& job);
  void wait_idle(std::unique_lock<std::mutex>& lock);
  tl::expected<StreamFormat, EnhanceError> read_headers();
  std::optional<EnhanceError> take_failure();
  void deliver(x265_nal* nals, std::uint32_t count, const x265_picture& out);
  void fail_pending();
  /// The processor time of x265's threads so far, ns; under `stats_lock_`.
  std::int64_t threads_ns_locked();

  EncoderConfig config_;
  const x265_api* api_ = nullptr;
  x265_param* param_ = nullptr;
  x265_encoder* session_ = nullptr;
  x265_picture* input_ = nullptr;
  x265_picture* output_ = nullptr;
  std::int64_t tick_ = 0;
  std::optional<StreamFormat> format_;
  std::int64_t bitrate_ = 0;
  mutable std::mutex stats_lock_;
  std::int64_t bytes_ = 0;
  std::int64_t pictures_ = 0;
  /// Time spent converting pictures.
  std::chrono::steady_clock::duration busy_time_{};
  /// Time spent inside x265's calls: the cost when its threads' processor time is unknown.
  std::chrono::steady_clock::duration call_time_{};
  /// x265's threads with their processor time when last read, ns; the encoder's own thread
  /// first. Read while x265 is open; a thread that ended keeps its last value.
  std::vector<std::pair<int, std::int64_t>> threads_;
  /// The processor time of `threads_` counted until now, ns.
  std::int64_t counted_ns_ = 0;
  /// False once x265 closed: its threads' ids may then be reused.
  bool threads_live_ = true;
  /// The most processors one of x265's threads may run on.
  int cores_ = 1;
  /// The most rows of blocks of one frame x265 encodes at once.
  int rows_at_once_ = 1;

  // Planar 10-bit buffers (Y, Cb, Cr, one allocation each) and the hand-over to the thread.
  std::vector<std::vector<std::uint16_t>> buffers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> free_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  /// x265 kept a picture without giving one back; completing then needs a flush.
  bool held_ = false;
  std::optional<EnhanceError> failure_;
  /// Completions of pictures inside x265, oldest first; the encoder's thread only (or the
  /// caller's once the thread is idle).
  std::deque<Waiting> waiting_;
  std::thread thread_;
};

/// A picture's samples as 10-bit codes in three planes (`ten_bit_code` of each): `y` of
/// width × height, `cb` and `cr` of (width / 2) × (height / 2), rows packed.
void to_planar_ten_bit(const Picture& picture, std::uint16_t* y, std::uint16_t* cb,
                       std::uint16_t* cr);

/// A 16-bit sample with its value in the top bits as the nearest 10-bit code.
inline std::uint16_t ten_bit_code(std::uint16_t sample) {
  std::uint32_t code = (static_cast<std::uint32_t>(sample) + 32u) >> 6;
  return static_cast<std::uint16_t>(code > 1023u ? 1023u : code);
}

namespace hevc {
/// NAL units between Annex-B start codes, each rewritten with a 4-byte big-endian length.
std::string annexb_to_length_prefixed(std::string_view annexb);
/// The HEVC decoder configuration record (version 1, 4-byte lengths) with one array each of
/// VPS, SPS and PPS; the profile, level, chroma format and bit depths come from the SPS.
/// Nothing when the SPS cannot be read.
std::optional<std::string> decoder_configuration(std::string_view vps, std::string_view sps,
                                                 std::string_view pps);
}  // namespace hevc

}  // namespace sheenvale
