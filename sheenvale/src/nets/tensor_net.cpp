/*
 * Turns a table of layers into a fixed list of GPU dispatches for a U-shaped convolutional network
 * and runs it. build checks the layers, allocates activations, pushes the steps in execution
 * order, swaps fitting weights for uniform copies and only then compiles the kernels, because the
 * swap adds to their defines. Activations keep channels interleaved inside a one-pixel zero
 * border, so pixel (x, y) starts at ((y + 1) * (w + 2) + x + 1) * c and edge reads need no test.
 * encode replays the steps into a recorder; run adds upload and readback, and its calls must not
 * overlap since they share buffers and recorder_.
 */
#include "sheenvale/nets/tensor_net.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "nets/kernel_source.hpp"
#include "sheenvale/nets/half.hpp"

namespace sheenvale::nets {
namespace {

// One template for the three kernels; each instantiation is the template under a few defines.
// A conv thread computes a 2×2 quad of pixels for CH output channels, so the 2×2 mean of the
// pooled output is made by the thread that finished those four values.
constexpr const char* kTemplate = R"(
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(std430, binding = 0) readonly buffer In { T v[]; } src;
#ifndef WU
#define WU 0
#endif
#ifndef WU2
#define WU2 0
#endif
// WU, WU2: the weights at binding 1 (6) are a uniform buffer of WN (WN2) single-precision fours.
#if WU
layout(std140, binding = 1) uniform Weights { vec4 v[WN]; } wtu;
#define WT(i) wtu.v[(i) >> 2][(i) & 3]
#else
layout(std430, binding = 1) readonly buffer Weights { T v[]; } wts;
#define WT(i) float(wts.v[i])
#endif
#if WU2
layout(std140, binding = 6) uniform Weights2 { vec4 v[WN2]; } wtu2;
#define WT2(i) wtu2.v[(i) >> 2][(i) & 3]
#else
layout(std430, binding = 6) readonly buffer Weights2 { T v[]; } wts2;
#define WT2(i) float(wts2.v[i])
#endif
layout(std430, binding = 2) buffer Out { T v[]; } dst;
layout(std430, binding = 3) readonly buffer Bias { T v[]; } bias;
layout(std430, binding = 4) readonly buffer Res { T v[]; } res;
layout(std430, binding = 7) buffer Pooled { T v[]; } pooled;
layout(push_constant) uniform Conv {
  int w, h, inStride, inOff, outStride, outOff, resStride, resOff, flags;
} p;

float finish(float v, int co, float sc, int flags) {
  if ((flags & 1) != 0) v += float(bias.v[co]);
  if ((flags & 16) != 0) v += sc;
  if ((flags & 2) != 0) v = v > 0.0 ? v : exp(v) - 1.0;
  if ((flags & 4) != 0) v += sc;
  if ((flags & 8) != 0) v = tanh(v);
  return v;
}

#if KIND == 0
void main() {
  int x0 = int(gl_GlobalInvocationID.x) * 2, y0 = int(gl_GlobalInvocationID.y) * 2;
  int c0 = int(gl_GlobalInvocationID.z) * CH;
  if (x0 >= p.w || y0 >= p.h || c0 >= COUT) return;
  int bw = p.w + 2;
  int flags = p.flags;
  if (SCIN > 0 && (flags & 16) == 0) flags |= 4;
  float sum[CH];
  for (int c = 0; c < CH; ++c) sum[c] = 0.0;
  for (int q = 0; q < 4; ++q) {
    int px = x0 + (q & 1), py = y0 + (q >> 1);
    if (px >= p.w || py >= p.h) continue;
    float acc[CH];
    for (int c = 0; c < CH; ++c) acc[c] = 0.0;
    for (int ky = 0; ky < 3; ++ky) {
      for (int kx = 0; kx < 3; ++kx) {
        int base = ((py + ky) * bw + px + kx) * p.inStride + p.inOff;
        int wb = (ky * 3 + kx) * CIN * COUT + c0;
        for (int ci = 0; ci < CIN; ++ci) {
          float a = float(src.v[base + ci]);
          int wi = wb + ci * COUT;
          for (int c = 0; c < CH; ++c) acc[c] += a * WT(wi + c);
        }
      }
    }
    float sc[CH];
    for (int c = 0; c < CH; ++c) sc[c] = 0.0;
#if SCIN > 0
    int rb = ((py + 1) * bw + px + 1) * p.resStride + p.resOff;
    for (int ci = 0; ci < SCIN; ++ci) {
      float r = float(res.v[rb + ci]);
      for (int c = 0; c < CH; ++c) sc[c] += r * WT2(ci * COUT + c0 + c);
    }
#endif
    int ob = ((py + 1) * bw + px + 1) * p.outStride + p.outOff + c0;
    for (int c = 0; c < CH; ++c) {
      float v = finish(acc[c], c0 + c, sc[c], flags);
      dst.v[ob + c] = T(v);
      sum[c] += v;
    }
  }
#if POOL
  int pw = p.w / 2;
  if (x0 / 2 < pw && y0 / 2 < p.h / 2) {
    int pb = ((y0 / 2 + 1) * (pw + 2) + x0 / 2 + 1) * COUT + c0;
    for (int c = 0; c < CH; ++c) pooled.v[pb + c] = T(sum[c] * 0.25);
  }
#endif
}
#elif KIND == 1
void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  int c0 = int(gl_GlobalInvocationID.z) * CH;
  if (x >= p.w || y >= p.h || c0 >= COUT) return;
  int bw = p.w + 2, obw = 2 * p.w + 2;
  for (int ph = 0; ph < 4; ++ph) {
    int dy = ph >> 1, dx = ph & 1;
    float acc[CH];
    for (int c = 0; c < CH; ++c) acc[c] = 0.0;
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        int base = ((y + dy + ty) * bw + x + dx + tx) * p.inStride + p.inOff;
        int wb = ph * 4 * CIN * COUT + (ty * 2 + tx) * CIN * COUT + c0;
        for (int ci = 0; ci < CIN; ++ci) {
          float a = float(src.v[base + ci]);
          int wi = wb + ci * COUT;
          for (int c = 0; c < CH; ++c) acc[c] += a * WT(wi + c);
        }
      }
    }
    int ob = ((2 * y + dy + 1) * obw + 2 * x + dx + 1) * p.outStride + p.outOff + c0;
    for (int c = 0; c < CH; ++c) dst.v[ob + c] = T(finish(acc[c], c0 + c, 0.0, p.flags));
  }
}
#else
void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= p.w || y >= p.h) return;
  int bw = p.w + 2;
  float mid[MID];
  for (int m = 0; m < MID; ++m) mid[m] = 0.0;
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      int base = ((y + ky) * bw + x + kx) * p.inStride + p.inOff;
      int wb = (ky * 3 + kx) * CIN * MID;
      for (int ci = 0; ci < CIN; ++ci) {
        float a = float(src.v[base + ci]);
        for (int m = 0; m < MID; ++m) mid[m] += a * WT(wb + ci * MID + m);
      }
    }
  }
  for (int m = 0; m < MID; ++m) mid[m] = finish(mid[m], m, 0.0, 3);
  int ob = ((y + 1) * bw + x + 1) * p.outStride + p.outOff;
  for (int co = 0; co < COUT; ++co) {
    float v = float(bias.v[MID + co]);
    for (int m = 0; m < MID; ++m) v += mid[m] * WT2(m * COUT + co);
    dst.v[ob + co] = T(tanh(v));
  }
}
#endif
)";

