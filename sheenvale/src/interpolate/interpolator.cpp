/*
 * Makes the frame between two pictures on the GPU: they are packed to a small work size, a network
 * gives flow and a blend weight for each eye, and the full-size luma and chroma planes are warped
 * along that flow. make() settles the eyes, work size, network and buffers once; between() then
 * runs pack, head, network and planes in that order. The second picture's slot is remembered, so a
 * next call that starts from that picture need not pack it again. Networks are shared across the
 * process by work size, while buffers and the recorder belong to one interpolator.
 */
#include "sheenvale/interpolate/interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "nets/kernel_source.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale::interpolate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The picture kernels: packing an eye into the network's frame slot, and warping the full-size
// planes along the flow. Samples are 16-bit (the 10-bit code in the top bits), two a word.
constexpr const char* kPictureSource = R"(
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(std430, binding = 0) readonly buffer LumaA { uint v[]; } la;
layout(std430, binding = 1) readonly buffer ChromaA { uint v[]; } ca;
layout(std430, binding = 2) readonly buffer LumaB { uint v[]; } lb;
layout(std430, binding = 3) readonly buffer ChromaB { uint v[]; } cb;
layout(std430, binding = 4) buffer LumaOut { uint v[]; } lo;
layout(std430, binding = 5) buffer ChromaOut { uint v[]; } co;
layout(std430, binding = 6) buffer Net { T v[]; } net;
layout(std430, binding = 7) readonly buffer Mask { T v[]; } mask;
layout(std430, binding = 8) readonly buffer Sums { uint v[]; } sums;
layout(push_constant) uniform Params {
  uint ex, ey, ew, eh, W, H, slot;
  float kr, kb;
  uint width, height, frameOff, flowOff, maskOff;
} p;

// A 16-bit sample in 10-bit codes (0 to 1023.98).
float luma_code(bool second, int x, int y) {
  x = clamp(x, 0, int(p.width) - 1);
  y = clamp(y, 0, int(p.height) - 1);
  int i = y * int(p.width) + x;
  uint w = second ? lb.v[i >> 1] : la.v[i >> 1];
  return float((w >> uint((i & 1) * 16)) & 0xffffu) / 64.0;
}
vec2 chroma_code(bool second, int x, int y) {
  x = clamp(x, 0, int(p.width / 2u) - 1);
  y = clamp(y, 0, int(p.height / 2u) - 1);
  uint w = second ? cb.v[y * int(p.width / 2u) + x] : ca.v[y * int(p.width / 2u) + x];
  return vec2(float(w & 0xffffu), float(w >> 16)) / 64.0;
}
// Bilinear at a position in texel units (texel centres at integers), edges clamped.
float luma_linear(bool second, float x, float y) {
  int x0 = int(floor(x)), y0 = int(floor(y));
  float fx = x - float(x0), fy = y - float(y0);
  float a = mix(luma_code(second, x0, y0), luma_code(second, x0 + 1, y0), fx);
  float b = mix(luma_code(second, x0, y0 + 1), luma_code(second, x0 + 1, y0 + 1), fx);
  return mix(a, b, fy);
}
vec2 chroma_linear(bool second, float x, float y) {
  int x0 = int(floor(x)), y0 = int(floor(y));
  float fx = x - float(x0), fy = y - float(y0);
  vec2 a = mix(chroma_code(second, x0, y0), chroma_code(second, x0 + 1, y0), fx);
  vec2 b = mix(chroma_code(second, x0, y0 + 1), chroma_code(second, x0 + 1, y0 + 1), fx);
  return mix(a, b, fy);
}
uint ten_bit(float code) { return uint(clamp(floor(code + 0.5), 0.0, 1023.0)) << 6; }

