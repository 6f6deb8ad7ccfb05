#include "sheenvale/run/pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sheenvale/base/log.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/decode/read_ahead.hpp"
#include "sheenvale/hdr/agcm.hpp"
#include "sheenvale/interpolate/interpolator.hpp"
#include "sheenvale/plan/fit.hpp"
#include "sheenvale/run/adapter.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/run/frame_times.hpp"
#include "sheenvale/scale/neural_scaler.hpp"
#include "sheenvale/shaders/shader_folder.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

SourceColor pq_colour() { return SourceColor{"ITU_R_2020", "SMPTE_ST_2084_PQ", "ITU_R_2020"}; }

// Segments kept on each side of the one players are at, beyond the look-ahead; older ones are
// made again on a seek.
constexpr int kKeepBehind = 4;
constexpr int kKeepAhead = 5;

}  // namespace

EncoderConfig encoder_config(const StreamInfo& info, const SourceColor& color, double peak,
                             const PipelineOptions& options) {
  EncoderConfig cfg;
  cfg.width = info.out_width;
  cfg.height = info.out_height;
  cfg.fps_num = info.fps_num;
  cfg.fps_den = info.fps_den;
  cfg.preset = options.preset;
  double rate = options.mbps > 0 ? options.mbps
                                 : std::clamp(static_cast<double>(info.out_width) *
                                                  info.out_height * 0.2 * info.fps / 1000000.0,
                                              8.0, 100.0);
  if (info.rung_kbps > 0) {
    cfg.bitrate = static_cast<std::int64_t>(info.rung_kbps) * 1000;
    cfg.peak_bitrate = static_cast<std::int64_t>(info.rung_kbps) * 1150;
    cfg.quality = 0;
  } else {
    cfg.bitrate = static_cast<std::int64_t>(rate * 1000000);
    cfg.peak_bitrate = 0;
    cfg.quality = EncoderConfig::default_quality();
  }
  if (info.source_pq) {
    cfg.color = pq_colour();
    cfg.hdr10 = HDR10Metadata{1000, 400};
  } else if (info.hdr) {
    cfg.color = pq_colour();
    double nits = std::isfinite(peak) ? std::clamp(std::trunc(peak), 0.0, 100000.0) : 1000.0;
    cfg.hdr10 = HDR10Metadata{static_cast<int>(nits), 400};
  } else {
    cfg.color = color;
  }
  return cfg;
}

Pipeline::Pipeline(PipelineOptions options, MediaSources sources)
    : options_(std::move(options)), sources_(std::move(sources)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "pipeline");
    pipeline_loop();
  });
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  thread_.join();
  std::lock_guard out(out_mu_);
  if (out_sound_) out_sound_->stop();
}

void Pipeline::use(const RunKey& key, const StreamInfo& info, const ToneParams& tone) {
  std::lock_guard lock(mu_);
  if (have_key_ && key == key_) return;
  tone_ = tone;
  if (running_ || pending_) {
    serial_ += 1;
    pending_ = false;
    running_ = false;
  }
  key_ = key;
  capacity_fps_ = 0;
  blacks_off_.clear();
  info_ = info;
  have_key_ = true;
  segments_.clear();
  made_kbps_.clear();
  init_segment_.reset();
  last_asked_ = -1;
  prepare_pending_ = true;
  cv_.notify_all();
}

void Pipeline::start(int segment) {
  std::lock_guard lock(mu_);
  serial_ += 1;
  start_segment_ = std::max(segment, 0);
  wanted_ = start_segment_;
  // Its first frame: the status and the reach test read the run at its segment from now on.
  next_frame_ = static_cast<std::int64_t>(start_segment_) * std::max(info_.gop, 1);
  run_error_.clear();
  pending_ = true;
  running_ = true;
  cv_.notify_all();
}

bool Pipeline::set_tone(const ToneParams& tone, int keep) {
  std::lock_guard lock(mu_);
  tone_ = tone;
  // The run under way made its pictures with the old look: none of them may be filed now.
  if (running_ || pending_) serial_ += 1;
  auto held = segments_.extract(keep);
  segments_.clear();
  if (!held) return false;
  segments_.insert(std::move(held));
  return true;
}

void Pipeline::halt() {
  std::lock_guard lock(mu_);
  if (running_ || pending_) serial_ += 1;
  pending_ = false;
  running_ = false;
  cv_.notify_all();
}

void Pipeline::retell(const std::string& was, const std::string& now) {
  std::lock_guard lock(mu_);
  if (auto at = info_.why.find(was); at != std::string::npos)
    info_.why.replace(at, was.size(), now);
}

void Pipeline::want(int segment) {
  std::lock_guard lock(mu_);
  wanted_ = std::max(wanted_, segment);
  last_asked_ = segment;
  cv_.notify_all();
}

bool Pipeline::ask(int segment) {
  std::lock_guard lock(mu_);
  bool dropped = false;
  if (segment > last_asked_ && live_kbps_ >= 1) {
    auto made = made_kbps_.find(segment);
    const std::int64_t kbps = made == made_kbps_.end() ? 0 : made->second;
    // Made at more than 1.6 times the rate the player takes now: too large for its link.
    dropped = kbps * 5 > static_cast<std::int64_t>(live_kbps_) * 8;
  }
  last_asked_ = segment;
  trim_locked(segment);
  if (dropped) segments_.erase(segment);
  return dropped;
}

bool Pipeline::holds(int segment) {
  std::lock_guard lock(mu_);
  return segments_.count(segment) > 0;
}

void Pipeline::set_live_kbps(int kbps) {
  std::lock_guard lock(mu_);
  live_kbps_ = std::max(kbps, 0);
}

void Pipeline::release() {
  std::lock_guard lock(mu_);
  release_pending_ = true;
  cv_.notify_all();
}

std::optional<std::string> Pipeline::init_segment(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A preparation that failed left none: a player asking again is what tries again.
  if (have_key_ && !init_segment_ && !prepare_pending_ && !preparing_) {
    prepare_pending_ = true;
    cv_.notify_all();
  }
  cv_.wait_for(lock, wait, [&] { return init_segment_ || (!preparing_ && !prepare_pending_); });
  return init_segment_;
}

