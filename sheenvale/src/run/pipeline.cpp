#include "sheenvale/run/pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sheenvale/base/log.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/decode/read_ahead.hpp"
#include "sheenvale/run/adapter.hpp"
#include "sheenvale/run/bicubic.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const char* network_description(const std::string& name) {
  return name == "salutu" ? "the spatial-aware tables + U-Net" : "the bank of tables";
}

SourceColor pq_colour() { return SourceColor{"ITU_R_2020", "SMPTE_ST_2084_PQ", "ITU_R_2020"}; }

// Segments kept on each side of the one players are at; older ones are made again on a seek.
constexpr int kKeepBehind = 4;
constexpr int kKeepAhead = 16;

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

void Pipeline::use(const RunKey& key, const StreamInfo& info) {
  std::lock_guard lock(mu_);
  if (have_key_ && key == key_) return;
  if (running_ || pending_) {
    serial_ += 1;
    pending_ = false;
    running_ = false;
  }
  if (have_key_) {
    logf("service: " + key.item + " fi=" + (key.fi ? "1" : "0") + " up=" + key.up + " replaces " +
         key_.item + " fi=" + (key_.fi ? "1" : "0") + " up=" + key_.up);
  }
  key_ = key;
  capacity_fps_ = 0;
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
  next_frame_ = 0;
  run_error_.clear();
  pending_ = true;
  running_ = true;
  cv_.notify_all();
}

void Pipeline::want(int segment) {
  std::lock_guard lock(mu_);
  wanted_ = std::max(wanted_, segment);
  last_asked_ = segment;
  cv_.notify_all();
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
  return RunStatus{running_,
                   preparing_,
                   next_frame_,
                   encoding_fps_,
                   mbps_,
                   capacity_fps_,
                   in_between_,
                   repeated_,
                   run_error_,
                   last_error_,
                   info_.why,
                   static_cast<int>(segments_.size()),
                   init_segment_.has_value(),
                   start_segment_};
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
    std::uint64_t serial = serial_;
    int start = start_segment_;
    StreamInfo info = info_;
    pending_ = false;
    lock.unlock();
    if (release_asked) encoder_.reset();
    if (to_prepare) info = prepare(std::move(info), key);
    if (pending) run(serial, start, key, std::move(info));
    lock.lock();
  }
}

