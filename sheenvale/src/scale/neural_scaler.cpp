/*
 * Doubles a 4:2:0 picture with 16-bit samples on the GPU using a tensor network, then fits the
 * result to the requested output size. make checks the sizes, loads the network and builds three
 * kernels plus the buffers they share; scale then runs pack, network, finish and encode in that
 * order, with later stages reading what earlier ones wrote. The network supplies a correction, not
 * the picture: finish adds it to a cubic enlargement of the input. The unit chosen for a network
 * is held in one process-wide table, which median_ms_at fills after timing and unit_for reads when
 * make is given no unit.
 */
#include "sheenvale/scale/neural_scaler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "nets/kernel_source.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/nets/tensor_layer.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLicense = "NVIDIA Open Model License";

// The kernels' parameters; the same 64 bytes in every kernel.
struct Params {
  // The network sees gw by gh cells of f by f pixels, and that area can exceed in_w by in_h. For
  // 1920x1080 with f = 2 the height is padded to 1088, so the grid is 960x544.
  std::uint32_t in_w, in_h, gw, gh, out_w, out_h, f;
  float kr, kb;
  std::uint32_t nhwc, cin, cout;
  // chroma_x and chroma_y are shifts, as fractions of the picture's size, used when chroma is
  // read. right and lower are weights from 0 to 1 used when chroma is written: the share taken
  // from the right column and the lower row of a 2x2 block.
  float chroma_x, chroma_y, right, lower;
};
// The push constant block in kCommon must list the same fields in the same order. This check
// catches a change in size, not two swapped fields.
static_assert(sizeof(Params) == 64);

// Put in front of each kernel body. toRgb takes video-range codes on the 10-bit scale, so luma 502
// gives (502 - 64) / 876 = 0.5 and chroma 512 gives 0. Red and blue follow directly from the
// colour differences; green is solved from the luma equation, which is why toY with the same kr
// and kb undoes the conversion wherever the clamp did not act.
constexpr const char* kCommon = R"(
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(push_constant) uniform Params {
  uint inW, inH, gw, gh, outW, outH, f;
  float kr, kb;
  uint nhwc, cin, cout;
  float chromaX, chromaY, right, lower;
} p;

vec3 toRgb(float yc, float cbc, float crc) {
  float y = (yc - 64.0) / 876.0, cb = (cbc - 512.0) / 896.0, cr = (crc - 512.0) / 896.0;
  float r = y + 2.0 * (1.0 - p.kr) * cr;
  float b = y + 2.0 * (1.0 - p.kb) * cb;
  float g = (y - p.kr * r - p.kb * b) / (1.0 - p.kr - p.kb);
  return clamp(vec3(r, g, b), 0.0, 1.0);
}
float toY(vec3 c) { return p.kr * c.r + (1.0 - p.kr - p.kb) * c.g + p.kb * c.b; }
)";

// Picture planes come as 16-bit samples, two to a word; the network's input is the bordered
// activation of the tensor network, its residual the bordered output.
constexpr const char* kPack = R"(
layout(std430, binding = 0) readonly buffer Luma { uint v[]; } luma;
layout(std430, binding = 1) readonly buffer Chroma { uint v[]; } chroma;
layout(std430, binding = 2) writeonly buffer Base { vec4 v[]; } base;
layout(std430, binding = 3) writeonly buffer Net { T v[]; } net;

float lumaCode(int x, int y) {
  uint i = uint(y) * p.inW + uint(x);
  return float((luma.v[i >> 1] >> ((i & 1u) * 16u)) & 0xffffu) / 64.0;
}
vec2 chromaCode(int x, int y) {
  int cw = int(p.inW / 2u), ch = int(p.inH / 2u);
  x = clamp(x, 0, cw - 1);
  y = clamp(y, 0, ch - 1);
  uint word = chroma.v[y * cw + x];
  return vec2(float(word & 0xffffu), float(word >> 16)) / 64.0;
}