std::optional<std::string> Pipeline::segment(int n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return segments_.count(n) > 0 || (!running_ && !pending_); });
  auto it = segments_.find(n);
  if (it == segments_.end()) return std::nullopt;
  return it->second;
}

RunStatus Pipeline::status() {
  std::lock_guard lock(mu_);
  RunStatus s;
  s.running = running_;
  s.preparing = preparing_;
  s.next_frame = next_frame_;
  s.encoding_fps = encoding_fps_;
  s.mbps = mbps_;
  s.capacity_fps = capacity_fps_;
  s.in_between = in_between_;
  s.repeated = repeated_;
  s.up_ms = up_ms_;
  s.frc_ms = frc_ms_;
  s.hdr_ms = hdr_ms_;
  s.black_floor = black_floor_;
  s.black_lift = black_lift_;
  s.blacks_off = blacks_off_;
  s.run_error = run_error_;
  s.last_error = last_error_;
  s.why = info_.why;
  s.upscaler = info_.upscaler;
  s.hdr = info_.hdr;
  s.hdr_network = info_.hdr_network;
  s.repeat_frames = info_.repeat_frames;
  s.segments_held = static_cast<int>(segments_.size());
  s.init_ready = init_segment_.has_value();
  s.start_segment = start_segment_;
  return s;
}

void Pipeline::stop() {
  std::lock_guard lock(mu_);
  if (running_ || pending_) serial_ += 1;
  pending_ = false;
  running_ = false;
  segments_.clear();
  made_kbps_.clear();
  init_segment_.reset();
  have_key_ = false;
  release_pending_ = true;
  cv_.notify_all();
}

std::uint64_t Pipeline::serial() {
  std::lock_guard lock(mu_);
  return serial_;
}

void Pipeline::pipeline_loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    bool release_asked = release_pending_;
    bool pending = pending_;
    bool to_prepare = false;
    if (pending_) {
      release_pending_ = false;
      to_prepare = prepare_pending_;
      prepare_pending_ = false;
    } else if (prepare_pending_) {
      release_pending_ = false;
      prepare_pending_ = false;
      to_prepare = true;
    } else if (release_pending_) {
      release_pending_ = false;
      prepare_pending_ = false;
    } else {
      cv_.wait(lock);
      continue;
    }
    to_prepare = to_prepare && have_key_;
    if (to_prepare) preparing_ = true;
    RunKey key = key_;
    ToneParams tone = tone_;
    std::uint64_t serial = serial_;
    int start = start_segment_;
    StreamInfo info = info_;
    pending_ = false;
    lock.unlock();
    // The heavy objects go; the black filter is light and keeps what it measured.
    if (release_asked) {
      encoder_.reset();
      interpolator_.reset();
      scaler_.reset();
      scaler_method_.clear();
      agcm_.reset();
    }
    if (to_prepare) info = prepare(std::move(info), key, tone);
    if (pending) run(serial, start, key, tone, std::move(info));
    lock.lock();
  }
}

ToneParams Pipeline::hdr_tone(const RunKey& key, const ToneParams& look) const {
  ToneParams tone = look;
  tone.peak = static_cast<float>(key.peak);
  tone.bt601 = source_bt601_;
  return tone;
}

StreamInfo Pipeline::prepare_hdr(StreamInfo info, const RunKey& key, const ToneParams& look) {
  if (!info.hdr) {
    agcm_.reset();
    return info;
  }
  // A small source that is upscaled is graded after the upscaler, at the output size shrunk
  // to about 1080p; any other at its own size, beside the upscaler.
  const bool after = !info.upscaler.empty() && info.out_width > info.width &&
                     std::max(info.width / 1920.0, info.height / 1080.0) < 0.8;
  std::optional<int> shrink;
  int net_width = info.width, net_height = info.height;
  if (after) {
    const double f =
        std::max(1.0, std::round(std::max(info.out_width / 1920.0, info.out_height / 1080.0)));
    shrink = static_cast<int>(f);
    net_width = (info.out_width / *shrink) & ~1;
    net_height = (info.out_height / *shrink) & ~1;
  }
  const ToneParams tone = hdr_tone(key, look);
  const auto usable = Agcm::networks();
  // Only a network the shader folder offers: the name becomes a folder below it.
  std::string network = info.hdr_network;
  if (network.empty() && !usable.empty()) network = usable.front();
  if (std::find(usable.begin(), usable.end(), network) == usable.end()) network.clear();
  if (agcm_ && !network.empty() && agcm_->width() == info.out_width &&
      agcm_->height() == info.out_height && agcm_->folder() == network &&
      agcm_->source_width() == net_width && agcm_->source_height() == net_height &&
      agcm_->from_output() == after && agcm_->shrink() == shrink.value_or(1)) {
    if (agcm_->set_params(tone)) {
      info.hdr_network = network;
      return info;
    }
  }
  agcm_.reset();
  std::string error = "no shaders folder";
  if (auto folder = shader_directory()) {
    error = "no network in the shaders folder";
    if (!network.empty()) {
      auto made = Agcm::make(AgcmSetup{info.out_width, info.out_height, net_width, net_height,
                                       shrink, tone, *folder / network, nullptr});
      if (made) {
        agcm_ = std::move(*made);
        info.hdr_network = network;
        logf(std::string("service: Vorelan Auto HDR, ") + hdr_network_description(network) + ", " +
             std::to_string(info.out_width) + "x" + std::to_string(info.out_height) +
             " ready (peak " + fmt(0, std::trunc(tone.peak)) + " nits" +
             (after ? ", after the upscaler at " + std::to_string(net_width) + "x" +
                          std::to_string(net_height)
                    : "") +
             ")");
        return info;
      }
      error = made.error().text();
    }
  }
  logf(std::string("service: Vorelan Auto HDR's ") + hdr_network_description(info.hdr_network) +
       " did not load (" + error + "); no HDR, the stream stays SDR");
  info.hdr = false;
  info.hdr_network.clear();
  if (info.burn) info.burn->lifted_white = 1.0;
  std::lock_guard lock(mu_);
  if (have_key_ && key_ == key) {
    info_.hdr = false;
    info_.hdr_network.clear();
    if (info_.burn) info_.burn->lifted_white = 1.0;
    info_.why += "; no HDR: Vorelan Auto HDR's network did not load (" + error + ")";
  }
  return info;
}