#if KIND == 0
// The eye sampled at work pixel g, as R'G'B', into the frame slot inside its border.
void main() {
  uint gx = gl_GlobalInvocationID.x, gy = gl_GlobalInvocationID.y;
  if (gx >= p.W || gy >= p.H) return;
  float u = float(p.ex) + (float(gx) + 0.5) * float(p.ew) / float(p.W);
  float v = float(p.ey) + (float(gy) + 0.5) * float(p.eh) / float(p.H);
  float lu = clamp(u, float(p.ex) + 0.5, float(p.ex + p.ew) - 0.5);
  float lv = clamp(v, float(p.ey) + 0.5, float(p.ey + p.eh) - 0.5);
  float Y = (luma_linear(false, lu - 0.5, lv - 0.5) - 64.0) / 876.0;
  float cu = clamp(u / 2.0, float(p.ex) / 2.0 + 0.5, float(p.ex + p.ew) / 2.0 - 0.5);
  float cv = clamp(v / 2.0, float(p.ey) / 2.0 + 0.5, float(p.ey + p.eh) / 2.0 - 0.5);
  vec2 C = (chroma_linear(false, cu - 0.5, cv - 0.5) - 512.0) / 896.0;
  float R = Y + 2.0 * (1.0 - p.kr) * C.y;
  float B = Y + 2.0 * (1.0 - p.kb) * C.x;
  float G = (Y - p.kr * R - p.kb * B) / (1.0 - p.kr - p.kb);
  uint o = p.frameOff + ((gy + 1u) * (p.W + 2u) + gx + 1u) * 8u;
  net.v[o] = T(clamp(R, 0.0, 1.0));
  net.v[o + 1u] = T(clamp(G, 0.0, 1.0));
  net.v[o + 2u] = T(clamp(B, 0.0, 1.0));
  net.v[o + 3u] = T(0.0);
}
#else
bool cut() {
  float n = float(max(sums.v[3u * p.slot + 2u], 1u));
  float r = float(sums.v[3u * p.slot]) / n / 4096.0 * 255.0;
  float raw = float(sums.v[3u * p.slot + 1u]) / n / 4096.0 * 255.0;
  return r > 28.0 || (r > 10.0 && r > 0.85 * raw);
}
// Flow (in this plane's pixels, into the first and the second picture) and the first
// picture's weight at pixel g of a pw × ph plane of the eye.
void flow_at(uint gx, uint gy, float pw, float ph, out vec4 f, out float m) {
  float u = clamp((float(gx) + 0.5) * float(p.W) / pw - 0.5, 0.0, float(p.W - 1u));
  float v = clamp((float(gy) + 0.5) * float(p.H) / ph - 0.5, 0.0, float(p.H - 1u));
  int x0 = int(floor(u)), y0 = int(floor(v));
  int x1 = min(x0 + 1, int(p.W) - 1), y1 = min(y0 + 1, int(p.H) - 1);
  float fx = u - float(x0), fy = v - float(y0);
  uint plane = p.W * p.H;
  uint i00 = uint(y0) * p.W + uint(x0), i01 = uint(y0) * p.W + uint(x1);
  uint i10 = uint(y1) * p.W + uint(x0), i11 = uint(y1) * p.W + uint(x1);
  float s[5];
  for (uint c = 0u; c < 4u; ++c) {
    uint base = p.flowOff + c * plane;
    s[c] = mix(mix(float(net.v[base + i00]), float(net.v[base + i01]), fx),
               mix(float(net.v[base + i10]), float(net.v[base + i11]), fx), fy);
  }
  uint mb = p.maskOff;
  s[4] = mix(mix(float(mask.v[mb + i00]), float(mask.v[mb + i01]), fx),
             mix(float(mask.v[mb + i10]), float(mask.v[mb + i11]), fx), fy);
  f = vec4(s[0] * pw / float(p.W), s[1] * ph / float(p.H), s[2] * pw / float(p.W),
           s[3] * ph / float(p.H));
  m = 1.0 / (1.0 + exp(-s[4]));
}
#endif

#if KIND == 1
// Catmull-Rom (a = -0.5) as nine bilinear samples, taps kept inside the eye.
float bicubic(bool second, float x, float y) {
  float px[3], wx[3], py[3], wy[3];
  for (int axis = 0; axis < 2; ++axis) {
    float q = axis == 0 ? x : y;
    float size = float(axis == 0 ? p.ew : p.eh);
    float origin = float(axis == 0 ? p.ex : p.ey);
    float f = floor(q), t = q - f;
    float w0 = -0.5 * t * t * t + t * t - 0.5 * t;
    float w1 = 1.5 * t * t * t - 2.5 * t * t + 1.0;
    float w2 = -1.5 * t * t * t + 2.0 * t * t + 0.5 * t;
    float w3 = 0.5 * t * t * t - 0.5 * t * t;
    float mid = w1 + w2;
    float pos[3] = float[3](f - 1.0, f + (mid != 0.0 ? w2 / mid : 0.0), f + 2.0);
    float wt[3] = float[3](w0, mid, w3);
    for (int k = 0; k < 3; ++k) {
      float c = clamp(pos[k], 0.0, size - 1.0) + origin;
      if (axis == 0) { px[k] = c; wx[k] = wt[k]; } else { py[k] = c; wy[k] = wt[k]; }
    }
  }
  float sum = 0.0;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) sum += wy[j] * wx[i] * luma_linear(second, px[i], py[j]);
  }
  return sum;
}
// Two luma pixels of the eye (one word) a thread.
void main() {
  uint gx = gl_GlobalInvocationID.x * 2u, gy = gl_GlobalInvocationID.y;
  if (gx >= p.ew || gy >= p.eh) return;
  uint X = p.ex + gx, Y = p.ey + gy;
  uint word = (Y * p.width + X) >> 1;
  if (cut()) {
    lo.v[word] = la.v[word];
    return;
  }
  uint out_word = 0u;
  for (uint k = 0u; k < 2u; ++k) {
    vec4 f;
    float m;
    flow_at(gx + k, gy, float(p.ew), float(p.eh), f, m);
    float a = bicubic(false, float(gx + k) + f.x, float(gy) + f.y);
    float b = bicubic(true, float(gx + k) + f.z, float(gy) + f.w);
    out_word |= ten_bit(m * a + (1.0 - m) * b) << (16u * k);
  }
  lo.v[word] = out_word;
}
#elif KIND == 2
// One chroma pixel (a Cb, Cr word) of the eye a thread.
void main() {
  uint gx = gl_GlobalInvocationID.x, gy = gl_GlobalInvocationID.y;
  uint pw = p.ew / 2u, ph = p.eh / 2u;
  if (gx >= pw || gy >= ph) return;
  uint word = (p.ey / 2u + gy) * (p.width / 2u) + p.ex / 2u + gx;
  if (cut()) {
    co.v[word] = ca.v[word];
    return;
  }
  vec4 f;
  float m;
  flow_at(gx, gy, float(pw), float(ph), f, m);
  float ox = float(p.ex / 2u), oy = float(p.ey / 2u);
  vec2 a = chroma_linear(false, clamp(float(gx) + f.x, 0.0, float(pw - 1u)) + ox,
                         clamp(float(gy) + f.y, 0.0, float(ph - 1u)) + oy);
  vec2 b = chroma_linear(true, clamp(float(gx) + f.z, 0.0, float(pw - 1u)) + ox,
                         clamp(float(gy) + f.w, 0.0, float(ph - 1u)) + oy);
  vec2 c = m * a + (1.0 - m) * b;
  co.v[word] = ten_bit(c.x) | (ten_bit(c.y) << 16);
}
#endif
)";