void main() {
  int gx = int(gl_GlobalInvocationID.x), gy = int(gl_GlobalInvocationID.y);
  if (gx >= int(p.gw) || gy >= int(p.gh)) return;
  int f = int(p.f);
  int cell = ((gy + 1) * (int(p.gw) + 2) + gx + 1) * int(p.cin);
  float cw = float(p.inW / 2u), chh = float(p.inH / 2u);
  for (int dy = 0; dy < f; ++dy) {
    for (int dx = 0; dx < f; ++dx) {
      int X = f * gx + dx, Y = f * gy + dy;
      int px = min(X, int(p.inW) - 1), py = min(Y, int(p.inH) - 1);
      float u = ((float(px) + 0.5) / float(p.inW) + p.chromaX) * cw - 0.5;
      float v = ((float(py) + 0.5) / float(p.inH) + p.chromaY) * chh - 0.5;
      int x0 = int(floor(u)), y0 = int(floor(v));
      float fx = u - float(x0), fy = v - float(y0);
      vec2 c = mix(mix(chromaCode(x0, y0), chromaCode(x0 + 1, y0), fx),
                   mix(chromaCode(x0, y0 + 1), chromaCode(x0 + 1, y0 + 1), fx), fy);
      vec3 rgb = (toRgb(lumaCode(px, py), c.x, c.y) - 0.5) * 2.0;
      int ch = f == 2 ? (dy * 2 + dx) * 4 : (dy * f + dx) * 3;
      net.v[cell + ch] = T(rgb.r);
      net.v[cell + ch + 1] = T(rgb.g);
      net.v[cell + ch + 2] = T(rgb.b);
      if (f == 2) net.v[cell + ch + 3] = T(0.0);
      if (X < int(p.inW) && Y < int(p.inH)) base.v[Y * int(p.inW) + X] = vec4(rgb, 1.0);
    }
  }
}
)";

// Works on one pixel of the doubled picture per invocation. Its centre lies a quarter of an input
// pixel to one side of the nearest input pixel, so two fixed sets of four cubic weights are
// enough, each summing to 1: ox = 6 reads columns 1 to 4 and ox = 7 columns 2 to 5, both with the
// weight 0.879 on column 3. The residual cell holds a 2f by 2f tile per colour, one colour after
// another: with f = 2, ox = 9 and oy = 6 fall in cell (2, 1) at channel 16c + 2 * 4 + 1. The sum
// is still in -1..1 until the last line maps it to 0..1.
constexpr const char* kFinish = R"(
layout(std430, binding = 0) readonly buffer Base { vec4 v[]; } base;
layout(std430, binding = 1) writeonly buffer Up { vec4 v[]; } up;
layout(std430, binding = 2) readonly buffer Res { T v[]; } res;

const float kEven[4] = float[4](-0.03515625, 0.26171875, 0.87890625, -0.10546875);
const float kOdd[4] = float[4](-0.10546875, 0.87890625, 0.26171875, -0.03515625);

void main() {
  int ox = int(gl_GlobalInvocationID.x), oy = int(gl_GlobalInvocationID.y);
  int uw = 2 * int(p.inW), uh = 2 * int(p.inH);
  if (ox >= uw || oy >= uh) return;
  int sx0 = (ox >> 1) - ((ox & 1) == 0 ? 2 : 1);
  int sy0 = (oy >> 1) - ((oy & 1) == 0 ? 2 : 1);
  vec3 sum = vec3(0.0);
  for (int j = 0; j < 4; ++j) {
    float wy = (oy & 1) == 0 ? kEven[j] : kOdd[j];
    int y = clamp(sy0 + j, 0, int(p.inH) - 1);
    vec3 row = vec3(0.0);
    for (int i = 0; i < 4; ++i) {
      float wx = (ox & 1) == 0 ? kEven[i] : kOdd[i];
      int x = clamp(sx0 + i, 0, int(p.inW) - 1);
      row += wx * base.v[y * int(p.inW) + x].rgb;
    }
    sum += wy * row;
  }
  int f2 = 2 * int(p.f);
  int cx = ox / f2, cy = oy / f2, sx = ox % f2, sy = oy % f2;
  int cell = ((cy + 1) * (int(p.gw) + 2) + cx + 1) * int(p.cout);
  for (int c = 0; c < 3; ++c) sum[c] += float(res.v[cell + c * f2 * f2 + sy * f2 + sx]);
  up.v[oy * uw + ox] = vec4(clamp(sum * 0.5 + 0.5, 0.0, 1.0), 1.0);
}
)";