std::unique_ptr<PictureSource> Pipeline::open_pictures(const StreamInfo& info) {
  std::unique_ptr<PictureSource> source =
      sources_.pictures ? sources_.pictures(info)
                        : std::make_unique<Decoder>(info.parts, info.part_offsets);
  if (!source) return nullptr;
  // Decoding runs beside the encoding of the pictures before it.
  return std::make_unique<ReadAhead>(std::move(source));
}

tl::expected<void, EnhanceError> Pipeline::use_scaler(const std::string& method,
                                                      const StreamInfo& info) {
  // A network converts to R'G'B' and back with the title's own matrix.
  auto colour = [&](PictureScaler* s) {
    if (auto* neural = dynamic_cast<NeuralScaler*>(s)) {
      neural->set_colour(info.source_color.matrix, info.source_color.chroma_location);
    }
  };
  if (scaler_ && scaler_method_ == method && scaler_->in_width() == info.width &&
      scaler_->in_height() == info.height && scaler_->out_width() == info.out_width &&
      scaler_->out_height() == info.out_height) {
    colour(scaler_.get());
    return {};
  }
  const ScaleMethod parsed = ScaleMethod::parse(method);
  const std::string sizes = std::to_string(info.width) + "x" + std::to_string(info.height) +
                            " to " + std::to_string(info.out_width) + "x" +
                            std::to_string(info.out_height);
  // The upscaler in use stays until its successor is made: a run whose new rung does not
  // start goes on with the one it had.
  std::unique_ptr<PictureScaler> made;
  if (parsed.kind == ScaleMethod::Kind::Bicubic) {
    // The bicubic rung runs on the processor; every other method on the GPU.
    made =
        std::make_unique<BicubicScaler>(info.width, info.height, info.out_width, info.out_height);
    logf("service: upscaler " + parsed.description() + " on the processor, " + sizes);
  } else if (parsed.kind == ScaleMethod::Kind::Neural) {
    auto neural =
        NeuralScaler::make(parsed.name, info.width, info.height, info.out_width, info.out_height);
    if (!neural) return tl::make_unexpected(neural.error());
    colour(neural->get());
    logf("service: upscaler " + (*neural)->description() + " on " + (*neural)->device_name() +
         ", " + sizes);
    made = std::move(*neural);
  } else {
    auto shader =
        ShaderScaler::make(parsed, info.width, info.height, info.out_width, info.out_height);
    if (!shader) return tl::make_unexpected(shader.error());
    logf("service: upscaler " + (*shader)->description() + " on " + (*shader)->device_name() +
         ", " + sizes);
    made = std::move(*shader);
  }
  scaler_ = std::move(made);
  scaler_method_ = method;
  return {};
}

StreamInfo Pipeline::prepare(StreamInfo info, const RunKey& key, const ToneParams& tone) {
  auto began = Clock::now();
  // The source's colour first: the HDR stage reads its pictures with the source's matrix.
  SourceColor color;
  {
    auto source = open_pictures(info);
    if (source) color = source->source_color();
  }
  // The picture stages read the matrix from the description, whichever source told it.
  if (!info.source_color.matrix) info.source_color.matrix = color.matrix;
  if (!info.source_color.chroma_location) {
    info.source_color.chroma_location = color.chroma_location;
  }
  source_bt601_ = color.matrix && color.matrix->rfind("ITU_R_601", 0) == 0;
  info = prepare_hdr(std::move(info), key, tone);
  auto failed = [&](const std::string& error) {
    std::lock_guard lock(mu_);
    preparing_ = false;
    last_error_ = error;
    logf("service: preparing " + key.item + " failed: " + error);
    cv_.notify_all();
    return info;
  };
  EncoderConfig cfg = encoder_config(info, color, key.peak, options_);
  if (!encoder_ || !(encoder_->config() == cfg)) {
    encoder_.reset();
    auto made = Encoder::make(cfg);
    if (!made) return failed(made.error().text());
    encoder_ = std::move(*made);
  }
  if (info.upscaler.empty()) {
    scaler_.reset();
    scaler_method_.clear();
  } else if (auto made = use_scaler(info.upscaler, info); !made) {
    return failed(made.error().text());
  }
  auto format = encoder_->prime();
  if (!format) return failed(format.error().text());
  auto config_record = hvcc(*format);
  if (!config_record || config_record->empty()) return failed("The encoder gave no hvcC.");
  VideoTrack track;
  track.width = info.out_width;
  track.height = info.out_height;
  track.timescale = info.fps_num;
  track.frame_duration = info.fps_den;
  track.hvcc = *config_record;
  track.color = cfg.color;
  if (info.hdr || info.source_pq) {
    auto [mastering, light] = hdr10_boxes(*format);
    track.mastering_display = mastering;
    track.content_light_level = light;
  }
  if (info.sound && sources_.sound_entry) {
    std::string entry_key = key.item + "/" + std::to_string(info.sound->ordinal) +
                            (info.sound->aac_only ? "/aac" : "") +
                            (info.sound->small ? "/small" : "");
    auto it = sound_entries_.find(entry_key);
    if (it == sound_entries_.end()) {
      auto entry = sources_.sound_entry(info);
      if (!entry) return failed(entry.error().text());
      it = sound_entries_.emplace(entry_key, std::move(*entry)).first;
    }
    track.sound_entry = it->second;
  }
  std::string init = make_init_segment(track, static_cast<std::uint64_t>(info.frames));
  std::lock_guard lock(mu_);
  preparing_ = false;
  if (have_key_ && key_ == key) {
    init_segment_ = init;
    track_ = track;
    info_.source_color.matrix = info.source_color.matrix;
    info_.source_color.chroma_location = info.source_color.chroma_location;
  }
  logf("service: " + key.item + " fi=" + (key.fi ? "1" : "0") + " up=" + key.up + " prepared in " +
       fmt(0, ms_since(began)) + " ms (init " + std::to_string(init.size()) + " bytes, " +
       std::to_string(cfg.width) + "x" + std::to_string(cfg.height) + " at " +
       std::to_string(cfg.fps_num) + "/" + std::to_string(cfg.fps_den) + ", " +
       fmt(1, static_cast<double>(cfg.bitrate) / 1000000.0) + " Mbit/s)");
  cv_.notify_all();
  return info;
}