// Push constants of the picture kernels: the eye, the work size, the eye's index, the colour
// matrix, the picture size and the eye's offsets (in values) in the net's buffers.
struct KernelParams {
  // Order and types mirror the shader's Params block, since the struct is pushed as raw bytes; a
  // field added here needs its twin there at the same place. Fourteen members of four bytes give
  // the 56 asserted below. Offsets count values, not bytes, because the shader indexes arrays of
  // T.
  std::uint32_t ex = 0, ey = 0, ew = 0, eh = 0, W = 0, H = 0, slot = 0;
  float kr = 0.2126f, kb = 0.0722f;
  std::uint32_t width = 0, height = 0, frame_off = 0, flow_off = 0, mask_off = 0;
};
static_assert(sizeof(KernelParams) == 56);

constexpr std::uint32_t kSlots = 9;
constexpr int kMaxSide = 16384;

// Builds one of three shaders from the same source: kind 0 packs an eye into the network's frame,
// 1 warps luma and 2 warps chroma. The group size of 16 by 16 is the one that dispatch() in
// try_between divides by, so the two have to change together.
tl::expected<std::unique_ptr<nets::Kernel>, EnhanceError> picture_kernel(
    const std::shared_ptr<gpu::Device>& device, nets::Precision precision, int kind) {
  auto spirv =
      nets::library(nets::detail::kernel_source(precision, {{"KIND", kind}}, kPictureSource));
  if (!spirv) return tl::make_unexpected(spirv.error());
  return nets::Kernel::make(device, **spirv, kSlots, sizeof(KernelParams), 16, 16, 1);
}

// Process-wide: the networks by work size, each made once under this lock.
struct Networks {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<nets::RifeTensor>> tensors;
};

Networks& networks() {
  static Networks kept;
  return kept;
}

tl::expected<std::shared_ptr<nets::RifeTensor>, EnhanceError> tensor_net(
    const std::shared_ptr<gpu::Device>& device, int W, int H) {
  Networks& n = networks();
  // The lock is held while a network is built, so a second caller for the same size waits and then
  // finds it in the map. A failure is not stored, and the next call tries again.
  std::lock_guard guard(n.lock);
  const std::string key = std::to_string(W) + "x" + std::to_string(H);
  if (auto it = n.tensors.find(key); it != n.tensors.end()) return it->second;
  auto made = nets::RifeTensor::make(device, W, H);
  if (!made) return tl::make_unexpected(made.error());
  std::shared_ptr<nets::RifeTensor> kept = std::move(*made);
  n.tensors.emplace(key, kept);
  return kept;
}

struct Environment {
  std::optional<std::string> forced;
  bool profiling = false;
  bool profiling_whole = false;
};