// One invocation writes a 2x2 block of output pixels: two luma words and one chroma word. Working
// in pairs matters because a word holds two 16-bit samples, and two invocations sharing one would
// overwrite each other. If the output is exactly twice the input, rgbAt reads the pixel directly;
// otherwise it takes 4x4 cubic taps and divides by their weight sum. code rounds to a 10-bit value
// and shifts it to the top of 16 bits, so luma 1.0 becomes 940 * 64 = 60160.
constexpr const char* kEncode = R"(
layout(std430, binding = 0) readonly buffer Up { vec4 v[]; } up;
layout(std430, binding = 1) writeonly buffer LumaOut { uint v[]; } lumaOut;
layout(std430, binding = 2) writeonly buffer ChromaOut { uint v[]; } chromaOut;

float cr(float t) {
  t = abs(t);
  if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
  if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
  return 0.0;
}

vec3 rgbAt(int X, int Y) {
  int uw = 2 * int(p.inW), uh = 2 * int(p.inH);
  if (int(p.outW) == uw && int(p.outH) == uh) return up.v[Y * uw + X].rgb;
  float u = (float(X) + 0.5) * float(uw) / float(p.outW) - 0.5;
  float v = (float(Y) + 0.5) * float(uh) / float(p.outH) - 0.5;
  int bx = int(floor(u)), by = int(floor(v));
  vec3 sum = vec3(0.0);
  float wsum = 0.0;
  for (int j = -1; j <= 2; ++j) {
    float wy = cr(v - float(by + j));
    int y = clamp(by + j, 0, uh - 1);
    for (int i = -1; i <= 2; ++i) {
      float w = wy * cr(u - float(bx + i));
      int x = clamp(bx + i, 0, uw - 1);
      sum += w * up.v[y * uw + x].rgb;
      wsum += w;
    }
  }
  return clamp(sum / wsum, 0.0, 1.0);
}

uint code(float c, float scale, float offset) {
  return uint(clamp(floor(c * scale + offset + 0.5), 0.0, 1023.0)) * 64u;
}

void main() {
  int bx = int(gl_GlobalInvocationID.x), by = int(gl_GlobalInvocationID.y);
  if (2 * bx >= int(p.outW) || 2 * by >= int(p.outH)) return;
  vec3 mixed = vec3(0.0);
  for (int j = 0; j < 2; ++j) {
    uint word = 0u;
    for (int i = 0; i < 2; ++i) {
      vec3 c = rgbAt(2 * bx + i, 2 * by + j);
      word |= code(toY(c), 876.0, 64.0) << (16u * uint(i));
      mixed += c * (i == 1 ? p.right : 1.0 - p.right) * (j == 1 ? p.lower : 1.0 - p.lower);
    }
    lumaOut.v[((2 * by + j) * int(p.outW) + 2 * bx) / 2] = word;
  }
  float y = toY(mixed);
  float cb = (mixed.b - y) / (2.0 * (1.0 - p.kb));
  float crr = (mixed.r - y) / (2.0 * (1.0 - p.kr));
  chromaOut.v[by * int(p.outW / 2u) + bx] = code(cb, 896.0, 512.0) | (code(crr, 896.0, 512.0) << 16);
}
)";

// Searched from the front, so the order must stay from small to large for model_size to return the
// tightest fit. The last entry is also the upper limit that make enforces.
constexpr std::array<std::pair<int, int>, 5> kModelSizes{
    {{1280, 736}, {1920, 832}, {1920, 1088}, {2560, 1440}, {3072, 1728}}};