void Pipeline::fail(int start, std::uint64_t serial, const std::string& message) {
  std::lock_guard lock(mu_);
  logf("service: run from segment " + std::to_string(start) + " stopped: " + message);
  if (serial == serial_) {
    run_error_ = message;
    running_ = false;
  }
  last_error_ = message;
  cv_.notify_all();
}

void Pipeline::abort_run() {
  {
    std::lock_guard out(out_mu_);
    out_serial_ = -1;
    if (out_sound_) out_sound_->stop();
  }
  // Pictures still inside the encoder come out now and are dropped by their serial; the
  // encoder closes with them and is made again for the next run.
  if (encoder_) {
    (void)encoder_->complete_frames();
    encoder_.reset();
  }
  std::lock_guard out(out_mu_);
  pictures_.clear();
}

tl::expected<void, EnhanceError> Pipeline::encode(const std::shared_ptr<const Picture>& picture,
                                                  std::int64_t frame, int gop, std::int64_t first,
                                                  std::uint64_t serial) {
  bool key = frame == first || frame % gop == 0;
  return encoder_->encode(*picture, key, [this, frame, serial](std::optional<EncodedPicture> p) {
    if (p) add_picture(std::move(*p), frame, serial);
  });
}

double Pipeline::take_encoder_busy_ms() {
  // The encoder's own count: x265 gives a picture back only with a later one, so the time from
  // a picture's submission to its delivery holds the wait for the source too.
  if (!encoder_) return 0;
  return std::chrono::duration<double, std::milli>(encoder_->take_busy()).count();
}

void Pipeline::add_picture(EncodedPicture picture, std::int64_t frame, std::uint64_t serial) {
  std::lock_guard out(out_mu_);
  if (static_cast<std::int64_t>(serial) != out_serial_) return;
  if (!pictures_.empty() && frame % out_gop_ == 0) finish_segment_locked();
  bool first_of_segment = pictures_.empty();
  if (first_of_segment) segment_first_ = frame;
  if (frame % out_gop_ == 0 && !picture.key) {
    logf("service: frame " + std::to_string(frame) + " starts a segment but is not a keyframe");
  }
  picture.key = picture.key || first_of_segment;
  pictures_.push_back(std::move(picture));
}

void Pipeline::finish_segment_locked() {
  if (pictures_.empty()) return;
  int n = static_cast<int>(segment_first_ / out_gop_);
  std::vector<SoundSample> sound;
  if (out_sound_ && out_track_.timescale > 0) {
    std::int64_t spf = static_cast<std::int64_t>(out_gop_) * out_track_.frame_duration * 48000 /
                       out_track_.timescale;
    std::optional<std::int64_t> to;
    if (n + 1 < out_segments_) to = (n + 1) * spf + out_sound_shift_;
    // Sound before the moved first picture's slot is left out: it would come before 0.
    sound = out_sound_->take(n * spf + out_sound_shift_, to, 3000);
    for (auto& s : sound) s.tick -= out_sound_shift_;
  }
  std::string segment = make_media_segment(static_cast<std::uint32_t>(n + 1), out_track_,
                                           segment_first_, pictures_, sound);
  pictures_.clear();
  std::lock_guard lock(mu_);
  if (static_cast<std::int64_t>(serial_) == out_serial_) {
    segments_[n] = std::move(segment);
    trim_locked(std::max(start_segment_, last_asked_));
    cv_.notify_all();
  }
}

void Pipeline::trim_locked(int around) {
  const int last = around + std::max(options_.ahead, 0) + kKeepAhead;
  std::erase_if(segments_,
                [&](const auto& s) { return s.first < around - kKeepBehind || s.first > last; });
  std::erase_if(made_kbps_, [&](const auto& m) { return m.first < around - kKeepBehind; });
}

// One run from a segment to the end of the title, on the pipeline thread: the source it reads,
// the two frames around the output time, and the two-second window the rate adapter sees.
struct Pipeline::Run {
  Pipeline& p;
  const std::uint64_t serial;
  const int start;
  const RunKey& key;
  const ToneParams& tone;
  StreamInfo info;

  VideoTrack track;
  std::int64_t gop = 1;
  std::int64_t first = 0;
  double t0 = 0;
  // How close a source picture's time must be to an output time to be shown there: tight
  // when interpolation makes in-betweens at uneven positions, half a frame otherwise.
  double tol = 0;
  std::unique_ptr<PictureSource> source;
  std::optional<DecodedFrame> cur;
  std::optional<DecodedFrame> next;
  Adapter adapter;

  std::int64_t made = 0;
  std::int64_t window_frames = 0;
  std::int64_t window_processed = 0;
  double window_wait_ms = 0;
  Clock::time_point window_began;
  std::deque<double> production;
  std::optional<Clock::time_point> segment_began;
  double segment_wait_ms = 0;
  std::shared_ptr<const Picture> last_picture;
  double last_time = -1;
  // The filter when this run asked for it and it could be made.
  DeepenBlacks* blacks = nullptr;
  std::pair<std::int64_t, std::int64_t> seen{0, 0};
  // Time inside the upscaler and the HDR stage, this window, and the HDR steps taken.
  double window_up_ms = 0;
  double window_hdr_ms = 0;
  std::int64_t window_hdr_steps = 0;
  // In-between pictures: whether this run makes them, and how many it made or repeated.
  bool interpolating = false;
  std::int64_t window_between = 0, window_repeated = 0;
  std::int64_t total_between = 0, total_repeated = 0, total_cuts = 0;
  // Learning: the smallest costs measured in windows 4 to 6.
  int windows = 0;
  bool learning_done = false;
  double least_other = INFINITY;
  double least_encoder = INFINITY;

