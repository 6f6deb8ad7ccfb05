#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/filters/deepen_blacks.hpp"
#include "sheenvale/fmp4/fmp4_writer.hpp"
#include "sheenvale/hdr/tone_params.hpp"
#include "sheenvale/run/sources.hpp"
#include "sheenvale/scale/picture_scaler.hpp"
#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

class Agcm;
namespace interpolate {
class Interpolator;
}

/// What a stream is made with: every field of a request that changes its output. Two keys
/// that compare equal make the same stream; any other key empties the segments and the
/// initialisation segment.
struct RunKey {
  std::string item;
  bool tv = false;
  /// The upscaling method asked for; empty: none.
  std::string up;
  bool fi = false;
  bool fi_first = false;
  bool blacks = false;
  bool hdr = false;
  /// The tone's target peak in nits, for HDR streams.
  double peak = 1000;
  int quality = 2;
  /// Interpolation factor, tenths of the source rate.
  int fx = 20;
  /// The sound track carried, and whether it must be AAC.
  int audio = 0;
  bool aac = false;
  int max_height = 2160;
  /// The adaptive rung (kbit/s, 0: none), its segment length and whether PQ is kept.
  int abr = 0;
  int seg = 0;
  bool src_pq = false;
  /// The picture subtitle burnt in.
  std::optional<int> pgs;
  bool operator==(const RunKey&) const = default;
};

/// The frame costs a run measured (the other-cost factor, the encoder's ms an output
/// megapixel; each absent when not measured) are noted; the answer is the pair then in force.
using CostNote = std::function<std::pair<std::optional<double>, std::optional<double>>(
    std::optional<double> other, std::optional<double> encoder)>;

struct PipelineOptions {
  double seg_sec = 1;
  /// Segments made beyond the highest one a player waits for.
  int ahead = 3;
  /// A fixed output rate in Mbit/s; 0: from the picture size and rate.
  double mbps = 0;
  /// The encoder's speed preset.
  std::string preset = "ultrafast";
  /// The shortest statistics window; the run learns its costs in windows 4 to 6.
  std::chrono::milliseconds window{2000};
  /// Where learned costs go; empty: nothing is learned.
  CostNote note_costs;
};

/// What the request side may read of a run.
struct RunStatus {
  bool running = false;
  bool preparing = false;
  std::int64_t next_frame = 0;
  double encoding_fps = 0;
  double mbps = 0;
  double capacity_fps = 0;
  std::int64_t in_between = 0;
  std::int64_t repeated = 0;
  /// Ms of one upscale in the last window.
  double up_ms = 0;
  /// Ms of one in-between picture and of one automatic HDR step in the last window.
  double frc_ms = 0;
  double hdr_ms = 0;
  /// The deepen-blacks stage's smoothed floor and lift; no floor while there is no stage.
  std::optional<double> black_floor;
  double black_lift = 0;
  /// Why the run goes without the deepen-blacks stage its key asked for; empty otherwise.
  std::string blacks_off;
  std::string run_error;
  std::string last_error;
  /// What the run changed of the plan: its account, the upscaler in use (after the
  /// adapter's moves), the HDR in force (off when its network did not load) and whether
  /// in-between pictures are paused.
  std::string why;
  std::string upscaler;
  bool hdr = false;
  std::string hdr_network;
  bool repeat_frames = false;
  int segments_held = 0;
  bool init_ready = false;
  int start_segment = 0;
};

/// The encoder settings of a fitted description, its source colour and the tone's peak.
EncoderConfig encoder_config(const StreamInfo& info, const SourceColor& color, double peak,
                             const PipelineOptions& options);