// chosen maps a network's name to the unit that won its timing. Hold lock for every access, reads
// included.
struct Units {
  std::mutex lock;
  std::map<std::string, NeuralUnit> chosen;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so no start-up order has to be arranged.
Units& units() {
  static Units kept;
  return kept;
}

// Reads the environment on each call, so nothing is cached between one decision and the next. The
// callers compare the text with a few known words and treat other text as no override.
std::string forced() {
  const char* v = std::getenv("VORELAN_ENHANCE_NEURAL_UNITS");
  return v ? std::string(v) : std::string();
}

// The length test must come first: for a shorter name the subtraction of sizes would wrap around,
// and compare would throw for the bad position.
bool student(const std::string& network) {
  const std::string tail = "-student";
  return network.size() >= tail.size() &&
         network.compare(network.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns just the error side, so the same helper serves functions with different value types,
// such as make and scale.
tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

// The precision passed here has to be the tensor network's own, because pack writes and finish
// reads the network's buffers through the element type T.
std::string kernel_source(nets::Precision precision, const char* body) {
  return nets::detail::kernel_source(precision, {}, std::string(kCommon) + body);
}

// Rounds up so that a partly filled group still runs, and never returns 0. A 2160-line output has
// 1080 block rows, which gives 68 groups of 16, or 1088 rows; the kernels return early for the 8
// rows beyond the picture.
std::uint32_t groups(int n, int per) {
  return static_cast<std::uint32_t>(std::max(1, (n + per - 1) / per));
}

// How a description names the unit.
const char* unit_suffix(NeuralUnit unit) {
  return unit == NeuralUnit::TensorGpu ? ", GPU (Metal 4)" : ", Neural Engine";
}

}  // namespace

const char* unit_text(NeuralUnit unit) noexcept {
  return unit == NeuralUnit::NeuralEngine ? "the Neural Engine" : "the GPU (Metal 4)";
}

// Both sides must fit, and the picture is not turned: 1920x1080 gives 1920x1088, but 1080x1920
// gives nothing because no entry is 1920 high. Zero and negative sizes do pass, so make tests for
// them separately.
std::optional<std::pair<int, int>> NeuralScaler::model_size(int width, int height) {
  for (const auto& size : kModelSizes) {
    if (width <= size.first && height <= size.second) return size;
  }
  return std::nullopt;
}

// The environment override comes first, then a timing of this exact name, then a timing of a
// related name, then the GPU. A student network ignores the "tensor" override and goes on to the
// lookups.
NeuralUnit NeuralScaler::unit_for(const std::string& network) {
  const std::string f = forced();
  if (f == "tensor" && !student(network)) return NeuralUnit::TensorGpu;
  if (f == "ane" || f == "gpu") return NeuralUnit::NeuralEngine;
  Units& u = units();
  // Held across both lookups, so forget_units or a finished timing cannot change the table between
  // them.
  std::lock_guard guard(u.lock);
  if (auto it = u.chosen.find(network); it != u.chosen.end()) return it->second;
  std::string base = network;
  // An untimed "neural-hb" network borrows the result of its counterpart: "neural-hb" itself looks
  // up "neural-low", and "neural-hb-x" looks up "neural-x". The exact match must be tested first,
  // as the prefix test would also accept it and produce plain "neural".
  const std::string hb = "neural-hb";
  if (network == hb) {
    base = "neural-low";
  } else if (network.rfind(hb, 0) == 0) {
    base = "neural" + network.substr(hb.size());
  }
  if (auto it = u.chosen.find(base); it != u.chosen.end()) return it->second;
  // No Core ML here: a network never timed goes to the GPU, the one unit that can run.
  return NeuralUnit::TensorGpu;
}

// Affects later decisions only; a scaler that already exists keeps the unit stored in it.
void NeuralScaler::forget_units() {
  Units& u = units();
  std::lock_guard guard(u.lock);
  u.chosen.clear();
}

bool NeuralScaler::accelerated() { return gpu::Device::shared().has_value(); }

// Returns the luma weights of red and blue, in that order; the kernels derive green as 1 - kr -
// kb. Unrecognised names get the BT.709 weights, whose green is 0.7152.
std::pair<float, float> NeuralScaler::coefficients(std::string_view matrix) {
  if (matrix == "ITU_R_601_4") return {0.299f, 0.114f};
  if (matrix == "ITU_R_2020") return {0.2627f, 0.0593f};
  return {0.2126f, 0.0722f};
}

// Gives the chroma sample's offset from the centre of its 2x2 luma block, in luma pixels, with
// positive values to the right and down. Unrecognised names count as left siting: level with the
// left column, halfway between the two rows.
std::pair<float, float> NeuralScaler::siting(std::string_view location) {
  if (location == "Center") return {0.0f, 0.0f};
  if (location == "TopLeft") return {-0.5f, -0.5f};
  if (location == "Top") return {0.0f, -0.5f};
  if (location == "BottomLeft") return {-0.5f, 0.5f};
  if (location == "Bottom") return {0.0f, 0.5f};
  return {-0.5f, 0.0f};
}

// Each row climbs from code 64 to just below 940, stored in the top 10 bits: at width 1920, column
// 960 holds (64 + 438) * 64 = 32128. The same row length suits the chroma plane, because its
// half-width rows hold two values per sample.
Picture NeuralScaler::grey_ramp(int width, int height) {
  Picture ramp = Picture::blank(width, height);
  auto fill = [](std::vector<std::uint16_t>& plane, int n) {
    for (std::size_t i = 0; i < plane.size(); ++i) {
      const auto g = static_cast<int>(i % static_cast<std::size_t>(n));
      plane[i] = static_cast<std::uint16_t>((64 + 876 * g / n) * 64);
    }
  };
  fill(ramp.luma, width);
  fill(ramp.chroma, width);
  return ramp;
}

// Nothing is handed out until every step has succeeded; on an early return the unique_ptr frees
// whatever was built so far. The cheap size and unit checks come before the device is asked for
// and the network is loaded.
tl::expected<std::unique_ptr<NeuralScaler>, EnhanceError> NeuralScaler::make(
    const std::string& network, int in_width, int in_height, int out_width, int out_height,
    std::optional<NeuralUnit> unit) {
  auto size = model_size(in_width, in_height);
  if (!size) {
    return fail("The AI upscaler takes up to 3072x1728, not " + std::to_string(in_width) + "x" +
                std::to_string(in_height) + ".");
  }
  // Even sizes are required because chroma has half the width and height, and because the kernels
  // address luma as words of two samples. An odd width would make a row start in the middle of a
  // word.
  if (in_width <= 0 || in_height <= 0 || in_width % 2 || in_height % 2 || out_width <= 0 ||
      out_height <= 0 || out_width % 2 || out_height % 2 || out_width > 16384 ||
      out_height > 16384) {
    return fail("The AI upscaler takes even sizes, not " + std::to_string(in_width) + "x" +
                std::to_string(in_height) + " to " + std::to_string(out_width) + "x" +
                std::to_string(out_height) + ".");
  }
  // An explicit unit bypasses the table, which is how median_ms_at can time a unit that has not
  // been chosen.
  const NeuralUnit chosen = unit.value_or(unit_for(network));
  if (chosen == NeuralUnit::NeuralEngine) {
    return fail("The Neural Engine is not available on this system (no Core ML): " + network +
                " runs on the GPU only.");
  }
  auto device = gpu::Device::shared();
  if (!device) {
    logf("upscaler: no GPU for the AI upscaler: " + device.error().text());
    return fail("No Metal device.");
  }
  std::unique_ptr<NeuralScaler> s(new NeuralScaler());
  s->method_ = ScaleMethod::neural(network);
  s->unit_ = chosen;
  s->network_ = network;
  s->in_width_ = in_width;
  s->in_height_ = in_height;
  s->out_width_ = out_width;
  s->out_height_ = out_height;
  s->device_ = *device;
  // Rounds up to a multiple of 32, so 1080 becomes 1088 and 1920 stays. This padded size, not the
  // entry found by model_size, sets the network's grid.
  s->model_width_ = (in_width + 31) / 32 * 32;
  s->model_height_ = (in_height + 31) / 32 * 32;
  auto f = nets::fold(network);
  if (!f) return tl::make_unexpected(f.error());
  s->fold_ = *f;
  auto tensor = nets::TensorNet::make(s->device_, network, s->model_width_ / s->fold_,
                                      s->model_height_ / s->fold_);
  if (!tensor) return tl::make_unexpected(tensor.error());
  s->tensor_ = std::move(*tensor);
  // The kernels compute channel positions themselves, so a network with other counts would be read
  // and written at the wrong places. A fold of 2 packs four pixels of four channels, the fourth
  // being zero, which makes 16; other folds pack three per pixel. The output has three colours for
  // each of the (2f) by (2f) enlarged pixels, 48 for a fold of 2.
  const int f2 = s->fold_ * s->fold_;
  const int want_in = s->fold_ == 2 ? 16 : 3 * f2;
  const int want_out = 3 * 4 * f2;
  if (s->tensor_->in_channels() != want_in || s->tensor_->out_channels() != want_out) {
    return fail(network + " takes " + std::to_string(s->tensor_->in_channels()) +
                " channels and gives " + std::to_string(s->tensor_->out_channels()) +
                "; the AI upscaler packs " + std::to_string(want_in) + " and reads " +
                std::to_string(want_out) + ".");
  }
  const nets::Precision precision = s->tensor_->precision();
  auto kernel = [&](const char* body) -> tl::expected<std::unique_ptr<nets::Kernel>, EnhanceError> {
    auto spirv = nets::library(kernel_source(precision, body));
    if (!spirv) return tl::make_unexpected(spirv.error());
    // All three kernels are built alike, with room for four buffers and groups of 16 by 16. The
    // group size must agree with the 16 passed to groups in scale, or part of the picture would be
    // left out or work wasted.
    return nets::Kernel::make(s->device_, **spirv, 4, sizeof(Params), 16, 16, 1);
  };
  auto pack = kernel(kPack);
  if (!pack) return tl::make_unexpected(pack.error());
  auto finish = kernel(kFinish);
  if (!finish) return tl::make_unexpected(finish.error());
  auto encode = kernel(kEncode);
  if (!encode) return tl::make_unexpected(encode.error());
  s->pack_ = std::move(*pack);
  s->finish_ = std::move(*finish);
  s->encode_ = std::move(*encode);
  auto recorder = nets::Recorder::make(s->device_);
  if (!recorder) return tl::make_unexpected(recorder.error());
  s->recorder_ = std::move(*recorder);
  // Counted in size_t, since the byte sizes below grow quickly: the doubled picture alone takes
  // 1920 * 1080 * 64 = 132710400 bytes for a 1080p input.
  const std::size_t in_px = static_cast<std::size_t>(in_width) * in_height;
  const std::size_t out_px = static_cast<std::size_t>(out_width) * out_height;
  auto buffer = [&](std::unique_ptr<nets::NetBuffer>& to, std::size_t bytes,
                    nets::Storage storage) -> tl::expected<void, EnhanceError> {
    auto b = nets::NetBuffer::make(s->device_, bytes, storage);
    if (!b) return tl::make_unexpected(b.error());
    to = std::move(*b);
    return {};
  };
  // Bytes per pixel follow from the formats: luma is 2, chroma averages 1 because there are half
  // as many values, base is one vec4 of 16, and up is four such vec4s per input pixel. The planes
  // that scale copies to or from are Shared; base_ and up_ are touched by the kernels alone and
  // can be Private.
  for (auto r : {buffer(s->luma_in_, in_px * 2, nets::Storage::Shared),
                 buffer(s->chroma_in_, in_px, nets::Storage::Shared),
                 buffer(s->base_, in_px * 16, nets::Storage::Private),
                 buffer(s->up_, in_px * 64, nets::Storage::Private),
                 buffer(s->luma_out_, out_px * 2, nets::Storage::Shared),
                 buffer(s->chroma_out_, out_px, nets::Storage::Shared)}) {
    if (!r) {
      return fail("No " + std::to_string(2 * in_width) + "x" + std::to_string(2 * in_height) +
                  " texture for the AI upscaler.");
    }
  }
  return s;
}

NeuralScaler::~NeuralScaler() = default;

std::optional<std::string> NeuralScaler::license() const { return std::string(kLicense); }

std::string NeuralScaler::description() const { return network_ + unit_suffix(unit_); }

std::string NeuralScaler::description_for(const std::string& network) {
  return network + unit_suffix(unit_for(network));
}

// Takes effect at the next scale, which builds its parameters afresh; no kernel or buffer has to
// be rebuilt.
void NeuralScaler::set_colour(const std::optional<std::string>& matrix,
                              const std::optional<std::string>& chroma_location) {
  std::tie(kr_, kb_) = coefficients(matrix.value_or(""));
  std::tie(sx_, sy_) = siting(chroma_location.value_or(""));
}

const std::string& NeuralScaler::device_name() const { return device_->name(); }

// Calls on one scaler must not overlap, because they share its buffers, recorder and timing
// totals. A failed call returns an error before the totals are touched.
ScaledPicture NeuralScaler::scale(const Picture& in) {
  const auto t0 = Clock::now();
  // The plane lengths are checked as well as the stated size, since the copies below use those
  // lengths against buffers that make sized for exactly this picture.
  if (in.width != in_width_ || in.height != in_height_ ||
      in.luma.size() != static_cast<std::size_t>(in_width_) * in_height_ ||
      in.chroma.size() != static_cast<std::size_t>(in_width_) * in_height_ / 2) {
    return fail("The AI upscaler takes " + std::to_string(in_width_) + "x" +
                std::to_string(in_height_) + " pictures, not " + std::to_string(in.width) + "x" +
                std::to_string(in.height) + ".");
  }
  std::memcpy(luma_in_->data(), in.luma.data(), in.luma.size() * 2);
  std::memcpy(chroma_in_->data(), in.chroma.data(), in.chroma.size() * 2);
  const int gw = model_width_ / fold_, gh = model_height_ / fold_;
  // Filled by position, so the order must follow Params. The siting sign flips because the kernel
  // moves the reading position, not the sample: with left siting the shift is +0.5 luma pixel, or
  // 0.25 chroma pixel, and luma column 0 reads at 0.25 + 0.25 - 0.5 = 0, exactly on chroma sample
  // 0. For writing, the same siting gives right = 0, so the left column alone counts.
  Params params{static_cast<std::uint32_t>(in_width_),
                static_cast<std::uint32_t>(in_height_),
                static_cast<std::uint32_t>(gw),
                static_cast<std::uint32_t>(gh),
                static_cast<std::uint32_t>(out_width_),
                static_cast<std::uint32_t>(out_height_),
                static_cast<std::uint32_t>(fold_),
                kr_,
                kb_,
                1,
                static_cast<std::uint32_t>(tensor_->in_channels()),
                static_cast<std::uint32_t>(tensor_->out_channels()),
                -sx_ / static_cast<float>(in_width_),
                -sy_ / static_cast<float>(in_height_),
                sx_ + 0.5f,
                sy_ + 0.5f};
  const auto push = std::as_bytes(std::span(&params, 1));
  const nets::NetBuffer* input = tensor_->input().buffer.get();
  const nets::NetBuffer* output = tensor_->output().buffer.get();
  // The order matches the bindings in kPack. For cells past the picture's edge the kernel repeats
  // the last row or column into the network's input, but skips base_, which has no room for the
  // padding.
  const std::array<const nets::NetBuffer*, 4> pack_bufs{luma_in_.get(), chroma_in_.get(),
                                                        base_.get(), input};
  // finish and encode declare three buffers while their kernels are built for four, so the last
  // one is repeated to fill the slot.
  const std::array<const nets::NetBuffer*, 4> finish_bufs{base_.get(), up_.get(), output, output};
  const std::array<const nets::NetBuffer*, 4> encode_bufs{up_.get(), luma_out_.get(),
                                                          chroma_out_.get(), chroma_out_.get()};
  // Called on the spot so that any recording error leaves through one result and gets one message.
  // The order is fixed by the data: the network needs what pack wrote, finish needs the network's
  // output and base_, and encode needs up_.
  auto recorded = [&]() -> tl::expected<void, EnhanceError> {
    if (auto b = recorder_->begin(); !b) return b;
    if (auto r = recorder_->dispatch(*pack_, pack_bufs, push, groups(gw, 16), groups(gh, 16), 1);
        !r) {
      return r;
    }
    if (auto r = tensor_->encode(*recorder_); !r) return r;
    if (auto r = recorder_->dispatch(*finish_, finish_bufs, push, groups(2 * in_width_, 16),
                                     groups(2 * in_height_, 16), 1);
        !r) {
      return r;
    }
    return recorder_->dispatch(*encode_, encode_bufs, push, groups((out_width_ + 1) / 2, 16),
                               groups((out_height_ + 1) / 2, 16), 1);
  }();
  if (!recorded) return fail("The AI upscaler's GPU work failed: " + recorded.error().text());
  if (auto r = recorder_->run(); !r) {
    return fail("The AI upscaler's GPU work failed: " + r.error().text());
  }
  // Taken after the GPU work has succeeded, so the result buffers are complete when copied and a
  // failure uses up no picture.
  std::shared_ptr<Picture> out = pool_.take(out_width_, out_height_);
  std::memcpy(out->luma.data(), luma_out_->data(), out->luma.size() * 2);
  std::memcpy(out->chroma.data(), chroma_out_->data(), out->chroma.size() * 2);
  // Totals add up over successful calls. The wall time starts before the size check and includes
  // the copies in both directions, so it covers more than the GPU time.
  timing_.gpu_ms += recorder_->gpu_ms();
  timing_.wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  timing_.calls += 1;
  return out;
}

// Times the units that are allowed, records the faster one for unit_for and returns its time. If
// neither gives a time, it returns nothing and leaves an earlier choice in place.
std::optional<double> NeuralScaler::median_ms_at(const std::string& network, int in_width,
                                                 int in_height, int out_width, int out_height) {
  const std::string f = forced();
  const bool may_tensor = !student(network) && (accelerated() || f == "tensor");
  auto time_on = [&](NeuralUnit unit) -> std::optional<double> {
    auto scaler = make(network, in_width, in_height, out_width, out_height, unit);
    if (!scaler) {
      if (unit == NeuralUnit::TensorGpu) {
        logf("upscaler: " + network +
             " does not run on the GPU (Metal 4): " + scaler.error().text());
      }
      return std::nullopt;
    }
    Picture ramp = grey_ramp(in_width, in_height);
    // This first run is thrown away, so one-time costs of a new scaler do not enter the figures.
    // Its timing is taken out as well, so the loop starts from fresh totals.
    if (!(*scaler)->scale(ramp)) return std::nullopt;
    (*scaler)->take_ms(true);
    std::vector<double> kept;
    for (int call = 1; call <= 24; ++call) {
      if (!(*scaler)->scale(ramp)) return std::nullopt;
      const double ms = (*scaler)->take_ms(true);
      // A hopeless unit is not timed two dozen times.
      if (ms > 100) return ms;
      // Calls 1 to 4 are dropped as settling time, leaving 20 values. After sorting, index 10 is
      // the upper of the two middle ones, which a few slow outliers hardly move.
      if (call >= 5) kept.push_back(ms);
    }
    std::sort(kept.begin(), kept.end());
    return kept[kept.size() / 2];
  };
  std::optional<double> engine;
  // The engine is left out only when the tensor unit is both forced and allowed. make refuses the
  // engine, so its time stays empty and any tensor time wins.
  if (!(f == "tensor" && may_tensor)) engine = time_on(NeuralUnit::NeuralEngine);
  std::optional<double> tensor;
  if (f != "ane" && f != "gpu" && may_tensor) tensor = time_on(NeuralUnit::TensorGpu);
  if (!engine && !tensor) return std::nullopt;
  // Infinity stands in for a missing time, so an absent unit loses the comparison. Equal times
  // would go to the Neural Engine, since the test is strict.
  const double inf = INFINITY;
  const NeuralUnit unit =
      tensor && *tensor < engine.value_or(inf) ? NeuralUnit::TensorGpu : NeuralUnit::NeuralEngine;
  {
    Units& u = units();
    // Locked for the write alone; holding the lock while timing would block unit_for in other
    // threads for the whole run.
    std::lock_guard guard(u.lock);
    u.chosen[network] = unit;
  }
  if (tensor) {
    logf("upscaler: " + network + " 1080p -> 4K: Neural Engine " +
         (engine ? fmt(2, *engine) + " ms" : std::string("-")) + ", GPU (Metal 4) " +
         fmt(2, *tensor) + " ms" + ": runs on " + unit_text(unit));
  }
  // At least one side is a real time here, because the case with neither has already returned.
  return std::min(engine.value_or(inf), tensor.value_or(inf));
}

// This size is an exact doubling, so encode reads pixels directly and its resampling cost is not
// part of the figure. The call blocks for up to 25 pictures per unit and replaces the network's
// recorded choice.
std::optional<double> NeuralScaler::median_ms(const std::string& network) {
  return median_ms_at(network, 1920, 1080, 3840, 2160);
}

}  // namespace sheenvale