// Threads along x and y in a workgroup. A conv thread covers 2×2 pixels, so one conv group spans
// 16×16 pixels, while the upconv and head kernels take one thread per input pixel.
constexpr std::uint32_t kGroup = 8;

// Picks how many output channels one thread handles, as the largest of 16, 8, 4, 2 and 1 that
// divides cout, so no thread has a partly filled chunk. 48 channels give 16 and three chunks; 24
// give 8 and three chunks; 3 give 1.
int chunk(int cout) {
  for (int c : {16, 8, 4, 2}) {
    if (cout % c == 0) return c;
  }
  return 1;
}

// Rounds up, so a partial group is still launched: 20 items at 8 per group give 3. The surplus
// threads leave through the range test at the top of each kernel's main. n must not be negative,
// as it is cast to unsigned.
std::uint32_t groups(int n, std::uint32_t per) {
  return std::max<std::uint32_t>(1, (static_cast<std::uint32_t>(n) + per - 1) / per);
}

std::string source(Precision precision, const detail::Defines& defines) {
  return detail::kernel_source(precision, defines, kTemplate);
}

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

}  // namespace

// The layer table lives in this frame until build returns, which matters because build works with
// pointers into it; the steps keep the buffers themselves through shared pointers.
tl::expected<std::unique_ptr<TensorNet>, EnhanceError> TensorNet::make(
    std::shared_ptr<gpu::Device> device, const std::string& network, int w, int h) {
  auto layers = load_upscaler_layers(device, network);
  if (!layers) return tl::make_unexpected(layers.error());
  return build(device, layers->table, Names::upscaler(), network, w, h, layers->fold);
}

