#include "sheenvale/encoder/encoder.hpp"

#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

inline std::uint16_t to_code(std::uint16_t v) { return ten_bit_code(v); }

}  // namespace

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
  e->session_ = api->encoder_open(p);
  if (!e->session_) return tl::unexpected(EnhanceError(what + ": the encoder did not open"));
  e->input_ = api->picture_alloc();
  e->output_ = api->picture_alloc();
  if (!e->input_ || !e->output_) return tl::unexpected(EnhanceError(what + ": out of memory"));
  api->picture_init(p, e->input_);
  api->picture_init(p, e->output_);
  e->bitrate_ = c.bitrate;
  auto w = static_cast<std::size_t>(c.width);
  auto h = static_cast<std::size_t>(c.height);
  e->planes_[0].resize(w * h);
  e->planes_[1].resize((w / 2) * (h / 2));
  e->planes_[2].resize((w / 2) * (h / 2));
  return e;
}

tl::expected<StreamFormat, EnhanceError> Encoder::prime() {
  if (format_) return *format_;
  if (!session_) return tl::unexpected(EnhanceError("The encoder is closed."));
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
  if (picture.width != config_.width || picture.height != config_.height ||
      picture.luma.size() < planes_[0].size() || picture.chroma.size() < planes_[1].size() * 2) {
    return tl::unexpected(EnhanceError("The picture does not match the encoder's size."));
  }
  std::transform(picture.luma.begin(), picture.luma.begin() + planes_[0].size(), planes_[0].begin(),
                 to_code);
  for (std::size_t i = 0; i < planes_[1].size(); ++i) {
    planes_[1][i] = to_code(picture.chroma[2 * i]);
    planes_[2][i] = to_code(picture.chroma[2 * i + 1]);
  }
  int half = config_.width / 2;
  input_->bitDepth = 10;
  input_->colorSpace = X265_CSP_I420;
  for (int k = 0; k < 3; ++k) input_->planes[k] = planes_[k].data();
  input_->stride[0] = config_.width * 2;
  input_->stride[1] = input_->stride[2] = half * 2;
  input_->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
  input_->pts = ++tick_;

  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  waiting_.push_back(std::move(done));
  int got = api_->encoder_encode(session_, &nals, &count, input_, output_);
  if (got < 0) {
    waiting_.pop_back();
    --tick_;
    return tl::unexpected(EnhanceError("x265 encode: " + std::to_string(got)));
  }
  if (got > 0) deliver(nals, count, *output_);
  return {};
}

void Encoder::deliver(x265_nal* nals, std::uint32_t count, const x265_picture& out) {
  if (waiting_.empty()) return;
  Done done = std::move(waiting_.front());
  waiting_.pop_front();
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
    Done done = std::move(waiting_.front());
    waiting_.pop_front();
    logf("encoder: a picture failed (not returned by the encoder)");
    if (done) done(std::nullopt);
  }
}

tl::expected<void, EnhanceError> Encoder::complete_frames() {
  if (!session_) return {};
  while (!waiting_.empty()) {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    int got = api_->encoder_encode(session_, &nals, &count, nullptr, output_);
    if (got <= 0) break;
    deliver(nals, count, *output_);
  }
  fail_pending();
  api_->encoder_close(session_);
  session_ = nullptr;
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

}  // namespace sheenvale
