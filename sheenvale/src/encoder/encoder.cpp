#include "sheenvale/encoder/encoder.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "keel/core/num.hpp"
#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

std::string kbps_text(std::int64_t bps) {
  return std::to_string(std::max<std::int64_t>(1, bps / 1000));
}

EnhanceError param_error(std::string_view name, std::string_view value, int status) {
  return EnhanceError("x265 parameter " + std::string(name) + "=" + std::string(value) + ": " +
                      std::to_string(status));
}

// Pictures being converted, waiting and inside x265: enough for the caller to stay a picture
// ahead of the encoder.
constexpr std::size_t kBuffers = 3;
// Pictures x265 needs before it has made all the frames it keeps (the picture being encoded,
// its reference and the ones waiting to be recycled).
constexpr int kWarmingPictures = 4;

// ten_bit_code of n samples. Every sample of every picture passes here, so the x86-64 baseline
// (SSE2) does 8 at a time: a saturating add of half a code, then the shift, is the same
// rounding and clamping.
void codes(const std::uint16_t* in, std::uint16_t* out, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i half = _mm_set1_epi16(32);
  for (; x + 8 <= n; x += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_srli_epi16(_mm_adds_epu16(v, half), 6));
  }
#endif
  for (; x < n; ++x) out[x] = ten_bit_code(in[x]);
}

// The same for n interleaved (Cb, Cr) pairs, split into two planes.
void split_codes(const std::uint16_t* in, std::uint16_t* cb, std::uint16_t* cr, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i half = _mm_set1_epi16(32);
  auto low = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
  for (; x + 8 <= n; x += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 8));
    a = _mm_srli_epi16(_mm_adds_epu16(a, half), 6);
    b = _mm_srli_epi16(_mm_adds_epu16(b, half), 6);
    // Codes fit 10 bits, so the signed packs never saturate.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x), _mm_packs_epi32(low(a), low(b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x),
                     _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
  }
#endif
  for (; x < n; ++x) {
    cb[x] = ten_bit_code(in[2 * x]);
    cr[x] = ten_bit_code(in[2 * x + 1]);
  }
}

// The name x265's threads inherit from the thread that opens it.
constexpr const char* kX265ThreadName = "x265";