// Shares build with make and differs in the layer source, the naming scheme and the fold, which is
// fixed at 2 here and read from the loaded layers there.
tl::expected<std::unique_ptr<TensorNet>, EnhanceError> TensorNet::make_agcm(
    std::shared_ptr<gpu::Device> device, const keel::core::json::Value& arrays,
    std::span<const std::byte> blob, std::span<const int> widths, int w, int h) {
  auto layers = load_agcm_layers(device, arrays, blob, widths);
  if (!layers) return tl::make_unexpected(layers.error());
  return build(device, *layers, Names::agcm(), "AGCM+U-Net", w, h, 2);
}

tl::expected<std::unique_ptr<TensorNet>, EnhanceError> TensorNet::build(
    std::shared_ptr<gpu::Device> device, const LayerTable& table, const Names& names,
    const std::string& network, int w, int h, int fold) {
  // The encoder halves the size four times, so both sides must divide by 16 for the 2×2 means to
  // cover the image and for the decoder's doublings to land on the same sizes again. 48 goes 48,
  // 24, 12, 6, 3 and back.
  if (w <= 0 || h <= 0 || w % 16 != 0 || h % 16 != 0) {
    return fail("The GPU network takes multiples of 16, not " + std::to_string(w) + "x" +
                std::to_string(h) + ".");
  }
  // Every buffer index of the kernels is a 32-bit integer.
  if (static_cast<std::int64_t>(w) * h > (std::int64_t{1} << 24)) {
    return fail("The GPU network takes up to 16777216 pixels, not " + std::to_string(w) + "x" +
                std::to_string(h) + ".");
  }
  std::unique_ptr<TensorNet> net(new TensorNet());
  net->device_ = device;
  net->fold_ = fold;
  std::optional<Precision> precision;

  // Looks a layer up and checks it on its own. The first layer asked for settles the precision of
  // the whole network, and later ones must match it, because T is a single type for the buffers
  // within a kernel. The returned pointer is into table.
  auto layer = [&](const std::string& name) -> tl::expected<const TensorLayer*, EnhanceError> {
    auto it = table.find(name);
    if (it == table.end()) return fail(network + " has no " + name + ".");
    const TensorLayer& l = it->second;
    if (!precision) precision = l.precision;
    if (l.precision != *precision || l.cin <= 0 || l.cout <= 0 || l.cout > 1024 || l.cin > 4096) {
      return fail(network + "'s " + name + " does not fit the network.");
    }
    return &l;
  };
  // Each layer must read exactly the channels it is given, so no kernel reads out of range.
  auto fits = [&](const TensorLayer& l, const std::string& name, int cin,
                  int k) -> tl::expected<void, EnhanceError> {
    if (l.cin != cin || l.k != k)
      return fail(network + "'s " + name + " does not fit the network.");
    return {};
  };
  // Allocates one activation with its border included: 64×32 with 48 channels takes 66 * 34 * 48
  // values. It dereferences precision, so at least one layer lookup must have succeeded before the
  // first call.
  auto act = [&](int aw, int ah, int c) -> tl::expected<TensorActivation, EnhanceError> {
    const std::size_t bytes = static_cast<std::size_t>(aw + 2) * static_cast<std::size_t>(ah + 2) *
                              static_cast<std::size_t>(c) * value_bytes(*precision);
    auto b = NetBuffer::make(device, bytes, Storage::Private);
    if (!b) return tl::make_unexpected(b.error());
    return TensorActivation{std::move(*b), aw, ah, c};
  };
// Unwraps an expected into a reference named var, or returns its error from the enclosing function
// or lambda. It expands to several statements and declares var_made, so it needs a braced scope,
// and var is valid only as long as that scope.
#define TRY(var, expr)                                             \
  auto var##_made = (expr);                                        \
  if (!var##_made) return tl::make_unexpected(var##_made.error()); \
  auto& var = *var##_made
// For calls whose value is not needed; the result is confined to the if, so it can be repeated
// within one scope.
#define CHECK(expr) \
  if (auto r = (expr); !r) return tl::make_unexpected(r.error())

  // Defines by kernel name. The name carries the numbers the defines are made from (CH follows
  // from COUT), so steps with equal shapes share one entry and later one pipeline.
  std::map<std::string, detail::Defines> sources;
  auto conv_kernel = [&](int cin, int cout, int scin, int pool) {
    std::string name = "conv_" + std::to_string(cin) + "_" + std::to_string(cout) + "_" +
                       std::to_string(scin) + "_" + std::to_string(pool);
    sources[name] = {{"KIND", 0},    {"CIN", cin},   {"COUT", cout},
                     {"SCIN", scin}, {"POOL", pool}, {"CH", chunk(cout)}};
    return name;
  };
  auto upconv_kernel = [&](int cin, int cout) {
    std::string name = "upconv_" + std::to_string(cin) + "_" + std::to_string(cout);
    sources[name] = {{"KIND", 1}, {"CIN", cin}, {"COUT", cout}, {"CH", chunk(cout)}};
    return name;
  };
  auto head_kernel = [&](int cin, int mid, int cout) {
    std::string name =
        "head_" + std::to_string(cin) + "_" + std::to_string(mid) + "_" + std::to_string(cout);
    sources[name] = {{"KIND", 2}, {"CIN", cin}, {"MID", mid}, {"COUT", cout}};
    return name;
  };
  // The z count is the number of channel chunks, because the workgroups are one thread deep: 48
  // output channels in chunks of 16 give z from 0 to 2, and the kernel starts at channel z * CH.
  auto conv_grid = [](int aw, int ah, int cout) {
    return std::array<std::uint32_t, 3>{groups(aw, 2 * kGroup), groups(ah, 2 * kGroup),
                                        static_cast<std::uint32_t>(cout / chunk(cout))};
  };
  auto block =
      [&](const std::string& b) -> tl::expected<std::array<const TensorLayer*, 3>, EnhanceError> {
    TRY(c0, layer(b + ".conv0"));
    TRY(c1, layer(b + ".conv1"));
    TRY(sc, layer(b + ".shortcut"));
    if (c0->k != 3 || c1->k != 3 || sc->k != 1) {
      return fail(network + "'s " + b + " is not NVIDIA's block.");
    }
    return std::array<const TensorLayer*, 3>{c0, c1, sc};
  };
  // The bits are those of finish: 1 adds the bias, 2 applies ELU, 4 adds the shortcut after the
  // activation, 8 applies tanh and 16 adds the shortcut before the activation. So 19 is bias,
  // shortcut, ELU. With 3 the kernel itself sets bit 4 when SCIN is above zero, giving bias, ELU,
  // shortcut.
  const int second_flags = names.shortcut_first ? 19 : 3;
  std::vector<Step>& steps = net->steps_;
  // A block's two launches: conv0 of X into M, then conv1 of M with X's 1×1 shortcut into
  // channels `off` of `out`, its 2×2 mean into `pooled` when there is one (else `out`).
  auto block_steps = [&](const std::string& name, const std::array<const TensorLayer*, 3>& bl,
                         const TensorActivation& x, const TensorActivation& m,
                         const TensorActivation& out, int off,
                         const TensorActivation* pooled) -> tl::expected<void, EnhanceError> {
    CHECK(fits(*bl[0], name + ".conv0", x.c, 3));
    CHECK(fits(*bl[1], name + ".conv1", m.c, 3));
    CHECK(fits(*bl[2], name + ".shortcut", x.c, 1));
    // The shortcut is added channel by channel to conv1's result, so both must have the same
    // width, and the channels from off onwards must fit in out's stride or they would spill into
    // the next pixel.
    if (bl[2]->cout != bl[1]->cout || off + bl[1]->cout > out.c) {
      return fail(network + "'s " + name + " is not NVIDIA's block.");
    }
    steps.push_back({conv_kernel(bl[0]->cin, bl[0]->cout, 0, 0),
                     conv_grid(x.w, x.h, bl[0]->cout),
                     Conv{x.w, x.h, x.c, 0, m.c, 0, 0, 0, 3},
                     {{0, x.buffer}, {1, bl[0]->weights}, {2, m.buffer}, {3, bl[0]->bias}},
                     nullptr});
    // Reads x again through binding 4 as the shortcut's source, so x must still hold its values
    // when this step runs. The kernel declares binding 7 even with POOL at 0, where it is not
    // written, hence out stands in for a missing pooled buffer.
    steps.push_back({conv_kernel(bl[1]->cin, bl[1]->cout, bl[2]->cin, pooled ? 1 : 0),
                     conv_grid(x.w, x.h, bl[1]->cout),
                     Conv{x.w, x.h, m.c, 0, out.c, off, x.c, 0, second_flags},
                     {{0, m.buffer},
                      {1, bl[1]->weights},
                      {2, out.buffer},
                      {3, bl[1]->bias},
                      {4, x.buffer},
                      {6, bl[2]->weights},
                      {7, pooled ? pooled->buffer : out.buffer}},
                     nullptr});
    return {};
  };

  // These lookups come before the first activation because they set the precision that act needs.
  // They also give the channel counts of the network's input and output.
  TRY(first, layer(names.encoder(0) + ".conv0"));
  TRY(project, layer(names.project));
  TRY(head, layer(names.head));
  net->precision_ = *precision;
  net->in_channels_ = first->cin;
  net->out_channels_ = project->cout;
  TRY(input, act(w, h, net->in_channels_));
  net->input_ = input;

  std::vector<TensorActivation> joined;
  TensorActivation x = net->input_;
  for (int i = 0; i < 4; ++i) {
    const int wi = w >> i, hi = h >> i;
    // The decoder's matching upsample layer is looked up already here, since its width decides how
    // joined is laid out: channels 0 to u - 1 are left for the upsampled data and the encoder
    // writes from u on. With u = 64 and 32 encoder channels, the encoder fills 64 to 95 of 96, and
    // the decoder can read both as one input without a copy step.
    TRY(up, layer(names.upsample(3 - i)));
    TRY(bl, block(names.encoder(i)));
    const int u = up->cout;
    TRY(j, act(wi, hi, u + bl[1]->cout));
    TRY(pooled, act(wi / 2, hi / 2, bl[1]->cout));
    TRY(m, act(wi, hi, bl[0]->cout));
    CHECK(block_steps(names.encoder(i), bl, x, m, j, u, &pooled));
    joined.push_back(j);
    // The next level reads the 2×2 means, while the full-size result stays in j for the decoder.
    x = pooled;
  }
  {
    // The deepest level has nothing to pool or join, so it writes at channel offset 0 into an
    // activation of its own.
    const int w4 = w / 16, h4 = h / 16;
    const std::string name = names.encoder(4);
    TRY(bl, block(name));
    TRY(z, act(w4, h4, bl[1]->cout));
    TRY(m, act(w4, h4, bl[0]->cout));
    CHECK(block_steps(name, bl, x, m, z, 0, nullptr));
    x = z;
  }
  for (int jx = 0; jx < 4; ++jx) {
    // Taken from the back, so the deepest encoder level is joined first: jx = 0 pairs with i = 3,
    // whose layout was sized from the same upsample layer.
    TensorActivation s = joined.back();
    joined.pop_back();
    const std::string up_name = names.upsample(jx);
    TRY(up, layer(up_name));
    CHECK(fits(*up, up_name, x.c, 3));
    if (up->cout > s.c) return fail(network + "'s " + up_name + " does not fit the network.");
    // Nearest doubling then 3×3 becomes four 2×2 convolutions, one per output phase.
    static constexpr int kRows[2][2][2] = {{{0, -1}, {1, 2}}, {{0, 1}, {2, -1}}};
    const std::vector<float> w3 = up->weight_values();
    const std::size_t cin = static_cast<std::size_t>(up->cin),
                      cout = static_cast<std::size_t>(up->cout);
    // Four phases of four taps, each with cin * cout weights, in the order the upconv kernel
    // indexes them: phase, tap, input channel, output channel.
    std::vector<float> phases(16 * cin * cout, 0.0f);
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        for (int ty = 0; ty < 2; ++ty) {
          for (int tx = 0; tx < 2; ++tx) {
            for (std::size_t ci = 0; ci < cin; ++ci) {
              for (std::size_t co = 0; co < cout; ++co) {
                float sum = 0;
                // kRows lists the rows (and likewise columns) of the 3×3 kernel that fall on the
                // same source pixel after doubling; -1 marks an unused place. Output column 2x
                // reads doubled columns 2x - 1, 2x and 2x + 1, which come from source x - 1, x and
                // x, so tap 0 takes kernel column 0 and tap 1 the sum of 1 and 2. Column 2x + 1
                // reads x, x and x + 1, giving {0, 1} and {2}. Each phase thus uses all nine
                // weights once.
                for (int ky : kRows[dy][ty]) {
                  if (ky < 0) continue;
                  for (int kx : kRows[dx][tx]) {
                    if (kx < 0) continue;
                    sum += w3[((static_cast<std::size_t>(ky) * 3 + static_cast<std::size_t>(kx)) *
                                   cin +
                               ci) *
                                  cout +
                              co];
                  }
                }
                const std::size_t phase = static_cast<std::size_t>(dy * 2 + dx);
                const std::size_t tap = static_cast<std::size_t>(ty * 2 + tx);
                phases[((phase * 4 + tap) * cin + ci) * cout + co] =
                    *precision == Precision::Half ? round_half(sum) : sum;
              }
            }
          }
        }
      }
    }
    auto phase_buffer = shared_values(device, phases, *precision);
    if (!phase_buffer) return fail("No Metal buffer.");
    std::shared_ptr<NetBuffer> pw = std::move(*phase_buffer);
    // The grid counts pixels of the small input, as one thread writes the four output pixels of
    // its doubled position. Output starts at channel 0 with stride s.c, so the encoder's channels
    // in s survive; this step must precede the decoder block that reads s.
    steps.push_back({upconv_kernel(up->cin, up->cout),
                     {groups(x.w, kGroup), groups(x.h, kGroup),
                      static_cast<std::uint32_t>(up->cout / chunk(up->cout))},
                     Conv{x.w, x.h, x.c, 0, s.c, 0, 0, 0, names.up_flags},
                     {{0, x.buffer}, {1, pw}, {2, s.buffer}, {3, up->bias}},
                     nullptr});
    const std::string name = names.decoder(jx);
    TRY(bl, block(name));
    TRY(o, act(s.w, s.h, bl[1]->cout));
    TRY(d, act(s.w, s.h, bl[0]->cout));
    // conv0 is checked against s.c here, so a decoder block is accepted only if it expects exactly
    // the upsampled channels plus the encoder's.
    CHECK(block_steps(name, bl, s, d, o, 0, nullptr));
    x = o;
  }
  {
    CHECK(fits(*head, names.head, x.c, 3));
    CHECK(fits(*project, names.project, head->cout, 1));
    // The head kernel holds this many values in a local array in each thread, so the width is
    // bounded more tightly than in layer.
    if (head->cout > 256) return fail(network + "'s " + names.head + " does not fit the network.");
    TRY(out, act(w, h, net->out_channels_));
    net->output_ = out;
    std::vector<float> both = head->bias_values();
    std::vector<float> second = project->bias_values();
    // The head kernel does the 3×3 and the 1×1 projection in one pass with a single bias binding,
    // and finds the projection's bias at MID + co. The order of the two parts is therefore fixed.
    both.insert(both.end(), second.begin(), second.end());
    auto joined_bias = shared_values(device, both, *precision);
    if (!joined_bias) return fail("No Metal buffer.");
    std::shared_ptr<NetBuffer> jb = std::move(*joined_bias);
    // The push flags stay 0 because this kernel does not read them: it applies bias and ELU to the
    // middle values and tanh to the result itself. One thread computes all output channels, so z
    // is 1.
    steps.push_back(
        {head_kernel(head->cin, head->cout, project->cout),
         {groups(w, kGroup), groups(h, kGroup), 1},
         Conv{w, h, x.c, 0, out.c, 0, 0, 0, 0},
         {{0, x.buffer}, {1, head->weights}, {2, out.buffer}, {3, jb}, {6, project->weights}},
         nullptr});
  }