  bool prepared();
  bool encoder_ready();
  void start_output();
  bool open_source();
  bool read_first_frames();
  void start_adapter();
  void start_interpolator();
  std::shared_ptr<const Picture> in_between(double t);
  void start_blacks();
  bool finished(std::shared_ptr<const Picture> picture, double t);
  bool encode_frames();
  bool catch_up_source(double t);
  bool begin_segment(std::int64_t f);
  bool still_running();
  bool send_frame(std::int64_t f, double t);
  void close_window(std::int64_t f, double window_ms);
  void learn(double busy, double stages);
  void publish_blacks();
  void strike_unavailable_rung(Move& move);
  void finish();

  void failed_inside(const std::string& message) {
    p.abort_run();
    p.fail(start, serial, message);
  }
};

void Pipeline::run(std::uint64_t serial, int start, const RunKey& key, const ToneParams& tone,
                   StreamInfo info) {
  Run r{*this, serial, start, key, tone, std::move(info)};
  if (!r.prepared() || !r.encoder_ready()) return;
  // The look in force, also when the stage was kept from an earlier run.
  if (agcm_) {
    if (auto set = agcm_->set_params(hdr_tone(key, tone)); !set) {
      fail(start, serial, set.error().text());
      return;
    }
  }
  r.start_output();
  if (!r.open_source() || !r.read_first_frames()) return;
  r.start_adapter();
  r.start_interpolator();
  r.start_blacks();
  if (!r.encode_frames()) return;
  r.finish();
}

// The stream prepared for this key, prepared now when it is not; false once the run is stale.
bool Pipeline::Run::prepared() {
  std::unique_lock lock(p.mu_);
  bool ready = p.init_segment_ && p.have_key_ && p.key_ == key;
  if (ready) {
    info = p.info_;
  } else {
    // Seen by an initialisation request, which then waits for this one instead of asking.
    p.preparing_ = true;
    lock.unlock();
    info = p.prepare(std::move(info), key, tone);
    lock.lock();
  }
  return p.current_locked(serial);
}

bool Pipeline::Run::encoder_ready() {
  {
    std::lock_guard lock(p.mu_);
    track = p.track_;
  }
  int live = 0;
  {
    std::lock_guard lock(p.mu_);
    live = p.live_kbps_;
  }
  // The last run closed the encoder when it completed its frames: the same settings make the
  // same parameter sets, so the stored initialisation segment stays valid.
  auto reopen = [&](const EncoderConfig& cfg) {
    auto reopened = Encoder::make(cfg);
    if (!reopened) return;
    auto format = (*reopened)->prime();
    auto record = format ? hvcc(*format) : std::nullopt;
    if (record && *record == track.hvcc) p.encoder_ = std::move(*reopened);
  };
  const EncoderConfig cfg = encoder_config(info, track.color, key.peak, p.options_);
  // Under a live rate the encoder opens at it: x265 keeps a running encoder at the rate it
  // opened with, so the run would make its segments at the prepared rate, also a run restarted
  // for a fallen rate. Where its parameter sets differ (another level) it stays as prepared.
  const std::int64_t live_bitrate = static_cast<std::int64_t>(live) * 1000;
  if (!track.hvcc.empty() && live >= 1 && cfg.quality <= 0 &&
      (!p.encoder_ || p.encoder_->config().bitrate != live_bitrate)) {
    EncoderConfig at_live = cfg;
    at_live.bitrate = live_bitrate;
    at_live.peak_bitrate = static_cast<std::int64_t>(live) * 115 / 100 * 1000;
    reopen(at_live);
  }
  if (!p.encoder_ && !track.hvcc.empty()) reopen(cfg);
  if (!p.encoder_ || track.hvcc.empty()) {
    std::string error;
    {
      std::lock_guard lock(p.mu_);
      error = p.last_error_;
    }
    p.fail(start, serial, error.empty() ? "The encoder did not open." : error);
    return false;
  }
  return true;
}

// The segment writer takes this run's pictures, track and sound from the first frame on.
void Pipeline::Run::start_output() {
  gop = std::max(info.gop, 1);
  first = static_cast<std::int64_t>(start) * gop;
  t0 = static_cast<double>(first) * info.fps_den / info.fps_num;
  tol = source_tolerance(info.fps, info.interpolate, info.fi_tenths);
  std::lock_guard out(p.out_mu_);
  p.pictures_.clear();
  p.out_track_ = track;
  p.out_gop_ = static_cast<int>(gop);
  p.out_serial_ = static_cast<std::int64_t>(serial);
  p.out_segments_ = info.segments;
  if (p.out_sound_) p.out_sound_->stop();
  p.out_sound_.reset();
  p.out_sound_shift_ = 0;
  if (info.tv && info.sound && p.sources_.sound && track.sound_entry) {
    p.out_sound_ = p.sources_.sound(info, t0);
  }
}

bool Pipeline::Run::open_source() {
  source = p.open_pictures(info);
  if (!source) {
    p.fail(start, serial, "The title's pictures cannot be read.");
    return false;
  }
  if (auto sought = source->seek(t0); !sought) {
    p.fail(start, serial, sought.error().text());
    return false;
  }
  // The sound moves back with the pictures, so it keeps its distance to them.
  const double shift = source->start_shift();
  std::lock_guard out(p.out_mu_);
  if (p.out_serial_ == static_cast<std::int64_t>(serial)) {
    p.out_sound_shift_ = shift > 0 && shift < 1 ? std::llround(shift * 48000) : 0;
  }
  return true;
}

// The first frame shown at the run's start, and the one after it.
bool Pipeline::Run::read_first_frames() {
  const double half = 0.5 / info.fps;
  while (true) {
    {
      std::lock_guard lock(p.mu_);
      if (!p.current_locked(serial)) return false;
    }
    auto frame = source->read();
    if (!frame) {
      p.fail(start, serial, frame.error().text());
      return false;
    }
    if (!*frame) break;
    if ((*frame)->pts >= t0 - half) {
      cur = std::move(*frame);
      break;
    }
  }
  if (!cur) {
    p.fail(start, serial, "The title ended before this segment.");
    return false;
  }
  auto frame = source->read();
  if (!frame) {
    p.fail(start, serial, frame.error().text());
    return false;
  }
  next = std::move(*frame);
  return true;
}