// Read once, on the first call; later changes to the variables have no effect. The profile
// variable holds one value, so at most one of the two flags is set, and try_between counts a frame
// once in stage_calls_.
const Environment& environment() {
  static const Environment env = [] {
    Environment e;
    if (const char* v = std::getenv("VORELAN_ENHANCE_RIFE_UNITS")) e.forced = v;
    if (const char* v = std::getenv("VORELAN_RIFE_PROFILE")) {
      e.profiling = std::string_view(v) == "1";
      e.profiling_whole = std::string_view(v) == "whole";
    }
    return e;
  }();
  return env;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
long round_away(double v) {
  return static_cast<long>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

}  // namespace

// A layout counts by its prefix, and any other word means a single eye. Halves are rounded down to
// even so that chroma offsets are whole and no word of two luma samples is split between eyes: a
// width of 1922 gives two eyes of 960, and the last two columns belong to neither. Both eyes have
// the same size, which lets make() take the work size from the first.
std::vector<EyeRect> eye_rects(int width, int height, std::string_view layout) {
  if (layout.rfind("sbs", 0) == 0) {
    const int w2 = width / 2 / 2 * 2;
    return {{0, 0, w2, height}, {w2, 0, w2, height}};
  }
  if (layout.rfind("ou", 0) == 0) {
    const int h2 = height / 2 / 2 * 2;
    return {{0, 0, width, h2}, {0, h2, width, h2}};
  }
  return {{0, 0, width, height}};
}

// Picks one of seven fixed sizes for an eye. The scale brings the area down to 524288 pixels, and
// the sides are then rounded to units of 128. For 1920 by 1080 the scale is about 0.503, which
// gives 7.54 and 4.24 units, so 8 by 4, or 1024 by 512. One side-by-side eye of 960 by 1080 gives
// 5 by 6, or 640 by 768.
std::pair<int, int> work_size(int w, int h) {
  static constexpr std::pair<int, int> kPairs[] = {{8, 4}, {9, 4}, {5, 6}, {11, 3},
                                                   {6, 6}, {6, 4}, {7, 5}};
  static constexpr std::pair<int, int> kSizes[] = {
      {1024, 512}, {1152, 512}, {640, 768}, {1408, 384}, {768, 768}, {896, 640}, {768, 512}};
  w = std::max(w, 1);
  h = std::max(h, 1);
  const double s = std::min(std::sqrt(524288.0 / (static_cast<double>(w) * h)), 1.0);
  const long f = round_away(s * w / 128), g = round_away(s * h / 128);
  for (const auto& [pf, pg] : kPairs) {
    if (pf == f && pg == g) return {128 * pf, 128 * pg};
  }
  // No listed pair fits, so the nearest shape wins; with logarithms, twice too wide and twice too
  // tall count the same. An eye of 640 by 360 keeps scale 1, rounds to 5 by 3 and ends at 1024 by
  // 512. On a tie the earlier entry stays.
  const double aspect = std::log(static_cast<double>(w) / h);
  std::pair<int, int> best = kSizes[0];
  double nearest = std::abs(std::log(1024.0 / 512.0) - aspect);
  for (const auto& size : kSizes) {
    const double d = std::abs(std::log(static_cast<double>(size.first) / size.second) - aspect);
    if (d < nearest) {
      nearest = d;
      best = size;
    }
  }
  return best;
}

std::pair<float, float> coefficients(const std::optional<std::string>& matrix) {
  if (matrix && matrix->rfind("ITU_R_601", 0) == 0) return {0.299f, 0.114f};
  if (matrix && matrix->rfind("ITU_R_2020", 0) == 0) return {0.2627f, 0.0593f};
  return {0.2126f, 0.0722f};
}

// Column j shows what an unshifted picture has at j + shift, so a larger shift moves the content
// left. The value v is at most 255 times 3 plus 63, or 828; with 64 added the code is 892 at most
// and fits ten bits before the shift to the top of the sample.
Picture moving_pattern(int width, int height, int shift) {
  Picture p = Picture::blank(width, height);
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      const int v = (((i / 24) * 151 + ((shift + j) / 24) * 73) % 256) * 3 +
                    (((i * 13) ^ ((shift + j) * 7)) % 64);
      p.luma[static_cast<std::size_t>(i) * width + j] = static_cast<std::uint16_t>((64 + v) << 6);
    }
  }
  std::fill(p.chroma.begin(), p.chroma.end(), static_cast<std::uint16_t>(512 << 6));
  return p;
}