#undef TRY
#undef CHECK

  // On a processor device the weights at bindings 1 and 6 that fit are read from uniform
  // copies in single precision. The counts follow from a kernel's name, so the steps of one
  // kernel agree.
  const std::uint32_t uniform_bytes = uniform_weight_bytes(*device);
  // Keyed by the original buffer, so weights bound by several steps would be copied once.
  std::map<const NetBuffer*, std::shared_ptr<NetBuffer>> copies;
  std::map<std::string, std::uint32_t> uniforms;
  for (Step& step : steps) {
    for (const auto& [slot, flag, count] :
         {std::tuple{1, "WU", "WN"}, std::tuple{6, "WU2", "WN2"}}) {
      auto it = step.buffers.find(slot);
      if (uniform_bytes == 0 || it == step.buffers.end()) continue;
      const std::size_t values = it->second->size() / value_bytes(*precision);
      // The uniform block is an array of vec4, so the count must divide by 4, and the limit is
      // compared in four-byte floats whatever the network's precision. A 3×3 layer of 4 by 8
      // channels has 288 values: 1152 bytes and a WN of 72. Buffers that fail the test stay
      // storage buffers.
      if (values == 0 || values % 4 != 0 || values > uniform_bytes / 4) continue;
      auto& copy = copies[it->second.get()];
      if (!copy) {
        auto made = shared_values(device, read_values(*it->second, *precision), Precision::Single);
        if (!made) return fail("No Metal buffer.");
        copy = std::move(*made);
      }
      it->second = copy;
      auto& mask = uniforms[step.kernel];
      // Steps that share a kernel arrive here repeatedly, and the bit keeps its defines from being
      // added twice. Slots 1 and 6 give bits 2 and 64, so a kernel with both has the mask 66,
      // which is handed to Kernel::make below.
      if ((mask & (1u << slot)) == 0) {
        mask |= 1u << slot;
        sources.at(step.kernel).push_back({flag, 1});
        sources.at(step.kernel).push_back({count, static_cast<int>(values / 4)});
      }
    }
  }

  // One pipeline per distinct kernel; its source is compiled once per process.
  std::map<std::string, std::shared_ptr<Kernel>> made;
  for (Step& step : steps) {
    auto it = made.find(step.kernel);
    if (it == made.end()) {
      // The defines must be final by now, since the source is generated from them and the result
      // is shared by all steps of that name.
      auto spirv = library(source(*precision, sources.at(step.kernel)));
      if (!spirv) return tl::make_unexpected(spirv.error());
      const std::uint32_t gz = 1;
      const auto mask = uniforms.find(step.kernel);
      auto kernel = Kernel::make(device, **spirv, 8, sizeof(Conv), kGroup, kGroup, gz,
                                 mask == uniforms.end() ? 0 : mask->second);
      if (!kernel) return tl::make_unexpected(kernel.error());
      it = made.emplace(step.kernel, std::shared_ptr<Kernel>(std::move(*kernel))).first;
    }
    step.pipeline = it->second;
  }
  net->pipelines_ = made.size();

  auto recorder = Recorder::make(device);
  if (!recorder) return tl::make_unexpected(recorder.error());
  net->recorder_ = std::move(*recorder);
  if (auto b = net->recorder_->begin(); !b) return fail("No Metal command buffer.");
  // The border serves as the zero padding of the convolutions. The kernels write only inside it,
  // so clearing it once here holds for later runs.
  for (const auto& buffer : net->activations()) net->recorder_->zero(*buffer);
  if (auto r = net->recorder_->run(); !r) return tl::make_unexpected(r.error());
  return net;
}