// The adapter, and its first window, which starts once the first frames are read.
void Pipeline::Run::start_adapter() {
  adapter.between_first = key.fi_first;
  adapter.ladder = info.ladder.empty() ? std::vector<Rung>{Rung{}} : info.ladder;
  adapter.costs = info.costs;
  adapter.hdr = info.hdr;
  adapter.rung = std::clamp(info.rung, 0, static_cast<int>(adapter.ladder.size()) - 1);
  adapter.fps = info.fps;
  adapter.since_move = 5;
  window_began = Clock::now();
}

// The interpolator of the source pictures, made when the plan interpolates and the one kept
// is for another size or layout; a failure leaves the source pictures repeated.
void Pipeline::Run::start_interpolator() {
  interpolating = false;
  if (!info.interpolate) return;
  auto& kept = p.interpolator_;
  if (!kept || kept->width() != info.width || kept->height() != info.height ||
      kept->layout() != info.layout) {
    kept.reset();
    auto made = interpolate::Interpolator::make(info.width, info.height, info.layout);
    if (!made) {
      logf("service: frame interpolation did not start (" + made.error().text() +
           "); source frames repeat");
      return;
    }
    kept = std::move(*made);
  }
  kept->set_matrix(info.source_color.matrix);
  kept->reset_spent();
  kept->reset_cuts();
  interpolating = true;
  adapter.interpolated = true;
  adapter.between = !info.repeat_frames;
}

// The in-between picture for output time `t`: none on a source picture's own time or at the
// title's end; one the adapter stopped or the interpolator declined is a repeated picture.
std::shared_ptr<const Picture> Pipeline::Run::in_between(double t) {
  if (!interpolating || !next || !cur->picture || !next->picture) return nullptr;
  const auto at = between_position(cur->pts, next->pts, t, tol);
  if (!at || !(*at > 0 && *at < 1)) return nullptr;
  // In-betweens paused by the adapter: the source picture is repeated in its place.
  if (!adapter.between) {
    window_repeated += 1;
    total_repeated += 1;
    return nullptr;
  }
  auto made = p.interpolator_->between(cur->picture, next->picture, *at,
                                       interpolate::Times{cur->pts, next->pts});
  (made ? window_between : window_repeated) += 1;
  (made ? total_between : total_repeated) += 1;
  return made;
}

// Every output frame from the run's first to the title's end; false when the run ended early.
bool Pipeline::Run::encode_frames() {
  for (std::int64_t f = first; f < info.frames; ++f) {
    const double t = static_cast<double>(f) * info.fps_den / info.fps_num;
    if (!catch_up_source(t)) return false;
    if (f % gop == 0 && !begin_segment(f)) return false;
    if (!still_running()) return false;
    if (!send_frame(f, t)) return false;
    if (double window_ms = ms_since(window_began); window_ms >= p.options_.window.count()) {
      close_window(f, window_ms);
    }
  }
  return true;
}

// The source frame shown at output time `t`.
bool Pipeline::Run::catch_up_source(double t) {
  while (next && source_reached(next->pts, t, tol)) {
    cur = std::move(next);
    auto frame = source->read();
    if (!frame) {
      failed_inside(frame.error().text());
      return false;
    }
    next = std::move(*frame);
  }
  return true;
}

// A segment starts: measure the last one, wait until it is wanted, take the live rate.
bool Pipeline::Run::begin_segment(std::int64_t f) {
  int n = static_cast<int>(f / gop);
  if (segment_began) {
    production.push_back(std::max(ms_since(*segment_began) - segment_wait_ms, 0.0));
    if (production.size() > 12) production.pop_front();
  }
  std::unique_lock lock(p.mu_);
  if (production.size() >= 4) {
    double sum = std::accumulate(production.begin(), production.end(), 0.0);
    p.capacity_fps_ = static_cast<double>(gop) * production.size() * 1000 / std::max(sum, 1.0);
  }
  auto waited = Clock::now();
  while (p.current_locked(serial) && n > p.wanted_ + (p.live_kbps_ >= 1 ? 1 : p.options_.ahead)) {
    p.cv_.wait(lock);
  }
  segment_wait_ms = ms_since(waited);
  window_wait_ms += segment_wait_ms;
  int live = p.live_kbps_;
  if (live >= 1 && p.current_locked(serial)) p.made_kbps_[n] = live;
  lock.unlock();
  segment_began = Clock::now();
  segment_wait_ms = 0;
  if (live >= 1) {
    if (auto set = p.encoder_->set_rate(live, live * 115 / 100); !set) {
      failed_inside(set.error().text());
      return false;
    }
  }
  return true;
}

bool Pipeline::Run::still_running() {
  std::unique_lock lock(p.mu_);
  if (p.current_locked(serial)) return true;
  lock.unlock();
  p.abort_run();
  logf("service: run from segment " + std::to_string(start) + " ended after " +
       std::to_string(made) + " frames (restarted or stopped)");
  return false;
}

// Each run that asks for the filter starts it from nothing measured; one that cannot be made
// leaves the run without it.
void Pipeline::Run::start_blacks() {
  blacks = nullptr;
  auto off = [&](std::string why) {
    std::lock_guard lock(p.mu_);
    p.blacks_off_ = std::move(why);
  };
  off("");
  if (!key.blacks) {
    // The stage of an earlier stream goes, and with it the floor the status shows.
    p.blacks_.reset();
    std::lock_guard lock(p.mu_);
    p.black_floor_.reset();
    p.black_lift_ = 0;
    return;
  }
  if (!p.blacks_) {
    auto made = DeepenBlacks::make();
    if (!made) {
      logf("service: deepen blacks did not start (" + made.error().text() +
           "); the run goes on without it");
      // The status says so rather than claiming a filter that never runs.
      off(made.error().text());
      return;
    }
    p.blacks_ = std::move(*made);
  }
  p.blacks_->reset();
  blacks = p.blacks_.get();
  publish_blacks();
}