/// The title's pictures made on the "pipeline" thread: it prepares the current key (encoder,
/// initialisation segment), runs from the asked segment, keeps a few segments ahead of the
/// player, adapts the plan per measuring window, and publishes media segments. Every public
/// call is thread-safe; the pipeline thread stops when the object is destroyed.
class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options, MediaSources sources = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Makes `key` with its fitted description current, with `tone` as the look of its
  /// automatic HDR (the key's peak and the source's matrix in force); a run of another key
  /// stops and the new key is prepared. The same key again changes nothing.
  void use(const RunKey& key, const StreamInfo& info, const ToneParams& tone = {});
  /// A new look for the runs started from now on; the run under way files nothing more, and
  /// every held segment but `keep` (the one a player shows) is dropped, so the segments after
  /// it are made again. Whether `keep` was held. The caller then starts or halts the run.
  bool set_tone(const ToneParams& tone, int keep);
  /// Ends the run under way (a new generation) and keeps the key and its segments.
  void halt();
  /// Replaces `was` with `now` in the plan's account (the first time it occurs).
  void retell(const std::string& was, const std::string& now);
  /// Starts a run from `segment` (a new generation: an older run stops).
  void start(int segment);
  /// A player waits for `segment`; the run may go `ahead` segments beyond it.
  void want(int segment);
  /// A player asks for `segment`: the held segments are trimmed to the window around it, and
  /// when the player moves forward under a live rate, the segment counts as dropped if it was
  /// made at more than 1.6 times that rate (it is no longer held). Whether it was dropped: the
  /// caller then starts the run there, so it is made again at the live rate.
  bool ask(int segment);
  /// Whether `segment` is held now.
  bool holds(int segment);
  /// A live bit rate in kbit/s (0: none).
  void set_live_kbps(int kbps);
  /// Frees the encoder at the next turn of the pipeline thread.
  void release();
  /// Ends the run and forgets the key and its segments; the encoder is freed.
  void stop();

  /// The initialisation segment, waiting up to `wait` while it is being prepared. When the key
  /// has none and no preparation is asked for or under way (the last one failed), asks for one.
  std::optional<std::string> init_segment(std::chrono::milliseconds wait);
  /// Segment `n` (0-based), waiting up to `wait` while a run may still make it.
  std::optional<std::string> segment(int n, std::chrono::milliseconds wait);
  RunStatus status();
  std::uint64_t serial();

 private:
  void pipeline_loop();
  StreamInfo prepare(StreamInfo info, const RunKey& key, const ToneParams& tone);
  StreamInfo prepare_hdr(StreamInfo info, const RunKey& key, const ToneParams& tone);
  /// The controls the HDR stage works with: the look, the key's peak, the source's matrix.
  ToneParams hdr_tone(const RunKey& key, const ToneParams& look) const;
  std::unique_ptr<PictureSource> open_pictures(const StreamInfo& info);
  // One run's steps and state (pipeline.cpp).
  struct Run;
  void run(std::uint64_t serial, int start, const RunKey& key, const ToneParams& tone,
           StreamInfo info);
  bool current_locked(std::uint64_t serial) const { return serial == serial_ && !quit_; }
  void fail(int start, std::uint64_t serial, const std::string& message);
  void abort_run();
  tl::expected<void, EnhanceError> encode(const std::shared_ptr<const Picture>& picture,
                                          std::int64_t frame, int gop, std::int64_t first,
                                          std::uint64_t serial);
  void add_picture(EncodedPicture picture, std::int64_t frame, std::uint64_t serial);
  /// The encoder's busy time since the last call, in ms.
  double take_encoder_busy_ms();
  void finish_segment_locked();
  void trim_locked(int around);

  const PipelineOptions options_;
  const MediaSources sources_;

  // Request-visible state, under `mu_` ("cond").
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  RunKey key_;
  /// The look of the key's automatic HDR, changed live.
  ToneParams tone_;
  bool have_key_ = false;
  StreamInfo info_;
  std::uint64_t serial_ = 0;
  bool pending_ = false;
  bool running_ = false;
  bool prepare_pending_ = false;
  bool preparing_ = false;
  bool release_pending_ = false;
  int start_segment_ = 0;
  std::int64_t next_frame_ = 0;
  int wanted_ = 0;
  int last_asked_ = -1;
  int live_kbps_ = 0;
  std::map<int, int> made_kbps_;
  std::optional<std::string> init_segment_;
  VideoTrack track_;
  std::string run_error_;
  std::string last_error_;
  double encoding_fps_ = 0;
  double mbps_ = 0;
  double capacity_fps_ = 0;
  std::int64_t in_between_ = 0;
  std::int64_t repeated_ = 0;
  double up_ms_ = 0;
  double frc_ms_ = 0;
  double hdr_ms_ = 0;
  std::optional<double> black_floor_;
  double black_lift_ = 0;
  std::string blacks_off_;
  std::map<int, std::string> segments_;

  /// The GPU upscaler for `method` from the prepared picture size to the output size, made
  /// when the one kept is for another method or size; its error otherwise.
  tl::expected<void, EnhanceError> use_scaler(const std::string& method, const StreamInfo& info);

  // Pipeline thread only.
  std::unique_ptr<Encoder> encoder_;
  /// The upscaler of every method but the processor's bicubic one, and its method name.
  std::unique_ptr<PictureScaler> scaler_;
  std::string scaler_method_;
  /// Automatic HDR of the prepared key, when it asks for HDR and the model loaded.
  std::unique_ptr<Agcm> agcm_;
  /// The prepared source's Y'CbCr matrix is BT.601.
  bool source_bt601_ = false;
  /// The black-deepening filter, kept across the runs that ask for it.
  std::unique_ptr<DeepenBlacks> blacks_;
  /// The frame interpolator of the source pictures' size and layout, kept across runs.
  std::unique_ptr<interpolate::Interpolator> interpolator_;
  /// Sound sample entries by item, sound ordinal and plan ("i_a/1/aac/small").
  std::map<std::string, std::string> sound_entries_;

  // The output side, under `out_mu_`; taken before `mu_`, never after it.
  std::mutex out_mu_;
  std::vector<EncodedPicture> pictures_;
  std::int64_t segment_first_ = 0;
  std::int64_t out_serial_ = -1;
  int out_gop_ = 1;
  VideoTrack out_track_;
  std::shared_ptr<SoundSource> out_sound_;
  // 48 kHz ticks by which the run's picture source moved its pictures back; the sound follows.
  std::int64_t out_sound_shift_ = 0;
  int out_segments_ = 0;

  std::thread thread_;
};

}  // namespace sheenvale