// Collects the distinct activation buffers in order of first use; a buffer often appears as one
// step's output and another's input. Slots 1, 3 and 6 are left out on purpose: they hold weights
// and biases, and build clears whatever this returns.
std::vector<std::shared_ptr<NetBuffer>> TensorNet::activations() const {
  std::vector<std::shared_ptr<NetBuffer>> out;
  std::set<const NetBuffer*> seen;
  auto add = [&](const std::shared_ptr<NetBuffer>& b) {
    if (b && seen.insert(b.get()).second) out.push_back(b);
  };
  add(input_.buffer);
  for (const Step& s : steps_) {
    for (int slot : {0, 2, 4, 7}) {
      if (auto it = s.buffers.find(slot); it != s.buffers.end()) add(it->second);
    }
  }
  add(output_.buffer);
  return out;
}

// Records the steps in the order build pushed them, which is the order the data needs. It uses the
// caller's recorder and neither begins nor runs it.
tl::expected<void, EnhanceError> TensorNet::encode(Recorder& recorder) const {
  for (const Step& s : steps_) {
    // A dispatch takes eight buffers, yet no step sets all eight slots. Empty ones get the step's
    // output buffer, which build gives to each step at slot 2.
    const NetBuffer* fallback = s.buffers.at(2).get();
    std::array<const NetBuffer*, 8> bound{};
    for (int slot = 0; slot < 8; ++slot) {
      auto it = s.buffers.find(slot);
      bound[static_cast<std::size_t>(slot)] = it != s.buffers.end() ? it->second.get() : fallback;
    }
    auto push = std::as_bytes(std::span(&s.conv, 1));
    if (auto r = recorder.dispatch(*s.pipeline, bound, push, s.grid[0], s.grid[1], s.grid[2]); !r) {
      return r;
    }
  }
  return {};
}