std::optional<fs::path> Interpolator::model_url() {
  auto folder = shader_directory();
  if (!folder) return std::nullopt;
  fs::path path = *folder / "rife" / "rife-lite.mlmodelc";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

// Tests for a device and a manifest without building the network, so make() can still fail after
// this returns true.
bool Interpolator::supported() {
  // Core ML cannot run here: only the GPU network counts.
  return gpu::Device::shared().has_value() && nets::RifeTensor::manifest_url().has_value();
}

tl::expected<std::unique_ptr<Interpolator>, EnhanceError> Interpolator::make(
    int width, int height, std::string layout, std::optional<std::string> units) {
  // Only the width has to be even: one luma word holds two neighbouring samples, and a chroma row
  // holds one pair for every two columns.
  if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide || width % 2 != 0) {
    return fail("Frame interpolation takes pictures of an even width up to " +
                std::to_string(kMaxSide) + " pixels a side, not " + std::to_string(width) + "x" +
                std::to_string(height) + ".");
  }
  std::unique_ptr<Interpolator> in(new Interpolator());
  in->width_ = width;
  in->height_ = height;
  in->layout_ = std::move(layout);
  const Environment& env = environment();
  in->profiling_ = env.profiling;
  in->profiling_whole_ = env.profiling_whole;
  auto device = gpu::Device::shared();
  if (!device) return fail("No Metal device.");
  in->device_ = *device;
  in->eyes_ = eye_rects(width, height, in->layout_);
  std::tie(in->work_w_, in->work_h_) = work_size(in->eyes_[0].w, in->eyes_[0].h);

  // Without Core ML here, nothing ever prefers it: the GPU network is the default engine.
  const std::string wanted = units ? *units : env.forced ? *env.forced : "tensor";
  // The caller's units come before the environment variable, and both before the default. The
  // network's own error is returned only when the caller named the units; otherwise it is logged
  // and the caller gets the refusal below. A word other than tensor leads straight to that
  // refusal.
  if (wanted == "tensor") {
    auto tensor = tensor_net(in->device_, in->work_w_, in->work_h_);
    if (tensor) {
      in->tensor_ = std::move(*tensor);
    } else if (units) {
      return tl::make_unexpected(tensor.error());
    } else {
      // Core ML does not exist here: what follows is the refusal, not another engine.
      logf("interpolator: the GPU network did not start (" + tensor.error().text() + ")");
    }
  }
  if (!in->tensor_) {
    if (!model_url()) {
      return fail(
          "Frame interpolation's model rife-lite is missing "
          "(companion/shaders/rife/build_coreml.sh).");
    }
    return fail(
        "Frame interpolation's Core ML model cannot run on this system; it takes the GPU network.");
  }
  // The picture kernels read and write the network's buffers, so they must use its precision or
  // the values would be misread.
  const nets::Precision precision = in->tensor_->precision();
  for (auto [kernel, kind] : {std::pair{&in->picture8_, 0}, {&in->luma_, 1}, {&in->chroma_, 2}}) {
    auto made = picture_kernel(in->device_, precision, kind);
    if (!made) return tl::make_unexpected(made.error());
    *kernel = std::move(*made);
  }
  in->pool_ = std::make_unique<PicturePool>(6);
  // Storage is Shared where the CPU fills or reads the memory with memcpy, and Private for flow
  // and mask, which only GPU work touches.
  auto buffer =
      [&](std::size_t bytes,
          nets::Storage storage) -> tl::expected<std::unique_ptr<nets::NetBuffer>, EnhanceError> {
    auto b = nets::NetBuffer::make(in->device_, bytes, storage);
    if (!b) return fail("No Metal buffer.");
    return b;
  };
#define TRY_SET(member, expr)                 \
  if (auto made = (expr); made) {             \
    member = std::move(*made);                \
  } else {                                    \
    return tl::make_unexpected(made.error()); \
  }
  // Six 32-bit words, three for each of at most two eyes; the shader and try_between both start at
  // three times the eye's index.
  TRY_SET(in->sums_, buffer(24, nets::Storage::Shared));
  const std::size_t eyes = in->eyes_.size();
  const std::size_t plane = static_cast<std::size_t>(in->work_w_) * in->work_h_;
  const std::size_t vb = nets::value_bytes(precision);
  in->model_takes_time_ = true;
  TRY_SET(in->net_, in->tensor_->make_net(static_cast<int>(eyes), false));
  // Each eye has four flow planes here and one plane in the mask below. At 1024 by 512 a plane is
  // 524288 values, so with values of two bytes the flow takes 4 MiB an eye.
  TRY_SET(in->flow_, buffer(plane * 4 * vb * eyes, nets::Storage::Private));
  TRY_SET(in->mask_, buffer(plane * vb * eyes, nets::Storage::Private));
  const std::size_t luma_bytes = static_cast<std::size_t>(width) * height * 2;
  const std::size_t chroma_bytes = static_cast<std::size_t>(width) * (height / 2) * 2;
  for (int s = 0; s < 2; ++s) {
    TRY_SET(in->luma_in_[static_cast<std::size_t>(s)], buffer(luma_bytes, nets::Storage::Shared));
    TRY_SET(in->chroma_in_[static_cast<std::size_t>(s)],
            buffer(chroma_bytes, nets::Storage::Shared));
  }
  TRY_SET(in->luma_out_, buffer(luma_bytes, nets::Storage::Shared));
  TRY_SET(in->chroma_out_, buffer(chroma_bytes, nets::Storage::Shared));
  TRY_SET(in->recorder_, nets::Recorder::make(in->device_));
#undef TRY_SET
  return in;
}