StreamInfo Pipeline::prepare_hdr(StreamInfo info, const RunKey& key) {
  if (!info.hdr) return info;
  // No automatic HDR network is built into this worker yet: the stream stays SDR and says so.
  std::string error = "no shaders folder";
  logf(std::string("service: Vorelan Auto HDR's ") + network_description(info.hdr_network) +
       " did not load (" + error + "); no HDR, the stream stays SDR");
  info.hdr = false;
  info.hdr_network.clear();
  std::lock_guard lock(mu_);
  if (have_key_ && key_ == key) {
    info_.hdr = false;
    info_.hdr_network.clear();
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

StreamInfo Pipeline::prepare(StreamInfo info, const RunKey& key) {
  auto began = Clock::now();
  info = prepare_hdr(std::move(info), key);
  auto failed = [&](const std::string& error) {
    std::lock_guard lock(mu_);
    preparing_ = false;
    last_error_ = error;
    logf("service: preparing " + key.item + " failed: " + error);
    cv_.notify_all();
    return info;
  };
  SourceColor color;
  {
    auto source = open_pictures(info);
    if (source) color = source->source_color();
  }
  EncoderConfig cfg = encoder_config(info, color, key.peak, options_);
  if (!encoder_ || !(encoder_->config() == cfg)) {
    encoder_.reset();
    auto made = Encoder::make(cfg);
    if (!made) return failed(made.error().text());
    encoder_ = std::move(*made);
  }
  if (!info.upscaler.empty() && info.upscaler != kBicubic) {
    // Only the plain and the bicubic rungs exist in this worker.
    return failed("The upscaler " + info.upscaler + " is not available in this enhancer.");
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
  if (sources_.sound_entry) {
    std::string entry_key = key.item + "/0";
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
    if (n + 1 < out_segments_) to = (n + 1) * spf;
    sound = out_sound_->take(n * spf, to, 3000);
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
  for (auto it = segments_.begin(); it != segments_.end();) {
    if (it->first < around - kKeepBehind || it->first > around + options_.ahead + kKeepAhead) {
      it = segments_.erase(it);
    } else {
      ++it;
    }
  }
}

void Pipeline::run(std::uint64_t serial, int start, const RunKey& key, StreamInfo info) {
  {
    std::unique_lock lock(mu_);
    bool prepared = init_segment_ && have_key_ && key_ == key;
    if (prepared) {
      info = info_;
    } else {
      lock.unlock();
      info = prepare(std::move(info), key);
      lock.lock();
    }
    if (!current_locked(serial)) return;
  }
  VideoTrack track;
  {
    std::lock_guard lock(mu_);
    track = track_;
  }
  if (!encoder_ && !track.hvcc.empty()) {
    // The last run closed the encoder when it completed its frames: the same settings make
    // the same parameter sets, so the stored initialisation segment stays valid.
    EncoderConfig cfg = encoder_config(info, track.color, key.peak, options_);
    auto made = Encoder::make(cfg);
    if (made) {
      auto format = (*made)->prime();
      auto record = format ? hvcc(*format) : std::nullopt;
      if (record && *record == track.hvcc) encoder_ = std::move(*made);
    }
  }
  if (!encoder_ || track.hvcc.empty()) {
    std::string error;
    {
      std::lock_guard lock(mu_);
      error = last_error_;
    }
    fail(start, serial, error.empty() ? "The encoder did not open." : error);
    return;
  }

  const std::int64_t gop = std::max(info.gop, 1);
  const std::int64_t first = static_cast<std::int64_t>(start) * gop;
  const double t0 = static_cast<double>(first) * info.fps_den / info.fps_num;
  {
    std::lock_guard out(out_mu_);
    pictures_.clear();
    out_track_ = track;
    out_gop_ = static_cast<int>(gop);
    out_serial_ = static_cast<std::int64_t>(serial);
    out_segments_ = info.segments;
    if (out_sound_) out_sound_->stop();
    out_sound_.reset();
    if (sources_.sound && track.sound_entry) out_sound_ = sources_.sound(info, t0);
  }

  auto source = open_pictures(info);
  if (!source) {
    fail(start, serial, "The title's pictures cannot be read.");
    return;
  }
  if (auto sought = source->seek(t0); !sought) {
    fail(start, serial, sought.error().text());
    return;
  }
  const double half = 0.5 / info.fps;
  const double tol = 0.5 / info.fps;
  auto still_current = [&] {
    std::lock_guard lock(mu_);
    return current_locked(serial);
  };
  std::optional<DecodedFrame> cur;
  while (true) {
    if (!still_current()) return;
    auto frame = source->read();
    if (!frame) {
      fail(start, serial, frame.error().text());
      return;
    }
    if (!*frame) break;
    if ((*frame)->pts >= t0 - half) {
      cur = std::move(*frame);
      break;
    }
  }
  if (!cur) {
    fail(start, serial, "The title ended before this segment.");
    return;
  }
  std::optional<DecodedFrame> next;
  if (cur) {
    auto frame = source->read();
    if (!frame) {
      fail(start, serial, frame.error().text());
      return;
    }
    next = std::move(*frame);
  }

  Adapter adapter;
  adapter.between_first = key.fi_first;
  adapter.ladder = info.ladder.empty() ? std::vector<Rung>{Rung{}} : info.ladder;
  adapter.costs = info.costs;
  adapter.hdr = info.hdr;
  adapter.rung = std::clamp(info.rung, 0, static_cast<int>(adapter.ladder.size()) - 1);
  adapter.fps = info.fps;
  adapter.since_move = 5;

  std::int64_t made = 0;
  std::int64_t window_frames = 0;
  std::int64_t window_processed = 0;
  double window_wait_ms = 0;
  auto window_began = Clock::now();
  std::deque<double> production;
  std::optional<Clock::time_point> segment_began;
  double segment_wait_ms = 0;
  std::shared_ptr<const Picture> last_picture;
  double last_time = -1;
  std::pair<std::int64_t, std::int64_t> seen{0, 0};

  auto failed_inside = [&](const std::string& message) {
    abort_run();
    fail(start, serial, message);
  };

  for (std::int64_t f = first; f < info.frames; ++f) {
    const double t = static_cast<double>(f) * info.fps_den / info.fps_num;
    while (next && next->pts <= t + tol) {
      cur = std::move(next);
      auto frame = source->read();
      if (!frame) {
        failed_inside(frame.error().text());
        return;
      }
      next = std::move(*frame);
    }
    if (f % gop == 0) {
      int n = static_cast<int>(f / gop);
      if (segment_began) {
        production.push_back(std::max(ms_since(*segment_began) - segment_wait_ms, 0.0));
        if (production.size() > 12) production.pop_front();
      }
      std::unique_lock lock(mu_);
      if (production.size() >= 4) {
        double sum = std::accumulate(production.begin(), production.end(), 0.0);
        capacity_fps_ = static_cast<double>(gop) * production.size() * 1000 / std::max(sum, 1.0);
      }
      auto waited = Clock::now();
      while (current_locked(serial) && n > wanted_ + (live_kbps_ >= 1 ? 1 : options_.ahead)) {
        cv_.wait(lock);
      }
      segment_wait_ms = ms_since(waited);
      window_wait_ms += segment_wait_ms;
      int live = live_kbps_;
      if (live >= 1 && current_locked(serial)) made_kbps_[n] = live;
      lock.unlock();
      segment_began = Clock::now();
      segment_wait_ms = 0;
      if (live >= 1) {
        if (auto set = encoder_->set_rate(live, live * 115 / 100); !set) {
          failed_inside(set.error().text());
          return;
        }
      }
    }
    {
      std::unique_lock lock(mu_);
      if (!current_locked(serial)) {
        lock.unlock();
        abort_run();
        logf("service: run from segment " + std::to_string(start) + " ended after " +
             std::to_string(made) + " frames (restarted or stopped)");
        return;
      }
    }
    // The plain rung has no picture stages: a source picture is encoded as it came, and a
    // picture shown twice (output rate above the source's) is the same shared picture.
    if (!last_picture || last_time != cur->pts) {
      if (cur->picture->width != info.out_width || cur->picture->height != info.out_height) {
        last_picture = std::make_shared<const Picture>(
            scale_bicubic(*cur->picture, info.out_width, info.out_height));
      } else {
        last_picture = cur->picture;
      }
      last_time = cur->pts;
      window_processed += 1;
    }
    if (auto sent = encode(last_picture, f, static_cast<int>(gop), first, serial); !sent) {
      failed_inside(sent.error().text());
      return;
    }
    if (made == 0) {
      logf("service: first frame of the run submitted (source " + fmt(3, cur->pts) + " s for " +
           fmt(3, t) + " s)");
    }
    made += 1;
    window_frames += 1;
    {
      std::lock_guard lock(mu_);
      if (current_locked(serial)) next_frame_ = f + 1;
    }
    double window_ms = ms_since(window_began);
    if (window_ms >= 2000) {
      auto [bytes, pictures] = encoder_->stats();
      std::int64_t window_bytes = bytes - seen.first;
      std::int64_t window_pictures = pictures - seen.second;
      seen = {bytes, pictures};
      double seconds = window_ms / 1000;
      double fps_made = static_cast<double>(window_frames) / seconds;
      double rate = window_pictures > 0 ? (static_cast<double>(window_bytes) * 8 / 1000000) /
                                              (static_cast<double>(window_pictures) / info.fps)
                                        : 0;
      {
        std::lock_guard lock(mu_);
        encoding_fps_ = fps_made;
        mbps_ = rate;
        in_between_ = 0;
        repeated_ = 0;
      }
      logf("service: " + fmt(1, fps_made) + " frames/s (" + fmt(2, fps_made / info.fps) +
           "x real time) at segment " + std::to_string(f / gop) + "; " + fmt(1, rate) + " Mbit/s");
      double busy = seconds - window_wait_ms / 1000;
      double share = window_frames > 0 ? static_cast<double>(window_processed) /
                                             static_cast<double>(window_frames)
                                       : 1;
      (void)share;
      Move move = adapter.next(Window{busy, static_cast<int>(window_frames), 0,
                                      busy * 1000 / std::max<double>(window_frames, 1), 0});
      if (move == Move::Down || move == Move::Up) {
        // Only the plain rung can start here; any other rung is struck from the ladder.
        const Rung& rung = adapter.ladder[static_cast<std::size_t>(adapter.rung)];
        if (!rung.shader.empty() && rung.shader != kBicubic) {
          logf("service: " + rung.name() + " did not start (The upscaler " + rung.shader +
               " is not available in this enhancer.)");
          std::vector<Rung> ladder = adapter.ladder;
          ladder[static_cast<std::size_t>(adapter.rung)].ms = -1;
          int in_use = 0;
          for (std::size_t i = 0; i < ladder.size(); ++i) {
            if (ladder[i].shader.empty()) {
              in_use = static_cast<int>(i);
              break;
            }
          }
          Adapter fresh;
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
      }
      if (move != Move::None) {
        logf("service: " + adapter.why);
        std::lock_guard lock(mu_);
        if (current_locked(serial)) {
          info_.rung = adapter.rung;
          info_.upscaler = adapter.ladder[static_cast<std::size_t>(adapter.rung)].shader;
          info_.why += "; " + adapter.why;
        }
      }
      window_began = Clock::now();
      window_frames = 0;
      window_processed = 0;
      window_wait_ms = 0;
    }
  }

  (void)encoder_->complete_frames();
  encoder_.reset();
  {
    std::lock_guard out(out_mu_);
    finish_segment_locked();
    if (out_sound_) out_sound_->stop();
    out_sound_.reset();
  }
  std::lock_guard lock(mu_);
  logf("service: run from segment " + std::to_string(start) + " reached the end of the title (" +
       std::to_string(made) + " frames, 0 in-between, 0 repeated)");
  if (serial == serial_) running_ = false;
  cv_.notify_all();
}

}  // namespace sheenvale