// What the status reads of the filter, copied: the filter itself is the pipeline thread's.
void Pipeline::Run::publish_blacks() {
  if (!p.blacks_) return;
  const double floor = p.blacks_->floor();
  const double lift = p.blacks_->lift();
  std::lock_guard lock(p.mu_);
  p.black_floor_ = floor;
  p.black_lift_ = lift;
}

// The picture chain of one output picture at time `t`, into `last_picture`: blacks deepened
// on the source picture, then the upscaler, then automatic HDR. The HDR stage's first half
// runs beside the upscaler on the source picture, or reads the upscaled picture when the
// stage works after the upscaler.
bool Pipeline::Run::finished(std::shared_ptr<const Picture> picture, double t) {
  if (blacks) {
    blacks->measure(*picture, t);
    auto deeper = blacks->apply(picture);
    if (!deeper) {
      failed_inside(deeper.error().text());
      return false;
    }
    picture = std::move(*deeper);
  }
  Agcm* hdr = info.hdr ? p.agcm_.get() : nullptr;
  const bool after = hdr && hdr->from_output();
  const std::string& method = adapter.ladder.empty()
                                  ? info.upscaler
                                  : adapter.ladder[static_cast<std::size_t>(adapter.rung)].shader;
  std::shared_ptr<const Picture> up = picture;
  if (p.scaler_ && p.scaler_method_ == method && p.scaler_->in_width() == picture->width &&
      p.scaler_->in_height() == picture->height) {
    auto began = Clock::now();
    auto out = hdr && !after ? p.scaler_->scale(*picture, [&] { return hdr->begin(*picture); })
                             : p.scaler_->scale(*picture);
    if (!out) {
      failed_inside(out.error().text());
      return false;
    }
    up = std::move(*out);
    window_up_ms += ms_since(began);
  } else if (picture->width != info.out_width || picture->height != info.out_height) {
    auto began = Clock::now();
    up = std::make_shared<const Picture>(scale_bicubic(*picture, info.out_width, info.out_height));
    window_up_ms += ms_since(began);
  }
  if (hdr) {
    auto began = Clock::now();
    auto lifted = hdr->apply(*up, after ? *up : *picture);
    if (!lifted) {
      failed_inside(lifted.error().text());
      return false;
    }
    up = std::move(*lifted);
    window_hdr_ms += ms_since(began);
    window_hdr_steps += 1;
  }
  last_picture = std::move(up);
  return true;
}

bool Pipeline::Run::send_frame(std::int64_t f, double t) {
  // The plain rung has no picture stages: a source picture is encoded as it came, and a
  // picture shown twice (output rate above the source's) is the same shared picture. With a
  // subtitle burnt in every source picture is its own.
  // An output time between two source pictures gets an in-between picture when it can.
  const std::shared_ptr<const Picture> between = in_between(t);
  if (between || !last_picture || last_time != cur->pts || info.burn) {
    if (!finished(between ? between : cur->picture, t)) return false;
    last_time = between ? -1 : cur->pts;
    window_processed += 1;
  }
  if (auto sent = p.encode(last_picture, f, static_cast<int>(gop), first, serial); !sent) {
    failed_inside(sent.error().text());
    return false;
  }
  if (made == 0) {
    logf("service: first frame of the run submitted (source " + fmt(3, cur->pts) + " s for " +
         fmt(3, t) + " s)");
  }
  made += 1;
  window_frames += 1;
  std::lock_guard lock(p.mu_);
  if (p.current_locked(serial)) p.next_frame_ = f + 1;
  // With the frame, so a status read after its segment sees what the filter measured for it.
  if (blacks) {
    p.black_floor_ = blacks->floor();
    p.black_lift_ = blacks->lift();
  }
  return true;
}

// Every two seconds: publish the rates and let the adapter move the rung.
void Pipeline::Run::close_window(std::int64_t f, double window_ms) {
  auto [bytes, pictures] = p.encoder_->stats();
  std::int64_t window_bytes = bytes - seen.first;
  std::int64_t window_pictures = pictures - seen.second;
  seen = {bytes, pictures};
  double seconds = window_ms / 1000;
  double fps_made = static_cast<double>(window_frames) / seconds;
  double rate = window_pictures > 0 ? (static_cast<double>(window_bytes) * 8 / 1000000) /
                                          (static_cast<double>(window_pictures) / info.fps)
                                    : 0;
  double up_ms = window_processed > 0 && !info.upscaler.empty()
                     ? window_up_ms / static_cast<double>(window_processed)
                     : 0;
  const bool hdr_stage = p.agcm_ && info.hdr;
  const double hdr_ms =
      hdr_stage && window_hdr_steps > 0 ? window_hdr_ms / static_cast<double>(window_hdr_steps) : 0;
  // The interpolator's mean cost, read and reset once a window of 2 s or more has passed; its
  // in-betweens at scene cuts count for the whole run.
  double between_ms = 0;
  if (p.interpolator_ && interpolating && seconds >= 2) {
    const auto calls = p.interpolator_->calls();
    between_ms = calls >= 1 ? p.interpolator_->spent_ms() / static_cast<double>(calls) : 0;
    total_cuts += p.interpolator_->cuts();
    p.interpolator_->reset_spent();
    p.interpolator_->reset_cuts();
  }
  {
    std::lock_guard lock(p.mu_);
    p.encoding_fps_ = fps_made;
    p.mbps_ = rate;
    p.up_ms_ = up_ms;
    p.hdr_ms_ = hdr_ms;
    p.frc_ms_ = between_ms;
    p.in_between_ = total_between;
    p.repeated_ = total_repeated;
  }
  logf("service: " + fmt(1, fps_made) + " frames/s (" + fmt(2, fps_made / info.fps) +
       "x real time) at segment " + std::to_string(f / gop) + "; " + fmt(1, rate) + " Mbit/s" +
       (info.upscaler.empty() ? "" : "; upscaler " + fmt(2, up_ms) + " ms a picture") +
       (hdr_stage ? "; Vorelan Auto HDR " + fmt(2, hdr_ms) + " ms a picture" : "") +
       (interpolating ? "; RIFE " + fmt(2, between_ms) + " ms an in-between frame, " +
                            std::to_string(total_between) + " made (" + std::to_string(total_cuts) +
                            " at scene cuts), " + std::to_string(total_repeated) + " repeated"
                      : ""));
  double share = window_frames > 0
                     ? static_cast<double>(window_processed) / static_cast<double>(window_frames)
                     : 1;
  double busy = seconds - window_wait_ms / 1000;
  const double between_per_frame =
      window_frames > 0
          ? between_ms * static_cast<double>(window_between) / static_cast<double>(window_frames)
          : 0;
  const double stages = between_per_frame + (up_ms + hdr_ms) * share;
  window_between = 0;
  window_repeated = 0;
  Move move = adapter.next(
      Window{busy, static_cast<int>(window_frames), up_ms * share, stages, between_ms});
  windows += 1;
  learn(busy, stages);
  if (move == Move::Down || move == Move::Up) strike_unavailable_rung(move);
  if (move != Move::None) {
    logf("service: " + adapter.why);
    std::lock_guard lock(p.mu_);
    if (p.current_locked(serial)) {
      p.info_.rung = adapter.rung;
      p.info_.upscaler = adapter.ladder[static_cast<std::size_t>(adapter.rung)].shader;
      p.info_.repeat_frames = interpolating && !adapter.between;
      p.info_.why += "; " + adapter.why;
    }
  }
  window_began = Clock::now();
  window_frames = 0;
  window_processed = 0;
  window_wait_ms = 0;
  window_up_ms = 0;
  window_hdr_ms = 0;
  window_hdr_steps = 0;
}