Interpolator::~Interpolator() = default;

tl::expected<void, EnhanceError> Interpolator::check(const Picture& p) const {
  const std::size_t w = static_cast<std::size_t>(width_), h = static_cast<std::size_t>(height_);
  // upload() copies as many bytes as the GPU buffers hold, not as many as the picture has, so a
  // smaller plane would be read past its end. Luma must match exactly; extra chroma samples are
  // allowed and ignored.
  if (p.width != width_ || p.height != height_ || p.luma.size() != w * h ||
      p.chroma.size() < w * (h / 2)) {
    return fail("frame interpolation was set up for " + std::to_string(width_) + "x" +
                std::to_string(height_) + " pictures, not " + std::to_string(p.width) + "x" +
                std::to_string(p.height));
  }
  return {};
}

void Interpolator::upload(const Picture& p, int slot) {
  const std::size_t s = static_cast<std::size_t>(slot);
  std::memcpy(luma_in_[s]->data(), p.luma.data(), luma_in_[s]->size());
  std::memcpy(chroma_in_[s]->data(), p.chroma.data(), chroma_in_[s]->size());
}

// With per-stage profiling each stage is its own waited-for submission.
tl::expected<void, EnhanceError> Interpolator::split(const char* stage) {
  if (!profiling_) return {};
  // Runs what was recorded since the last split and adds its GPU time under the stage's name; a
  // new recording must then be open for the next stage.
  if (auto r = recorder_->run(); !r) {
    return fail("frame interpolation's GPU work failed: " + r.error().text());
  }
  stage_ms_[stage] += recorder_->gpu_ms();
  if (auto b = recorder_->begin(); !b) return fail("No Metal command buffer.");
  return {};
}

// Turns a failure of try_between into a log line and a null picture, so callers have to test the
// result before using it.
std::shared_ptr<const Picture> Interpolator::between(const std::shared_ptr<const Picture>& a,
                                                     const std::shared_ptr<const Picture>& b,
                                                     double at, std::optional<Times> times) {
  auto made = try_between(a, b, at, times);
  if (made) return *made;
  logf("interpolator: an in-between frame failed (" + made.error().text() + "); the frame repeats");
  return nullptr;
}