std::vector<int> task_ids() {
  std::vector<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string task_file(int tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processor time of one of this process's threads, ns: the scheduler's exact count, else
// the clock ticks of user and system time.
std::optional<std::int64_t> thread_ns(int tid) {
  if (std::string line = task_file(tid, "schedstat"); !line.empty()) {
    if (auto ns = keel::core::num::parse_i64(line.substr(0, line.find(' ')))) return *ns;
  }
  std::string stat = task_file(tid, "stat");
  // The name in parentheses may hold spaces; utime and stime are the 12th and 13th fields
  // after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::int64_t ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += keel::core::num::parse_i64(field).value_or(0);
  }
  if (!fields) return std::nullopt;
  static const long per_second = sysconf(_SC_CLK_TCK);
  return per_second > 0 ? ticks * (1000000000 / per_second) : 0;
}

int allowed_cores(int tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace

void to_planar_ten_bit(const Picture& picture, std::uint16_t* y, std::uint16_t* cb,
                       std::uint16_t* cr) {
  auto w = static_cast<std::size_t>(picture.width);
  auto h = static_cast<std::size_t>(picture.height);
  codes(picture.luma.data(), y, w * h);
  split_codes(picture.chroma.data(), cb, cr, (w / 2) * (h / 2));
}

std::string HDR10Metadata::mastering_display() const {
  std::string out;
  for (std::uint32_t v : {13250u, 34500u, 7500u, 3000u, 34000u, 16000u, 15635u, 16450u}) {
    put16(out, v);
  }
  // Out-of-range levels are clamped to what the fields can hold rather than wrapped.
  auto peak = std::clamp<std::int64_t>(peak_nits, 0, 429496);
  put32(out, static_cast<std::uint32_t>(peak * 10000));
  put32(out, 50);
  return out;
}

std::string HDR10Metadata::content_light_level() const {
  std::string out;
  put16(out, static_cast<std::uint32_t>(std::clamp(peak_nits, 0, 65535)));
  put16(out, static_cast<std::uint32_t>(std::clamp(max_fall_nits, 0, 65535)));
  return out;
}

double quality_from_text(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0.75;
  auto v = keel::core::num::parse_f64(*text);
  if (!v || std::isnan(*v)) return 0.75;
  return std::clamp(*v, 0.0, 1.0);
}

double EncoderConfig::default_quality() {
  static const double value = [] {
    const char* v = std::getenv("VORELAN_ENHANCE_QUALITY");
    return quality_from_text(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return value;
}

double crf_for_quality(double quality) { return 16.0 + (1.0 - quality) * 28.0; }

std::vector<std::pair<std::string, std::string>> x265_params(const EncoderConfig& c) {
  std::vector<std::pair<std::string, std::string>> p{
      {"bframes", "0"}, {"b-adapt", "0"},  {"rc-lookahead", "0"},   {"scenecut", "0"},
      {"keyint", "-1"}, {"open-gop", "0"}, {"repeat-headers", "0"}, {"annexb", "1"},
      {"info", "0"},    {"aud", "0"},
  };
  // After the zero-latency tuning, which would encode one frame at a time.
  p.emplace_back("frame-threads", std::to_string(std::max(c.frame_threads, 0)));
  if (c.quality > 0) {
    p.emplace_back("crf", fmt(2, crf_for_quality(c.quality)));
  } else {
    p.emplace_back("bitrate", kbps_text(c.bitrate));
    if (c.peak_bitrate >= 1) {
      p.emplace_back("vbv-maxrate", kbps_text(c.peak_bitrate));
      p.emplace_back("vbv-bufsize", kbps_text(c.peak_bitrate));
    }
  }
  if (c.hdr10) {
    p.emplace_back("hdr10", "1");
    p.emplace_back(
        "master-display",
        "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(" +
            std::to_string(std::clamp<std::int64_t>(c.hdr10->peak_nits, 0, 429496) * 10000) +
            ",50)");
    p.emplace_back("max-cll", std::to_string(c.hdr10->peak_nits) + "," +
                                  std::to_string(c.hdr10->max_fall_nits));
  }
  return p;
}

Encoder::Encoder(EncoderConfig config) : config_(std::move(config)) {}

Encoder::~Encoder() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (session_) api_->encoder_close(session_);
  if (input_) api_->picture_free(input_);
  if (output_) api_->picture_free(output_);
  if (param_) api_->param_free(param_);
}

tl::expected<std::unique_ptr<Encoder>, EnhanceError> Encoder::make(EncoderConfig config) {
  std::unique_ptr<Encoder> e(new Encoder(std::move(config)));
  const EncoderConfig& c = e->config_;
  std::string what =
      "x265 HEVC encoder " + std::to_string(c.width) + "x" + std::to_string(c.height);
  if (c.width <= 0 || c.height <= 0 || c.width % 2 || c.height % 2 || c.fps_num == 0 ||
      c.fps_den == 0) {
    return tl::unexpected(EnhanceError(what + ": unsupported size or frame rate"));
  }
  e->api_ = x265_api_get(10);
  if (!e->api_ || e->api_->bit_depth != 10) {
    return tl::unexpected(EnhanceError(what + ": this x265 has no 10-bit encoder"));
  }
  const x265_api* api = e->api_;
  e->param_ = api->param_alloc();
  if (!e->param_) return tl::unexpected(EnhanceError(what + ": out of memory"));
  if (int s = api->param_default_preset(e->param_, c.preset.c_str(), "zerolatency"); s < 0) {
    return tl::unexpected(EnhanceError(what + ": unknown preset " + c.preset));
  }
  x265_param* p = e->param_;
  p->logLevel = X265_LOG_ERROR;
  p->sourceWidth = c.width;
  p->sourceHeight = c.height;
  p->fpsNum = c.fps_num;
  p->fpsDenom = c.fps_den;
  p->internalCsp = X265_CSP_I420;
  p->internalBitDepth = 10;
  for (const auto& [name, value] : x265_params(c)) {
    if (int s = api->param_parse(p, name.c_str(), value.c_str()); s != 0) {
      return tl::unexpected(param_error(name, value, s));
    }
  }
  if (c.color.primaries || c.color.transfer || c.color.matrix) {
    NclxCodes codes = nclx_codes(c.color);
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = c.color.primaries ? codes.primaries : 2;
    p->vui.transferCharacteristics = c.color.transfer ? codes.transfer : 2;
    p->vui.matrixCoeffs = c.color.matrix ? codes.matrix : 2;
  }
  if (int s = api->param_apply_profile(p, "main10"); s != 0) {
    return tl::unexpected(param_error("profile", "main10", s));
  }
  {
    // x265 starts its threads while it opens. Opened on a thread of their name and one encoder
    // at a time, the threads of that name that were not there before are this encoder's.
    static std::mutex opening;
    std::lock_guard lock(opening);
    const std::vector<int> before = task_ids();
    int opener_id = 0;
    std::thread opener([&] {
      pthread_setname_np(pthread_self(), kX265ThreadName);
      opener_id = static_cast<int>(gettid());
      e->session_ = api->encoder_open(p);
    });
    opener.join();
    for (int tid : task_ids()) {
      if (tid == opener_id || std::binary_search(before.begin(), before.end(), tid)) continue;
      if (task_file(tid, "comm") != kX265ThreadName) continue;
      e->threads_.emplace_back(tid, thread_ns(tid).value_or(0));
      e->cores_ = std::max(e->cores_, allowed_cores(tid));
    }
  }
  {
    // A frame's wavefront runs each row of blocks two blocks behind the row above, so no more
    // rows than that are encoded at once. (x265's own per-picture count of it costs a pass
    // over every picture and a tenth of the encoding rate.)
    const int block = std::max(static_cast<int>(p->maxCUSize), 8);
    const int rows = (c.height + block - 1) / block;
    const int columns = (c.width + block - 1) / block;
    e->rows_at_once_ = p->bEnableWavefront ? std::max(std::min(rows, (columns + 1) / 2), 1) : 1;
  }
  if (!e->session_) return tl::unexpected(EnhanceError(what + ": the encoder did not open"));
  e->input_ = api->picture_alloc();
  e->output_ = api->picture_alloc();
  if (!e->input_ || !e->output_) return tl::unexpected(EnhanceError(what + ": out of memory"));
  api->picture_init(p, e->input_);
  api->picture_init(p, e->output_);
  e->bitrate_ = c.bitrate;
  auto w = static_cast<std::size_t>(c.width);
  auto h = static_cast<std::size_t>(c.height);
  for (std::size_t i = 0; i < kBuffers; ++i) {
    e->buffers_.emplace_back(w * h + 2 * ((w / 2) * (h / 2)));
    if (i > 0) e->free_.push_back(i);
  }
  (void)e->read_headers();
  // The warming pictures share buffer 0 (all zero), which is free again after the last.
  for (int i = 0; i < kWarmingPictures; ++i) {
    Job warm;
    warm.buffer = 0;
    warm.pts = i - kWarmingPictures;
    warm.warm = true;
    warm.release = i + 1 == kWarmingPictures;
    e->queue_.push_back(std::move(warm));
  }
  Encoder* self = e.get();
  e->thread_ = std::thread([self] { self->loop(); });
  pthread_setname_np(e->thread_.native_handle(), "encoder");
  return e;
}

tl::expected<StreamFormat, EnhanceError> Encoder::prime() {
  if (format_) return *format_;
  if (!session_) return tl::unexpected(EnhanceError("The encoder is closed."));
  {
    std::unique_lock lock(mu_);
    wait_idle(lock);
  }
  return read_headers();
}

tl::expected<StreamFormat, EnhanceError> Encoder::read_headers() {
  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  if (api_->encoder_headers(session_, &nals, &count) < 0) {
    return tl::unexpected(EnhanceError("The encoder gave no format description."));
  }
  StreamFormat f;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string unit = hevc::annexb_to_length_prefixed(
        std::string_view(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes));
    if (unit.size() <= 4) continue;
    std::string body = unit.substr(4);
    switch (nals[i].type) {
      case 32:
        f.vps = body;
        break;
      case 33:
        f.sps = body;
        break;
      case 34:
        f.pps = body;
        break;
      default:
        break;
    }
  }
  auto hvcc = hevc::decoder_configuration(f.vps, f.sps, f.pps);
  if (f.vps.empty() || f.pps.empty() || !hvcc) {
    return tl::unexpected(EnhanceError("The encoder gave no format description."));
  }
  f.hvcc = std::move(*hvcc);
  if (config_.hdr10) {
    f.mastering_display = config_.hdr10->mastering_display();
    f.content_light_level = config_.hdr10->content_light_level();
  }
  format_ = f;
  return f;
}

tl::expected<void, EnhanceError> Encoder::encode(const Picture& picture, bool key, Done done) {
  if (!session_) return tl::unexpected(EnhanceError("The encoder is closed."));
  auto w = static_cast<std::size_t>(config_.width);
  auto h = static_cast<std::size_t>(config_.height);
  std::size_t quarter = (w / 2) * (h / 2);
  if (picture.width != config_.width || picture.height != config_.height ||
      picture.luma.size() < w * h || picture.chroma.size() < quarter * 2) {
    return tl::unexpected(EnhanceError("The picture does not match the encoder's size."));
  }
  std::unique_lock lock(mu_);
  if (failure_) return tl::unexpected(*take_failure());
  cv_.wait(lock, [&] { return !free_.empty(); });
  std::size_t buffer = free_.back();
  free_.pop_back();
  lock.unlock();
  // The conversion is the one copy of the picture, made here while x265 encodes the last one.
  // Samples read as 8 bits are copied as they are: x265's widening gives the same codes.
  const auto converting = std::chrono::steady_clock::now();
  std::uint16_t* y = buffers_[buffer].data();
  const std::uint8_t* eight_bit = picture.eight_bit_planes();
  if (eight_bit) {
    std::memcpy(y, eight_bit, w * h + 2 * quarter);
  } else {
    to_planar_ten_bit(picture, y, y + w * h, y + w * h + quarter);
  }
  {
    std::lock_guard stats(stats_lock_);
    busy_time_ += std::chrono::steady_clock::now() - converting;
  }
  // The first picture never refers back to the warming ones nobody saw.
  bool sync = key || tick_ == 0;
  lock.lock();
  Job job{buffer, sync, ++tick_, std::move(done)};
  job.eight_bit = eight_bit != nullptr;
  queue_.push_back(std::move(job));
  lock.unlock();
  cv_.notify_all();
  return {};
}

void Encoder::loop() {
  if (!threads_.empty()) {
    std::lock_guard stats(stats_lock_);
    const int self = static_cast<int>(gettid());
    threads_.insert(threads_.begin(), {self, thread_ns(self).value_or(0)});
  }
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Pictures submitted before the stop are still encoded: each `done` runs once.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (!(stopping_ && job.warm)) {
      busy_ = true;
      lock.unlock();
      const auto began = std::chrono::steady_clock::now();
      encode_job(job);
      {
        std::lock_guard stats(stats_lock_);
        if (!job.warm) call_time_ += std::chrono::steady_clock::now() - began;
        // Counting starts once the warming pictures are encoded.
        if (job.warm && job.release) counted_ns_ = threads_ns_locked();
      }
      lock.lock();
      busy_ = false;
    }
    if (job.release) free_.push_back(job.buffer);
    cv_.notify_all();
  }
}

void Encoder::encode_job(Job& job) {
  auto w = static_cast<std::size_t>(config_.width);
  auto h = static_cast<std::size_t>(config_.height);
  auto* y = reinterpret_cast<std::uint8_t*>(buffers_[job.buffer].data());
  const std::size_t sample = job.eight_bit ? 1 : 2;
  input_->bitDepth = job.eight_bit ? 8 : 10;
  input_->colorSpace = X265_CSP_I420;
  input_->planes[0] = y;
  input_->planes[1] = y + w * h * sample;
  input_->planes[2] = y + (w * h + (w / 2) * (h / 2)) * sample;
  input_->stride[0] = config_.width * static_cast<int>(sample);
  input_->stride[1] = input_->stride[2] = (config_.width / 2) * static_cast<int>(sample);
  input_->sliceType = job.key ? X265_TYPE_IDR : X265_TYPE_AUTO;
  input_->pts = job.pts;

  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  waiting_.push_back(Waiting{std::move(job.done), job.warm});
  int got = api_->encoder_encode(session_, &nals, &count, input_, output_);
  if (got < 0) {
    Done done = std::move(waiting_.back().done);
    waiting_.pop_back();
    logf("encoder: a picture failed (" + std::to_string(got) + ")");
    if (job.warm) return;
    {
      std::lock_guard lock(mu_);
      failure_ = EnhanceError("x265 encode: " + std::to_string(got));
    }
    if (done) done(std::nullopt);
    return;
  }
  if (got == 0) held_ = true;
  if (got > 0) deliver(nals, count, *output_);
}

void Encoder::wait_idle(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::optional<EnhanceError> Encoder::take_failure() {
  std::optional<EnhanceError> out;
  std::swap(out, failure_);
  return out;
}

void Encoder::deliver(x265_nal* nals, std::uint32_t count, const x265_picture& out) {
  if (waiting_.empty()) return;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  if (next.warm) return;
  Done& done = next.done;
  std::string annexb;
  for (std::uint32_t i = 0; i < count; ++i) {
    annexb.append(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes);
  }
  EncodedPicture picture;
  picture.data = hevc::annexb_to_length_prefixed(annexb);
  picture.key = out.sliceType == X265_TYPE_IDR || out.sliceType == X265_TYPE_I;
  if (picture.data.empty()) {
    logf("encoder: a picture failed (empty output)");
    if (done) done(std::nullopt);
    return;
  }
  {
    std::lock_guard lock(stats_lock_);
    bytes_ += static_cast<std::int64_t>(picture.data.size());
    pictures_ += 1;
  }
  if (done) done(std::move(picture));
}

void Encoder::fail_pending() {
  while (!waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.warm) continue;
    logf("encoder: a picture failed (not returned by the encoder)");
    if (next.done) next.done(std::nullopt);
  }
}

tl::expected<void, EnhanceError> Encoder::complete_frames() {
  if (!session_) return {};
  std::unique_lock lock(mu_);
  wait_idle(lock);
  if (held_) {
    // x265 only gives back what it held once flushed, and takes no picture after that.
    lock.unlock();
    while (!waiting_.empty()) {
      x265_nal* nals = nullptr;
      std::uint32_t count = 0;
      int got = api_->encoder_encode(session_, &nals, &count, nullptr, output_);
      if (got <= 0) break;
      deliver(nals, count, *output_);
    }
    fail_pending();
    {
      // The last of its threads' time, before their ids go.
      std::lock_guard stats(stats_lock_);
      (void)threads_ns_locked();
      threads_live_ = false;
    }
    api_->encoder_close(session_);
    session_ = nullptr;
    lock.lock();
  }
  if (failure_) return tl::unexpected(*take_failure());
  return {};
}

tl::expected<void, EnhanceError> Encoder::set_rate(std::int64_t kbps, std::int64_t peak_kbps) {
  if (!session_) return {};
  std::int64_t average = kbps * 1000;
  if (average == bitrate_) return {};
  if (config_.quality > 0) {
    // Constant quality does not use the bit rates.
    bitrate_ = average;
    return {};
  }
  // x265 takes new parameters between pictures, not while one is being encoded.
  std::unique_lock lock(mu_);
  wait_idle(lock);
  // The encoder copies what may change from the parameters it was opened with.
  x265_param* changed = param_;
  int old_rate = changed->rc.bitrate, old_max = changed->rc.vbvMaxBitrate,
      old_buffer = changed->rc.vbvBufferSize;
  changed->rc.bitrate = static_cast<int>(std::clamp<std::int64_t>(kbps, 1, 1 << 30));
  if (peak_kbps >= 1) {
    changed->rc.vbvMaxBitrate = static_cast<int>(std::clamp<std::int64_t>(peak_kbps, 1, 1 << 30));
    changed->rc.vbvBufferSize = changed->rc.vbvMaxBitrate;
  }
  int status = api_->encoder_reconfig(session_, changed);
  if (status != 0) {
    changed->rc.bitrate = old_rate;
    changed->rc.vbvMaxBitrate = old_max;
    changed->rc.vbvBufferSize = old_buffer;
    return tl::unexpected(
        EnhanceError("x265 could not change the bit rate: " + std::to_string(status)));
  }
  bitrate_ = average;
  return {};
}

std::pair<std::int64_t, std::int64_t> Encoder::stats() const {
  std::lock_guard lock(stats_lock_);
  return {bytes_, pictures_};
}

std::int64_t Encoder::threads_ns_locked() {
  std::int64_t sum = 0;
  for (auto& [tid, ns] : threads_) {
    if (threads_live_) {
      if (auto now = thread_ns(tid)) ns = std::max(ns, *now);
    }
    sum += ns;
  }
  return sum;
}

std::chrono::steady_clock::duration Encoder::take_busy() {
  std::lock_guard lock(stats_lock_);
  const auto converting = std::exchange(busy_time_, {});
  const auto calls = std::exchange(call_time_, {});
  // Without x265's threads only the time inside its calls is known.
  if (threads_.size() < 2) return converting + calls;
  const std::int64_t now = threads_ns_locked();
  const std::int64_t spent = std::max<std::int64_t>(now - std::exchange(counted_ns_, now), 0);
  // x265's work spread over the cores a frame's rows can keep busy: where the cost decides a
  // plan (large pictures, every core busy) that is the cores, and only small pictures, far
  // faster than any frame rate, come out cheaper than they are. Its calls block while every
  // frame thread is busy, so a stream that keeps the encoder busy is measured by them.
  const int spread = std::clamp(rows_at_once_, 1, cores_);
  const auto working = std::chrono::nanoseconds(spent / spread);
  return converting + std::max<std::chrono::steady_clock::duration>(calls, working);
}

}  // namespace sheenvale