// Windows 4 to 6 measure this machine's costs once a run; what the stages do not explain is
// the rest of a frame, and the encoder's cost is the time it was busy, never the wall clock
// of a run that its reader or its player holds back.
void Pipeline::Run::learn(double busy, double stages) {
  // The encoder's busy time of this window (taken every window, so the next one starts afresh).
  const double encoder_busy_ms = p.take_encoder_busy_ms();
  if (learning_done || windows < 4 || windows > 6 || !p.options_.note_costs) return;
  const double min_busy = static_cast<double>(p.options_.window.count()) / 2000;
  if (window_frames >= 1 && !adapter.held_up && busy >= min_busy) {
    const double frames = static_cast<double>(window_frames);
    double frame_ms = busy * 1000 / frames;
    double encoder_ms = encoder_busy_ms / frames;
    if (0.8 * frame_ms <= stages) {
      double other = frame_ms - stages;
      if (other > 0) least_other = std::min(least_other, other);
    } else {
      double mp = static_cast<double>(info.out_width) * info.out_height / 1000000.0;
      if (mp > 0 && encoder_ms > 0) least_encoder = std::min(least_encoder, encoder_ms / mp);
    }
  }
  if (windows < 6) return;
  bool other_seen = std::isfinite(least_other);
  bool encoder_seen = std::isfinite(least_encoder);
  if (!other_seen && !encoder_seen) return;
  std::optional<double> other;
  if (other_seen) other = std::clamp(least_other / 8, 0.1, 10.0);
  std::optional<double> encoder;
  if (encoder_seen) encoder = least_encoder;
  auto [kept_other, kept_encoder] = p.options_.note_costs(other, encoder);
  auto either = [](std::optional<double> v) { return v ? fmt(2, *v) : std::string("-"); };
  logf("service: measured here: the rest of a frame " +
       either(other_seen ? std::optional<double>(least_other) : std::nullopt) + " ms (the plans' " +
       fmt(1, 8) + "), the encoder's frame " + either(encoder) +
       " ms an output megapixel; kept: x" + either(kept_other) + ", " + either(kept_encoder));
  learning_done = true;
}

// A rung whose upscaler cannot be made here is struck from the ladder.
void Pipeline::Run::strike_unavailable_rung(Move& move) {
  const Rung& rung = adapter.ladder[static_cast<std::size_t>(adapter.rung)];
  if (rung.shader.empty()) return;
  auto made = p.use_scaler(rung.shader, info);
  if (made) return;
  logf("service: " + rung.name() + " did not start (" + made.error().text() + ")");
  std::vector<Rung> ladder = adapter.ladder;
  ladder[static_cast<std::size_t>(adapter.rung)].ms = -1;
  // The rung of the upscaler still in use.
  int in_use = adapter.rung;
  for (std::size_t i = 0; p.scaler_ && i < ladder.size(); ++i) {
    if (!ladder[i].shader.empty() && ScaleMethod::parse(ladder[i].shader) == p.scaler_->method()) {
      in_use = static_cast<int>(i);
      break;
    }
  }
  Adapter fresh;
  fresh.interpolated = interpolating;
  fresh.between = interpolating && adapter.between;
  fresh.between_first = key.fi_first;
  fresh.ladder = std::move(ladder);
  fresh.costs = info.costs;
  fresh.hdr = info.hdr;
  fresh.rung = in_use;
  fresh.fps = info.fps;
  fresh.since_move = 5;
  adapter = std::move(fresh);
  move = Move::None;
}

// The title's end: the last pictures out of the encoder and the last segment written.
void Pipeline::Run::finish() {
  (void)p.encoder_->complete_frames();
  p.encoder_.reset();
  {
    std::lock_guard out(p.out_mu_);
    p.finish_segment_locked();
    if (p.out_sound_) p.out_sound_->stop();
    p.out_sound_.reset();
  }
  std::lock_guard lock(p.mu_);
  // A run shorter than a statistics window has published none of its counts yet.
  p.in_between_ = total_between;
  p.repeated_ = total_repeated;
  logf("service: run from segment " + std::to_string(start) + " reached the end of the title (" +
       std::to_string(made) + " frames, " + std::to_string(total_between) + " in-between, " +
       std::to_string(total_repeated) + " repeated)");
  if (serial == p.serial_) p.running_ = false;
  p.cv_.notify_all();
}

}  // namespace sheenvale