tl::expected<std::shared_ptr<const Picture>, EnhanceError> Interpolator::try_between(
    const std::shared_ptr<const Picture>& a, const std::shared_ptr<const Picture>& b, double at,
    std::optional<Times> times) {
  const auto start = Clock::now();
  // A NaN is no place between the pictures and would reach the GPU; anything else is held
  // to the pictures themselves.
  if (std::isnan(at)) {
    return fail("frame interpolation takes a fraction between 0 and 1, not " + fmt(3, at));
  }
  // clamp would hand a NaN back unchanged, so the test for it has to come first.
  at = std::clamp(at, 0.0, 1.0);
  if (!a || !b) return fail("frame interpolation takes 10-bit 4:2:0 pictures");
  if (auto c = check(*a); !c) return tl::make_unexpected(c.error());
  if (auto c = check(*b); !c) return tl::make_unexpected(c.error());
  auto out = pool_->take(width_, height_);
  if (!out) return fail("No output pixel buffer.");
  const auto [kr, kb] = coefficients(matrix_);

  // Reuse goes by identity: the same picture object as the last call's second one, with equal keys
  // if the calls carry times. When just one of the two calls had times, the picture is packed
  // again.
  const bool reuse =
      kept_ && kept_->buffer == a &&
      ((!kept_->key && !times) || (kept_->key && times && *kept_->key == times->first));
  // The slots take turns. A fresh call puts a in slot 0 and b in slot 1; if the next call starts
  // from that b, v is 1, and the new picture goes to slot 0.
  const int v = reuse ? kept_->slot : 0;
  // Cleared before a slot is overwritten and set again only after the GPU work succeeds, so a
  // failure on the way makes the next call pack both pictures.
  kept_.reset();

  const std::uint32_t W = static_cast<std::uint32_t>(work_w_),
                      H = static_cast<std::uint32_t>(work_h_);
  // A frame has a one-pixel border around W by H, so the distance between eyes comes from the
  // network's buffer size, turned from bytes into values.
  const std::size_t frame_values = net_->frame_bytes / nets::value_bytes(net_->precision);
  std::vector<KernelParams> params;
  for (std::size_t i = 0; i < eyes_.size(); ++i) {
    const EyeRect& e = eyes_[i];
    KernelParams k;
    k.ex = static_cast<std::uint32_t>(e.x);
    k.ey = static_cast<std::uint32_t>(e.y);
    k.ew = static_cast<std::uint32_t>(e.w);
    k.eh = static_cast<std::uint32_t>(e.h);
    k.W = W;
    k.H = H;
    k.slot = static_cast<std::uint32_t>(i);
    k.kr = kr;
    k.kb = kb;
    k.width = static_cast<std::uint32_t>(width_);
    k.height = static_cast<std::uint32_t>(height_);
    k.frame_off = static_cast<std::uint32_t>(i * frame_values);
    k.flow_off = static_cast<std::uint32_t>(i * W * H * 4);
    k.mask_off = static_cast<std::uint32_t>(i * W * H);
    params.push_back(k);
  }
  // The frames to pack: only the new picture when the first one is already in its slot.
  std::vector<std::pair<const Picture*, int>> pack;
  if (!reuse) pack.emplace_back(a.get(), v);
  pack.emplace_back(b.get(), 1 - v);
  for (const auto& [picture, slot] : pack) upload(*picture, slot);

  // Cleared before anything is submitted, so the last pair's totals can't reach this pair's
  // scene-cut test.
  std::memset(sums_->data(), 0, sums_->size());
  if (auto began = recorder_->begin(); !began) return fail("No Metal command buffer.");
  const nets::NetBuffer& none = tensor_->none();
  // The order follows the shader's bindings 0 to 8. first_slot becomes picture A and the other
  // slot B; binding 6 is the frame when packing and the flow when warping. A null argument is
  // replaced by the network's none buffer, so no binding is left without one.
  auto bind = [&](int first_slot, const nets::NetBuffer* net_buffer, const nets::NetBuffer* mask) {
    const std::size_t f = static_cast<std::size_t>(first_slot),
                      s = static_cast<std::size_t>(1 - first_slot);
    return std::array<const nets::NetBuffer*, kSlots>{luma_in_[f].get(),
                                                      chroma_in_[f].get(),
                                                      luma_in_[s].get(),
                                                      chroma_in_[s].get(),
                                                      luma_out_.get(),
                                                      chroma_out_.get(),
                                                      net_buffer ? net_buffer : &none,
                                                      mask ? mask : &none,
                                                      sums_.get()};
  };
  // Threads are rounded up to whole groups of 16: 540 rows take 34 groups, or 544 rows, and the
  // shader returns at once for the four beyond the edge.
  auto dispatch = [&](const nets::Kernel& k,
                      const std::array<const nets::NetBuffer*, kSlots>& bound,
                      const KernelParams& kp, std::uint32_t x, std::uint32_t y) {
    return recorder_->dispatch(k, bound, std::as_bytes(std::span(&kp, 1)), (x + 15) / 16,
                               (y + 15) / 16, 1);
  };
#define STEP(expr) \
  if (auto r = (expr); !r) return tl::make_unexpected(r.error())

  for (const auto& [picture, slot] : pack) {
    // The pack kernel reads only picture A, so the slot to pack is bound as the first one,
    // whichever picture it holds.
    const auto bound = bind(slot, net_->frames[static_cast<std::size_t>(slot)].get(), nullptr);
    for (const KernelParams& kp : params) STEP(dispatch(*picture8_, bound, kp, W, H));
  }
  STEP(split("pack"));
  for (const auto& [picture, slot] : pack) {
    // Head steps run just for the slots packed above; a reused slot relies on its results from the
    // earlier call. Since a result may serve the next pair too, it must not depend on at, and a
    // fixed 0.5 is passed.
    for (const nets::RifeStep& step : net_->heads[static_cast<std::size_t>(slot)]) {
      STEP(tensor_->run(*recorder_, step, {}, 0.5f));
    }
  }
  STEP(split("head"));
  // Frames are handed over by role, not by slot: 0 is the first picture wherever it lies, and 1
  // the second. The warp kernels and the scene-cut test later read the flow, mask and sums given
  // here.
  const std::map<int, const nets::NetBuffer*> given = {
      {0, net_->frames[static_cast<std::size_t>(v)].get()},
      {1, net_->frames[static_cast<std::size_t>(1 - v)].get()},
      {2, flow_.get()},
      {6, mask_.get()},
      {10, sums_.get()}};
  for (const nets::RifeStep& step : net_->blocks) {
    // The one place where at enters the GPU work; the warps depend on it only through the flow and
    // mask made here.
    STEP(tensor_->run(*recorder_, step, given, static_cast<float>(at)));
  }
  STEP(split("network"));
  // Columns and rows outside every eye come from the first picture, never from a recycled one.
  recorder_->copy(*luma_in_[static_cast<std::size_t>(v)], *luma_out_, luma_out_->size());
  // Both copies have to be recorded ahead of the warps, or they would cover the new pixels.
  recorder_->copy(*chroma_in_[static_cast<std::size_t>(v)], *chroma_out_, chroma_out_->size());
  {
    const auto bound = bind(v, flow_.get(), mask_.get());
    for (const KernelParams& kp : params) {
      // A luma thread writes one word of two pixels, so 1920 columns take 960 threads.
      STEP(dispatch(*luma_, bound, kp, kp.ew / 2, kp.eh));
    }
    for (const KernelParams& kp : params) {
      // A chroma thread writes one Cb and Cr pair, so the grid is halved both ways. For an eye
      // with a scene cut, both warps copy picture A's samples instead of blending.
      STEP(dispatch(*chroma_, bound, kp, kp.ew / 2, kp.eh / 2));
    }
  }
#undef STEP
  const auto committed = Clock::now();
  if (auto r = recorder_->run(); !r) {
    return fail("frame interpolation's GPU work failed: " + r.error().text());
  }
  // With per-stage profiling split() has already submitted the earlier stages, so this run holds
  // just the plane copies and the warps.
  if (profiling_) {
    stage_ms_["planes"] += recorder_->gpu_ms();
    stage_calls_ += 1;
  }
  if (profiling_whole_) {
    stage_ms_["cpu encode"] += std::chrono::duration<double, std::milli>(committed - start).count();
    stage_ms_["gpu"] += recorder_->gpu_ms();
    stage_ms_["wall"] += ms_since(start);
    stage_calls_ += 1;
  }
  kept_ = Kept{b, times ? std::optional<double>(times->second) : std::nullopt, 1 - v};

  // The scene-cut test per eye; a picture counts once however many eyes cut.
  std::uint32_t sums[6] = {};
  std::memcpy(sums, sums_->data(), sizeof(sums));
  for (std::size_t e = 0; e < eyes_.size(); ++e) {
    // The sums are fixed point with 4096 for 1, and 255 brings the mean to an 8-bit scale: a mean
    // of 2048 gives 127.5. A count of zero is raised to 1 to avoid dividing by it.
    const double n = std::max<std::uint32_t>(sums[3 * e + 2], 1);
    const double r = 255.0 * sums[3 * e] / n / 4096;
    const double raw = 255.0 * sums[3 * e + 1] / n / 4096;
    // These limits repeat the ones in the shader's cut(). The shader decides what is drawn and
    // this only counts, so changing one side alone would make the count disagree with the picture.
    // With r at 12, a raw of 13 is a cut, since 12 is above 11.05; a raw of 20 is not, since the
    // limit is then 17.
    if (r > 28 || (r > 10 && r > 0.85 * raw)) {
      cuts_ += 1;
      break;
    }
  }
  std::memcpy(out->luma.data(), luma_out_->data(), luma_out_->size());
  std::memcpy(out->chroma.data(), chroma_out_->data(), chroma_out_->size());
  // Only frames that succeed are counted, and their time includes the upload, the wait for the GPU
  // and the copy out.
  spent_ms_ += ms_since(start);
  calls_ += 1;
  return std::shared_ptr<const Picture>(std::move(out));
}