// Takes and returns tightly packed rows with interleaved channels, without the border. Input that
// is too short is filled up with zeros and surplus values are ignored.
tl::expected<std::vector<float>, EnhanceError> TensorNet::run(std::span<const float> values) {
  const TensorActivation& in = input_;
  const std::size_t vb = value_bytes(precision_);
  std::vector<std::byte> bytes(in.buffer->size(), std::byte{0});
  const std::size_t bw = static_cast<std::size_t>(in.w) + 2;
  const std::size_t c = static_cast<std::size_t>(in.c);
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      for (std::size_t n = 0; n < c; ++n) {
        const std::size_t from = (static_cast<std::size_t>(y) * in.w + x) * c + n;
        // Shifts by one row and one column to step over the border: with a width of 16 and 4
        // channels, value 0 goes to (1 * 18 + 0 + 1) * 4 = 76. The border itself stays at the
        // zeros the vector was created with.
        const std::size_t to = ((static_cast<std::size_t>(y) + 1) * bw + x + 1) * c + n;
        const float v = from < values.size() ? values[from] : 0.0f;
        if (precision_ == Precision::Half) {
          std::uint16_t h = to_half(v);
          std::memcpy(bytes.data() + to * vb, &h, 2);
        } else {
          std::memcpy(bytes.data() + to * vb, &v, 4);
        }
      }
    }
  }
  if (auto w = write_buffer(device_, *in.buffer, bytes); !w) return tl::make_unexpected(w.error());
  if (auto b = recorder_->begin(); !b) return tl::make_unexpected(b.error());
  if (auto e = encode(*recorder_); !e) return tl::make_unexpected(e.error());
  if (auto r = recorder_->run(); !r) return tl::make_unexpected(r.error());
  // Set only after a successful run, so after a failure it still holds the earlier time.
  gpu_ms_ = recorder_->gpu_ms();
  auto out_bytes = read_buffer(device_, *output_.buffer);
  if (!out_bytes) return tl::make_unexpected(out_bytes.error());
  const TensorActivation& out = output_;
  const std::size_t obw = static_cast<std::size_t>(out.w) + 2;
  const std::size_t oc = static_cast<std::size_t>(out.c);
  std::vector<float> result(static_cast<std::size_t>(out.w) * out.h * oc);
  for (int y = 0; y < out.h; ++y) {
    for (int x = 0; x < out.w; ++x) {
      for (std::size_t n = 0; n < oc; ++n) {
        // The same border offset in reverse, now with the output's own width and channel count,
        // which may differ from the input's.
        const std::size_t from = ((static_cast<std::size_t>(y) + 1) * obw + x + 1) * oc + n;
        float v = 0;
        if (precision_ == Precision::Half) {
          std::uint16_t h = 0;
          std::memcpy(&h, out_bytes->data() + from * vb, 2);
          v = from_half(h);
        } else {
          std::memcpy(&v, out_bytes->data() + from * vb, 4);
        }
        result[(static_cast<std::size_t>(y) * out.w + x) * oc + n] = v;
      }
    }
  }
  return result;
}

}  // namespace sheenvale::nets