// Gives each stage's mean time per frame and clears the totals, so two reports don't overlap. With
// no profiled frames the text is empty.
std::string Interpolator::profile() {
  std::string text;
  if (stage_calls_ >= 1) {
    static constexpr const char* kOrder[] = {"pack",       "head", "network", "planes",
                                             "cpu encode", "gpu",  "wall"};
    for (const char* name : kOrder) {
      auto it = stage_ms_.find(name);
      if (it == stage_ms_.end()) continue;
      if (!text.empty()) text += ", ";
      text += std::string(name) + " " + fmt(2, it->second / static_cast<double>(stage_calls_));
    }
    text += " ms";
  }
  stage_ms_.clear();
  stage_calls_ = 0;
  return text;
}

// Times 1920 by 1080 pictures on an interpolator of its own, though its network is shared with
// others of that work size. A failure on the way gives nothing, not a median of fewer runs.
std::optional<double> Interpolator::median_ms() {
  if (!supported()) return std::nullopt;
  auto first = std::make_shared<const Picture>(moving_pattern(1920, 1080, 0));
  auto second = std::make_shared<const Picture>(moving_pattern(1920, 1080, 12));
  auto in = make(1920, 1080, "mono", std::nullopt);
  if (!in) return std::nullopt;
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    // The pair is swapped each time, so from the second run on one picture is packed; the run that
    // packs both falls in the warm-up.
    const bool even = i % 2 == 0;
    if (!(*in)->between(even ? first : second, even ? second : first, 0.5)) return std::nullopt;
    const double mean =
        (*in)->calls() >= 1 ? (*in)->spent_ms() / static_cast<double>((*in)->calls()) : 0;
    (*in)->reset_spent();
    // The first three are warm-up.
    if (i >= 3) runs.push_back(mean);
  }
  // Twelve of the 15 times are left, and index 6 is the upper of the two in the middle.
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace sheenvale::interpolate
