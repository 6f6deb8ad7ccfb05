/*
 * Turns a manifest and its half-float weight file into compute steps that estimate the flow and
 * mask of an in-between picture. make() checks both files, reorders each layer's weights for the
 * kernels and has make_net() compile the pipelines. make_net() allocates one net's buffers and
 * lists its steps: a head chain for each of the two frames, then five blocks from coarse to fine,
 * each fed by the outputs of the earlier ones. Layers, kernel sources and pipelines are shared by
 * the nets of one RifeTensor. run() records one step, taking the bindings it leaves open from the
 * caller.
 */
#include "sheenvale/nets/rife_tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "keel/core/json.hpp"
#include "nets/kernel_source.hpp"
#include "sheenvale/nets/half.hpp"
#include "sheenvale/nets/tensor_layer.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

constexpr std::uintmax_t kMaxManifest = 16u << 20;
constexpr std::uintmax_t kMaxWeights = 1024u << 20;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

// The fixed kernel source of the net; each kernel is this text under its own defines.
constexpr const char* kRifeSource = R"(
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(push_constant) uniform Params {
  int w, h, iw, ih, outOff, outStride, inEye, outEye;
  int W, H, pw, ph, s, nprev, cin;
  float time;
  int unused;
  int sc[5];
} p;

float leaky(float v) { return v >= 0.0 ? v : 0.2 * v; }

#ifndef WU
#define WU 0
#endif
#ifndef CPU
#define CPU 0
#endif
// T4: four values of T (HALF: T is a half float).
#ifndef HALF
#define HALF 0
#endif
#if HALF
#define T4 f16vec4
#else
#define T4 vec4
#endif
// WU: the weights are a uniform buffer of WN single-precision fours and the biases single
// floats (on processor devices a uniform read is one load, a storage read a loop over lanes).
#if KIND == 0 || KIND == 1 || KIND == 2
layout(std430, binding = 0) readonly buffer In { T v[]; } src;
#if WU
layout(std140, binding = 1) uniform Wt { vec4 v[WN]; } wtu;
layout(std430, binding = 3) readonly buffer Bias { float v[]; } bias;
#if CIN % 4 == 0
// The same input read four channels at a time.
#define SRC4 1
layout(std430, binding = 0) readonly buffer In4 { T4 v[]; } src4;
#endif
#else
layout(std430, binding = 1) readonly buffer Wt { T v[]; } wts;
layout(std430, binding = 3) readonly buffer Bias { T v[]; } bias;
#endif
#endif
#if KIND == 0 || KIND == 1
layout(std430, binding = 2) writeonly buffer Out { T v[]; } dst;
#endif
#if KIND == 2
layout(std430, binding = 2) writeonly buffer Flow { T v[]; } flow;
layout(std430, binding = 5) readonly buffer Whole { T v[]; } whole;
layout(std430, binding = 6) writeonly buffer Mask { T v[]; } mask;
#endif
#if KIND == 3 || KIND == 4 || KIND == 5
layout(std430, binding = 0) readonly buffer Earlier { T v[]; } fa;
layout(std430, binding = 1) readonly buffer Later { T v[]; } fb;
#if CPU
// The same frames and block outputs read four channels at a time (one loop over the lanes
// instead of four on processor devices).
layout(std430, binding = 0) readonly buffer Earlier4 { T4 v[]; } fa4;
layout(std430, binding = 1) readonly buffer Later4 { T4 v[]; } fb4;
#endif
#endif
#if KIND == 3 || KIND == 4
layout(std430, binding = 2) writeonly buffer Out { T v[]; } dst;
layout(std430, binding = 4) readonly buffer O0 { T v[]; } o0;
layout(std430, binding = 5) readonly buffer O1 { T v[]; } o1;
layout(std430, binding = 6) readonly buffer O2 { T v[]; } o2;
layout(std430, binding = 7) readonly buffer O3 { T v[]; } o3;
layout(std430, binding = 8) readonly buffer O4 { T v[]; } o4;
layout(std430, binding = 9) writeonly buffer Whole { T v[]; } whole;
#if CPU
layout(std430, binding = 4) readonly buffer O0q { T4 v[]; } o0q;
layout(std430, binding = 5) readonly buffer O1q { T4 v[]; } o1q;
layout(std430, binding = 6) readonly buffer O2q { T4 v[]; } o2q;
layout(std430, binding = 7) readonly buffer O3q { T4 v[]; } o3q;
layout(std430, binding = 8) readonly buffer O4q { T4 v[]; } o4q;
#endif
#endif
#if KIND == 4 && WU
layout(std140, binding = 10) uniform Wt { vec4 v[WN]; } wtu;
layout(std430, binding = 11) readonly buffer Bias { float v[]; } bias;
#elif KIND == 4
layout(std430, binding = 10) readonly buffer Wt { T v[]; } wts;
layout(std430, binding = 11) readonly buffer Bias { T v[]; } bias;
#endif
#if WU
#define WT(i) wtu.v[(i) >> 2][(i) & 3]
#else
#define WT(i) float(wts.v[i])
#endif
#if KIND == 5
layout(std430, binding = 2) readonly buffer Flow { T v[]; } flow;
layout(std430, binding = 10) buffer Sums { uint v[]; } sums;
#endif

#if KIND == 3 || KIND == 4 || KIND == 5
// One channel of a frame slot at work pixel (x, y) of `eye`.
float frame_at(bool later, int eye, int x, int y, int c) {
  int i = eye * (p.W + 2) * (p.H + 2) * 8 + ((y + 1) * (p.W + 2) + x + 1) * 8 + c;
  return later ? float(fb.v[i]) : float(fa.v[i]);
}
#if CPU
// Channels 4g .. 4g + 3 of a frame slot at work pixel (x, y) of `eye`.
vec4 frame4(bool later, int eye, int x, int y, int g) {
  int i = eye * (p.W + 2) * (p.H + 2) * 2 + ((y + 1) * (p.W + 2) + x + 1) * 2 + g;
  return later ? vec4(fb4.v[i]) : vec4(fa4.v[i]);
}
#endif
// Bilinear sample of channels c0 .. c0 + n - 1 of a frame, the position clamped to the picture.
void frame_sample(bool later, int eye, float x, float y, int c0, int n, out float r[8]) {
  x = clamp(x, 0.0, float(p.W - 1));
  y = clamp(y, 0.0, float(p.H - 1));
  int x0 = int(floor(x)), y0 = int(floor(y));
  int x1 = min(x0 + 1, p.W - 1), y1 = min(y0 + 1, p.H - 1);
  float fx = x - float(x0), fy = y - float(y0);
#if CPU
  // c0 is a multiple of four.
  for (int q = 0; 4 * q < n; ++q) {
    int g = (c0 >> 2) + q;
    vec4 a = mix(frame4(later, eye, x0, y0, g), frame4(later, eye, x1, y0, g), fx);
    vec4 b = mix(frame4(later, eye, x0, y1, g), frame4(later, eye, x1, y1, g), fx);
    vec4 m = mix(a, b, fy);
    for (int k = 0; k < 4 && 4 * q + k < n; ++k) r[4 * q + k] = m[k];
  }
#else
  for (int c = 0; c < n; ++c) {
    float a = mix(frame_at(later, eye, x0, y0, c0 + c), frame_at(later, eye, x1, y0, c0 + c), fx);
    float b = mix(frame_at(later, eye, x0, y1, c0 + c), frame_at(later, eye, x1, y1, c0 + c), fx);
    r[c] = mix(a, b, fy);
  }
#endif
}
#endif

#if KIND == 3 || KIND == 4
float block_value(int j, int i) {
  if (j == 0) return float(o0.v[i]);
  if (j == 1) return float(o1.v[i]);
  if (j == 2) return float(o2.v[i]);
  if (j == 3) return float(o3.v[i]);
  return float(o4.v[i]);
}
#if CPU
vec4 block4(int j, int i) {
  if (j == 0) return vec4(o0q.v[i]);
  if (j == 1) return vec4(o1q.v[i]);
  if (j == 2) return vec4(o2q.v[i]);
  if (j == 3) return vec4(o3q.v[i]);
  return vec4(o4q.v[i]);
}
#endif
// Bilinear sample of channels c0 .. c0 + n - 1 of block j's output at work pixel q.
void block_sample(int j, int eye, int qx, int qy, int c0, int n, out float r[9]) {
  int s = p.sc[j];
  int bw = p.W / s, bh = p.H / s;
  float x = min(max((float(qx) + 0.5) / float(s) - 0.5, 0.0), float(bw - 1));
  float y = min(max((float(qy) + 0.5) / float(s) - 0.5, 0.0), float(bh - 1));
  int x0 = int(floor(x)), y0 = int(floor(y));
  int x1 = min(x0 + 1, bw - 1), y1 = min(y0 + 1, bh - 1);
  float fx = x - float(x0), fy = y - float(y0);
  int base = eye * bw * bh * 16;
#if CPU
  // In fours: c0 is a multiple of four and every pixel has 16 channels.
  for (int q = 0; 4 * q < n; ++q) {
    int g = (c0 >> 2) + q;
    vec4 a = mix(block4(j, (base >> 2) + (y0 * bw + x0) * 4 + g),
                 block4(j, (base >> 2) + (y0 * bw + x1) * 4 + g), fx);
    vec4 b = mix(block4(j, (base >> 2) + (y1 * bw + x0) * 4 + g),
                 block4(j, (base >> 2) + (y1 * bw + x1) * 4 + g), fx);
    vec4 m = mix(a, b, fy);
    for (int k = 0; k < 4 && 4 * q + k < n; ++k) r[4 * q + k] = m[k];
  }
#else
  for (int c = 0; c < n; ++c) {
    float a = mix(block_value(j, base + (y0 * bw + x0) * 16 + c0 + c),
                  block_value(j, base + (y0 * bw + x1) * 16 + c0 + c), fx);
    float b = mix(block_value(j, base + (y1 * bw + x0) * 16 + c0 + c),
                  block_value(j, base + (y1 * bw + x1) * 16 + c0 + c), fx);
    r[c] = mix(a, b, fy);
  }
#endif
}
// The 32 input channels of a block at work pixel q, and the flow so far there.
void assemble_at(int eye, int qx, int qy, out float c[32], out float f[4]) {
  for (int k = 0; k < 4; ++k) f[k] = 0.0;
  float r[9];
  for (int j = 0; j < p.nprev; ++j) {
    block_sample(j, eye, qx, qy, 0, 4, r);
    for (int k = 0; k < 4; ++k) f[k] += float(p.sc[j]) * r[k];
  }
  float e[8], l[8];
  frame_sample(false, eye, float(qx) + f[0], float(qy) + f[1], 0, 8, e);
  frame_sample(true, eye, float(qx) + f[2], float(qy) + f[3], 0, 8, l);
  for (int k = 0; k < 3; ++k) { c[k] = e[k]; c[3 + k] = l[k]; }
  for (int k = 0; k < 4; ++k) { c[6 + k] = e[4 + k]; c[10 + k] = l[4 + k]; }
  c[14] = p.time;
  for (int k = 15; k < 32; ++k) c[k] = 0.0;
  if (p.nprev > 0) {
    block_sample(p.nprev - 1, eye, qx, qy, 4, 9, r);
    for (int k = 0; k < 9; ++k) c[15 + k] = r[k];
    for (int k = 0; k < 4; ++k) c[24 + k] = f[k] / float(p.s);
  }
}
void write_whole(int eye, int qx, int qy, float f[4]) {
  int plane = p.W * p.H;
  int i = eye * 4 * plane + qy * p.W + qx;
  for (int k = 0; k < 4; ++k) whole.v[i + k * plane] = T(f[k]);
}
#endif

#if KIND == 0 || KIND == 1 || KIND == 2
// Adds one kernel tap's CIN inputs at `base`, weighted from `wb`, to the CT sums.
void add_taps(inout float acc[CT], int base, int wb) {
#if SRC4
  for (int ci = 0; ci < CIN; ci += 4) {
    vec4 a4 = vec4(src4.v[(base + ci) >> 2]);
    for (int q = 0; q < 4; ++q) {
      int wi = wb + (ci + q) * COUT;
      for (int c = 0; c < CT; ++c) acc[c] += a4[q] * WT(wi + c);
    }
  }
#else
  for (int ci = 0; ci < CIN; ++ci) {
    float a = float(src.v[base + ci]);
    int wi = wb + ci * COUT;
    for (int c = 0; c < CT; ++c) acc[c] += a * WT(wi + c);
  }
#endif
}
#endif

#if KIND == 0
// 3×3 convolution of stride STRIDE over the bordered input, bias, residual, leaky ReLU.
void main() {
  const int groups = COUT / CT;
  int gz = int(gl_WorkGroupID.z);
  int eye = gz / groups, c0 = (gz % groups) * CT;
  int x0 = int(gl_WorkGroupID.x) * TW, y0 = int(gl_WorkGroupID.y) * TH;
  int ibw = p.iw + 2, obw = p.w + 2;
  for (int t = int(gl_LocalInvocationID.x); t < TW * TH; t += int(gl_WorkGroupSize.x)) {
    int x = x0 + t % TW, y = y0 + t / TW;
    if (x >= p.w || y >= p.h) continue;
    float acc[CT];
    for (int c = 0; c < CT; ++c) acc[c] = float(bias.v[c0 + c]);
    for (int ky = 0; ky < 3; ++ky) {
      for (int kx = 0; kx < 3; ++kx) {
        int base = eye * p.inEye + ((y * STRIDE + ky) * ibw + x * STRIDE + kx) * CIN;
        int wb = (ky * 3 + kx) * CIN * COUT + c0;
        add_taps(acc, base, wb);
      }
    }
#if RES
    int rb = eye * p.inEye + ((y + 1) * ibw + x + 1) * CIN + c0;
    for (int c = 0; c < CT; ++c) acc[c] += float(src.v[rb + c]);
#endif
    int ob = eye * p.outEye + ((y + 1) * obw + x + 1) * COUT + c0;
    for (int c = 0; c < CT; ++c) dst.v[ob + c] = T(leaky(acc[c]));
  }
}
#elif KIND == 1 || KIND == 2
// Transposed 4×4 convolution of stride 2 as four 2×2 convolutions, one a phase.
void main() {
  const int groups = COUT / CT;
  int gz = int(gl_WorkGroupID.z);
  int eye = gz / (4 * groups), rest = gz % (4 * groups);
  int phase = rest / groups, c0 = (rest % groups) * CT;
  int py = phase / 2, px = phase % 2;
  int x0 = int(gl_WorkGroupID.x) * TW, y0 = int(gl_WorkGroupID.y) * TH;
  int ibw = p.iw + 2;
  for (int t = int(gl_LocalInvocationID.x); t < TW * TH; t += int(gl_WorkGroupSize.x)) {
    int ix = x0 + t % TW, iy = y0 + t / TW;
    if (ix >= p.iw || iy >= p.ih) continue;
    float acc[CT];
    for (int c = 0; c < CT; ++c) acc[c] = float(bias.v[c0 + c]);
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        int base = eye * p.inEye + ((iy + py + ty) * ibw + ix + px + tx) * CIN;
        int wb = ((phase * 2 + ty) * 2 + tx) * CIN * COUT + c0;
        add_taps(acc, base, wb);
      }
    }
    int ox = 2 * ix + px, oy = 2 * iy + py;
#if KIND == 2
    int ww = 2 * p.w, plane = ww * 2 * p.h;
    for (int k = 0; k < 20; ++k) {
      int X = 2 * ox + (k & 1), Y = 2 * oy + ((k >> 1) & 1), ch = k / 4;
      if (ch < 4) {
        int i = eye * 4 * plane + ch * plane + Y * ww + X;
        flow.v[i] = T(float(whole.v[i]) + acc[k]);
      } else {
        mask.v[eye * plane + Y * ww + X] = T(acc[k]);
      }
    }
#elif SHUFFLE == 0
    int ob = eye * p.outEye + ((oy + 1) * (p.w + 2) + ox + 1) * p.outStride + p.outOff;
    for (int c = 0; c < CT; ++c) {
      if (c0 + c < REAL) dst.v[ob + c0 + c] = T(acc[c]);
    }
#else
    int ww = 2 * p.w;
    for (int c = 0; c < CT; ++c) {
      int k = c0 + c;
      if (k >= REAL) continue;
      int X = 2 * ox + (k & 1), Y = 2 * oy + ((k >> 1) & 1);
      dst.v[eye * p.outEye + (Y * ww + X) * 16 + k / 4] = T(acc[c]);
    }
#endif
  }
}
#elif KIND == 3
// A block's input at 1 / s of the work size, bordered.
void main() {
  int gx = int(gl_GlobalInvocationID.x), gy = int(gl_GlobalInvocationID.y);
  int eye = int(gl_GlobalInvocationID.z);
  if (gx >= p.pw || gy >= p.ph) return;
  float x = max((float(gx) + 0.5) * float(p.W) / float(p.pw) - 0.5, 0.0);
  float y = max((float(gy) + 0.5) * float(p.H) / float(p.ph) - 0.5, 0.0);
  x = min(x, float(p.W - 1));
  y = min(y, float(p.H - 1));
  int x0 = int(floor(x)), y0 = int(floor(y));
  int x1 = min(x0 + 1, p.W - 1), y1 = min(y0 + 1, p.H - 1);
  float fx = x - float(x0), fy = y - float(y0);
  float sum[32];
  for (int k = 0; k < 32; ++k) sum[k] = 0.0;
  float c[32], f[4];
  for (int n = 0; n < 4; ++n) {
    float wgt = ((n & 1) != 0 ? fx : 1.0 - fx) * ((n & 2) != 0 ? fy : 1.0 - fy);
    if (wgt == 0.0) continue;
    assemble_at(eye, (n & 1) != 0 ? x1 : x0, (n & 2) != 0 ? y1 : y0, c, f);
    for (int k = 0; k < 32; ++k) sum[k] += wgt * c[k];
  }
  int n = p.nprev == 0 ? 16 : 28;
  int o = eye * (p.pw + 2) * (p.ph + 2) * p.cin + ((gy + 1) * (p.pw + 2) + gx + 1) * p.cin;
  for (int k = 0; k < n; ++k) dst.v[o + k] = T(sum[k]);
  if (p.s == 1 && p.nprev > 0 && p.pw == p.W) {
    float g[4];
    for (int k = 0; k < 4; ++k) g[k] = sum[24 + k] * float(p.s);
    write_whole(eye, gx, gy, g);
  }
}
#elif KIND == 4
// The last block's input computed into group memory, then its first convolution.
const int TWW = 2 * TW + 1, THH = 2 * TH + 1;
shared uint tile[TWW * THH * 16];
void main() {
  int eye = int(gl_WorkGroupID.z);
  int ox0 = int(gl_WorkGroupID.x) * TW, oy0 = int(gl_WorkGroupID.y) * TH;
  int sx = 2 * ox0 - 1, sy = 2 * oy0 - 1;
  int n = int(gl_WorkGroupSize.x);
  for (int t = int(gl_LocalInvocationID.x); t < TWW * THH; t += n) {
    int lx = t % TWW, ly = t / TWW;
    int qx = sx + lx, qy = sy + ly;
    float c[32], f[4];
    for (int k = 0; k < 32; ++k) c[k] = 0.0;
    if (qx >= 0 && qy >= 0 && qx < p.W && qy < p.H) {
      assemble_at(eye, qx, qy, c, f);
      if (lx >= 1 && ly >= 1 && p.nprev > 0) write_whole(eye, qx, qy, f);
    }
    for (int k = 0; k < 16; ++k) tile[t * 16 + k] = packHalf2x16(vec2(c[2 * k], c[2 * k + 1]));
  }
  barrier();
  for (int t = int(gl_LocalInvocationID.x); t < TW * TH; t += n) {
    int ox = ox0 + t % TW, oy = oy0 + t / TW;
    if (ox >= p.w || oy >= p.h) continue;
    float acc[COUT];
    for (int c = 0; c < COUT; ++c) acc[c] = float(bias.v[c]);
    for (int ky = 0; ky < 3; ++ky) {
      for (int kx = 0; kx < 3; ++kx) {
        int base = ((2 * (t / TW) + ky) * TWW + 2 * (t % TW) + kx) * 16;
        int wb = (ky * 3 + kx) * 32 * COUT;
        for (int k = 0; k < 16; ++k) {
          vec2 a = unpackHalf2x16(tile[base + k]);
          int wi = wb + 2 * k * COUT;
          for (int c = 0; c < COUT; ++c) {
            acc[c] += a.x * WT(wi + c);
          }
          for (int c = 0; c < COUT; ++c) {
            acc[c] += a.y * WT(wi + COUT + c);
          }
        }
      }
    }
    int ob = eye * p.outEye + ((oy + 1) * (p.w + 2) + ox + 1) * p.outStride;
    for (int c = 0; c < COUT; ++c) dst.v[ob + c] = T(leaky(acc[c]));
  }
}
#elif KIND == 5
// Scene-cut sums at every fourth work pixel each way.
void main() {
  int gx = int(gl_GlobalInvocationID.x), gy = int(gl_GlobalInvocationID.y);
  int eye = int(gl_GlobalInvocationID.z);
  if (gx >= p.pw || gy >= p.ph) return;
  int x = 4 * gx, y = 4 * gy, plane = p.W * p.H;
  int i = eye * 4 * plane + y * p.W + x;
  float f0 = float(flow.v[i]), f1 = float(flow.v[i + plane]);
  float f2 = float(flow.v[i + 2 * plane]), f3 = float(flow.v[i + 3 * plane]);
  float a[8], b[8];
  frame_sample(false, eye, float(x) + f0, float(y) + f1, 0, 3, a);
  frame_sample(true, eye, float(x) + f2, float(y) + f3, 0, 3, b);
  float warped = 0.0, raw = 0.0;
  for (int c = 0; c < 3; ++c) {
    warped += abs(a[c] - b[c]);
    raw += abs(frame_at(false, eye, x, y, c) - frame_at(true, eye, x, y, c));
  }
  atomicAdd(sums.v[3 * eye], uint(floor(warped / 3.0 * 4096.0 + 0.5)));
  atomicAdd(sums.v[3 * eye + 1], uint(floor(raw / 3.0 * 4096.0 + 0.5)));
  atomicAdd(sums.v[3 * eye + 2], 1u);
}
#endif
)";

using detail::Defines;

// Rounds n / per up and gives at least 1, so a dispatch is not empty: cover(17, 16) is 2 and
// cover(0, 16) is 1. The kernels themselves skip the pixels of a last tile that lie past the edge.
std::uint32_t cover(int n, int per) {
  return static_cast<std::uint32_t>(std::max(1, (n + per - 1) / per));
}

// One more than the highest binding in the kernel text, which is 11 for the bias of the fused
// kernel. run() fills every slot below this number, and Kernel::make is told the same count.
constexpr int kBindings = 12;

}  // namespace

// Picks the tile of pixels one group covers and `ct`, the output channels it makes per pixel.
// Starting from all channels, ct is halved while the dispatch would have fewer than 32 groups an
// eye, so that small pictures still spread over several groups. With cout 64 on 16×16 the tile is
// 16×8, which makes 2 groups; ct goes 64, 32, 16 and ends at 8 groups. At 128×128 there are 128
// groups from the start and ct stays 64.
RifeTiles rife_tiles(int cout, int w, int h, bool transposed) {
  RifeTiles t;
  // The size is rounded up before the cap, so a narrow picture gets a tile of about its own width:
  // with cout 16, w 20 gives 24 and w 100 gives the cap of 32.
  t.tw = std::min((w + 7) / 8 * 8, cout <= 16 ? 32 : 16);
  t.th = std::min((h + 3) / 4 * 4, 8);
  t.tw = std::max(t.tw, 8);
  t.th = std::max(t.th, 4);
  t.ct = cout;
  // Only multiples of 16 above 16 are split. Each value that gets halved is a multiple of 16, so
  // cout / ct stays exact: 48 becomes 24 and stops there, since 24 is no multiple of 16.
  if (cout > 16 && cout % 16 == 0) {
    const long tiles = static_cast<long>(cover(w, t.tw)) * cover(h, t.th);
    // A transposed convolution dispatches each tile four times, once a phase, so 8 groups counted
    // here are 32 in the dispatch; a plain one has to reach 32 by itself.
    const long limit = transposed ? 7 : 31;
    while (tiles * (cout / t.ct) <= limit) {
      t.ct /= 2;
      if (t.ct <= 16 || t.ct % 16 != 0) break;
    }
  }
  return t;
}

// Reorders a layer from [input][ky][kx][output] to the order add_taps() walks, with the output
// channel still running fastest: [ky][kx][input][output] for k 3 and
// [phase][ty][tx][input][output] for k 4. Gives nullopt for another k, a negative count, a size
// that overflows or a source shorter than k * k * cin * cout. Extra source values are ignored, and
// a count of zero gives an empty result.
std::optional<std::vector<std::uint16_t>> rearrange_rife(int k, int cin, int cout,
                                                         std::span<const std::uint16_t> from) {
  if ((k != 3 && k != 4) || cin < 0 || cout < 0) return std::nullopt;
  const std::size_t ci_n = static_cast<std::size_t>(cin), co_n = static_cast<std::size_t>(cout);
  const std::size_t kk = static_cast<std::size_t>(k) * static_cast<std::size_t>(k);
  std::size_t count = 0;
  if (__builtin_mul_overflow(kk, ci_n, &count) || __builtin_mul_overflow(count, co_n, &count) ||
      from.size() < count) {
    return std::nullopt;
  }
  std::vector<std::uint16_t> to(count);
  if (k == 3) {
    for (std::size_t ci = 0; ci < ci_n; ++ci) {
      for (std::size_t ky = 0; ky < 3; ++ky) {
        for (std::size_t kx = 0; kx < 3; ++kx) {
          for (std::size_t co = 0; co < co_n; ++co) {
            // With cin 2 and cout 4, tap (ky 1, kx 2) of input 1 moves from ((1 * 3 + 1) * 3 + 2)
            // * 4 = 56 to ((1 * 3 + 2) * 2 + 1) * 4 = 44.
            to[((ky * 3 + kx) * ci_n + ci) * co_n + co] =
                from[((ci * 3 + ky) * 3 + kx) * co_n + co];
          }
        }
      }
    }
    return to;
  }
  // Output pixel 2i + p takes kernel taps 3 and 1 (p 0) or 2 and 0 (p 1).
  static constexpr std::size_t kTap[2][2] = {{3, 1}, {2, 0}};
  // The two inputs behind output 2i + p are i - 1 + p and i + p, and ty and tx number them in that
  // order, matching the kernel, whose 2×2 window starts one pixel earlier for phase 0. Output 5 is
  // i 2 with p 1: input 2 through tap 2 and input 3 through tap 0.
  for (std::size_t py = 0; py < 2; ++py) {
    for (std::size_t px = 0; px < 2; ++px) {
      const std::size_t phase = py * 2 + px;
      for (std::size_t ty = 0; ty < 2; ++ty) {
        for (std::size_t tx = 0; tx < 2; ++tx) {
          for (std::size_t ci = 0; ci < ci_n; ++ci) {
            for (std::size_t co = 0; co < co_n; ++co) {
              to[(((phase * 2 + ty) * 2 + tx) * ci_n + ci) * co_n + co] =
                  from[((ci * 4 + kTap[py][ty]) * 4 + kTap[px][tx]) * co_n + co];
            }
          }
        }
      }
    }
  }
  return to;
}

// Gives nullopt without a shader folder. Otherwise the two candidates are a rife folder inside it
// and one beside it. make() turns nullopt into its error about missing weights.
std::optional<fs::path> RifeTensor::manifest_url(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  return detail::paired_manifest(
      {*folder / "rife" / "rife-lite.json", *folder / ".." / "rife" / "rife-lite.json"});
}

std::optional<fs::path> RifeTensor::manifest_url() { return manifest_url(shader_directory()); }

// Lists 4 head layers and 11 for each of 5 blocks, 59 names in all. make_net() looks up the same
// names, so a layer added there belongs here too.
std::vector<std::string> RifeTensor::required_layers() {
  std::vector<std::string> names = {"head.cnn0", "head.cnn1", "head.cnn2", "head.cnn3"};
  for (int j = 0; j < 5; ++j) {
    const std::string b = "block" + std::to_string(j);
    names.push_back(b + ".conv0");
    names.push_back(b + ".conv1");
    for (int r = 0; r < 8; ++r) names.push_back(b + ".res" + std::to_string(r));
    names.push_back(b + ".last");
  }
  return names;
}

tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> RifeTensor::make(
    std::shared_ptr<gpu::Device> device, int W, int H) {
  return make(std::move(device), W, H, manifest_url());
}

// Reads the manifest and the .bin file of the same stem beside it, checks each layer against the
// length of the data before copying it, and uploads it. The make_net(1, true) at the end checks
// that the layers fit together and compiles the kernels; the net it returns is dropped. A failure
// at any step returns an error and no half-filled object.
tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> RifeTensor::make(
    std::shared_ptr<gpu::Device> device, int W, int H, const std::optional<fs::path>& manifest) {
  // The size is checked before any file is looked at.
  if (W <= 0 || H <= 0 || W % 128 != 0 || H % 128 != 0) {
    return fail("Frame interpolation's work size " + std::to_string(W) + "x" + std::to_string(H) +
                " is not in 128s.");
  }
  if (!manifest) return fail("Frame interpolation's weights rife-lite.json and .bin are missing.");
  auto text = detail::read_file(*manifest, kMaxManifest);
  if (!text) return tl::make_unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error().text());
  // A document whose top level is not an object becomes an empty one, so it is refused further
  // down as an unexpected network and not as a parse error.
  json::Value doc = parsed->is_object() ? std::move(*parsed) : json::Value::object();
  fs::path bin_path = *manifest;
  bin_path.replace_extension("bin");
  auto bin = detail::read_file(bin_path, kMaxWeights);
  if (!bin) return tl::make_unexpected(bin.error());

  const std::string unexpected = "rife-lite.json is not the network frame interpolation expects.";
  const json::Value* layers = json::lenient::member(doc, "layers");
  const json::Value* scales = json::lenient::member(doc, "scales");
  bool ok = layers && layers->is_array() && scales && scales->is_array() && scales->size() == 5;
  if (ok) {
    for (const json::Value& l : *layers) ok = ok && l.is_object();
  }
  std::unique_ptr<RifeTensor> net(new RifeTensor());
  if (ok) {
    for (std::size_t i = 0; i < 5 && ok; ++i) {
      auto s = detail::exact_integer((*scales)[i]);
      // A block works at W / scale: a scale that is not a positive divisor of 128 cannot work.
      ok = s && *s > 0 && *s <= 128;
      if (ok) net->scales_[i] = static_cast<int>(*s);
    }
  }
  if (!ok) return fail(unexpected);
  net->device_ = device;
  net->w_ = W;
  net->h_ = H;
  // The number of bytes a uniform buffer may hold, with 0 keeping weights in storage buffers. It
  // has to be set before the layer loop, where fits_uniform() reads it.
  net->uniform_limit_ = uniform_weight_bytes(*device);
  // run() binds this to each slot that neither the step nor the caller fills.
  auto none = NetBuffer::make(device, 16, Storage::Private);
  if (!none) return fail("No Metal buffer.");
  net->none_ = std::move(*none);

  const Precision precision = storage_precision(*device);
  const std::string out_of_range = "rife-lite.json: a layer out of range.";
  const std::uint64_t length = bin->size();
  for (const json::Value& l : *layers) {
    const json::Value* name_v = json::lenient::member(l, "name");
    auto name = name_v ? json::lenient::get_string(*name_v) : std::nullopt;
    std::array<std::int64_t, 6> n{};
    bool good = name.has_value();
    // The order of these keys is the order in which `n` is unpacked below. weight and bias are
    // byte offsets into the .bin file, the other four are plain numbers.
    const char* keys[] = {"cin", "cout", "k", "stride", "weight", "bias"};
    for (std::size_t i = 0; i < 6 && good; ++i) {
      const json::Value* v = json::lenient::member(l, keys[i]);
      auto value = v ? detail::exact_integer(*v) : std::nullopt;
      good = value && *value >= 0;
      if (good) n[i] = *value;
    }
    if (!good) return fail(out_of_range);
    if (!plain_layer_name(*name)) {
      return fail("rife-lite.json: a layer name holds more than letters, digits, \".\" and \"_\".");
    }
    const auto [cin, cout, k, stride, weight, bias] = n;
    if (k != 3 && k != 4) {
      return fail("rife-lite.json: the layer " + *name + " has a kernel of " + std::to_string(k) +
                  "; only 3 and 4 are known.");
    }
    std::uint64_t count = 0;
    // Each bound guards a later step: the numbers are cast to int, cin * cout * k * k must not
    // wrap, and weights and biases, two bytes a value, must lie within the file. A 3×3 layer from
    // 16 to 16 channels has 2304 weights, so 4608 bytes from `weight` on.
    if (cin > std::numeric_limits<int>::max() || cout > std::numeric_limits<int>::max() ||
        stride > 16 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(cin), static_cast<std::uint64_t>(cout),
                               &count) ||
        __builtin_mul_overflow(count, static_cast<std::uint64_t>(k * k), &count) ||
        !detail::inside(static_cast<std::uint64_t>(weight), count, 2, length) ||
        !detail::inside(static_cast<std::uint64_t>(bias), static_cast<std::uint64_t>(cout), 2,
                        length)) {
      return fail(out_of_range);
    }
    std::vector<std::uint16_t> raw(count);
    // Copied with memcpy because an offset may be odd, where reading through a 16-bit pointer
    // would be misaligned. The halves are taken in the machine's own byte order.
    std::memcpy(raw.data(), bin->data() + weight, count * 2);
    auto arranged =
        rearrange_rife(static_cast<int>(k), static_cast<int>(cin), static_cast<int>(cout), raw);
    if (!arranged) return fail(out_of_range);
    std::vector<float> wv(arranged->size());
    for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = from_half((*arranged)[i]);
    std::vector<float> bv(static_cast<std::size_t>(cout));
    for (std::size_t i = 0; i < bv.size(); ++i) {
      std::uint16_t h = 0;
      std::memcpy(&h, bin->data() + bias + 2 * static_cast<std::int64_t>(i), 2);
      bv[i] = from_half(h);
    }
    const bool uniform = net->fits_uniform(wv.size());
    // Kernels built with WU read vec4 weights and float biases, so a uniform layer keeps single
    // precision in both buffers even where storage is half.
    const Precision kept = uniform ? Precision::Single : precision;
    auto wb = shared_values(device, wv, kept);
    auto bb = shared_values(device, bv, kept);
    if (!wb || !bb) return fail("No Metal buffer.");
    // When a name occurs twice, the last entry stays.
    net->layers_.insert_or_assign(
        *name, Layer{static_cast<int>(cin), static_cast<int>(cout), static_cast<int>(stride),
                     static_cast<int>(k), std::move(*wb), std::move(*bb), kept, uniform});
  }
  // make_net() sizes its buffers and writes the kernels' type T by this, so it is set first.
  net->precision_ = precision;
  // The compiling net fills the pipelines every later net looks up.
  auto first = net->make_net(1, true);
  if (!first) return tl::make_unexpected(first.error());
  return net;
}

// The shader declares uniform weights as values / 4 vec4s, so the count must be a multiple of
// four. Dividing the limit by the 4 bytes of a float, instead of multiplying the count, cannot
// overflow: a limit of 65536 bytes admits 16384 values.
bool RifeTensor::fits_uniform(std::size_t values) const noexcept {
  return uniform_limit_ > 0 && values > 0 && values % 4 == 0 && values <= uniform_limit_ / 4;
}

// Builds a net for one or two eyes. Both eyes lie in the same buffers, eye 1 after eye 0, and
// share a dispatch through its z size. Kernel names do not contain the number of eyes, so
// pipelines compiled for one serve two as well. With `compile` false, each kernel must already be
// in pipelines_, or attach() fails. The steps have to run in the order listed, since they hand on
// and reuse buffers.
tl::expected<std::unique_ptr<RifeNet>, EnhanceError> RifeTensor::make_net(int eyes, bool compile) {
  if (eyes < 1 || eyes > 2) return fail("A frame interpolation net takes one or two eyes.");
  const int W = w_, H = h_;
  const std::size_t vb = value_bytes(precision_);
  const std::size_t E = static_cast<std::size_t>(eyes);
  // Every index the kernels compute is a 32-bit integer: the largest buffer, the frame slots of
  // both eyes, must stay below 2^31 values.
  if (static_cast<std::int64_t>(W + 2) * (H + 2) * 32 * 2 >
      std::numeric_limits<std::int32_t>::max()) {
    return fail("Frame interpolation's work size " + std::to_string(W) + "x" + std::to_string(H) +
                " is too large.");
  }
  // A scale of 32 needs sides in multiples of 128, one of 64 in multiples of 256. Scale 1 is
  // demanded of block 4 and refused elsewhere, because the path for it below ends the net instead
  // of adding to `outputs`.
  for (int j = 0; j < 5; ++j) {
    const int sc = scales_[static_cast<std::size_t>(j)];
    // Each block works at W / scale and its work buffers at a quarter of that; only the last
    // block works at the full size.
    if (W % (4 * sc) != 0 || H % (4 * sc) != 0 || (j == 4) != (sc == 1)) {
      return fail("rife-lite's scales do not fit the work size " + std::to_string(W) + "x" +
                  std::to_string(H) + ".");
    }
  }
  auto net = std::make_unique<RifeNet>();
  net->eyes = eyes;
  net->precision = precision_;
  // `values` counts one eye; the size covers all eyes at the net's precision. Everything made here
  // lands in activations and is zeroed at the end, so weights must not be allocated through it.
  auto buffer = [&](std::size_t values) -> tl::expected<std::shared_ptr<NetBuffer>, EnhanceError> {
    auto b = NetBuffer::make(device_, values * vb * E, Storage::Private);
    if (!b) return fail("No Metal buffer.");
    std::shared_ptr<NetBuffer> kept = std::move(*b);
    net->activations.push_back(kept);
    return kept;
  };
  auto layer = [&](const std::string& name) -> tl::expected<const Layer*, EnhanceError> {
    auto it = layers_.find(name);
    if (it == layers_.end()) return fail("rife-lite has no " + name + ".");
    return &it->second;
  };
  // A layer must read exactly what it is given, so no kernel reads past a buffer.
  auto shaped = [&](const Layer& l, const std::string& name, int cin, int k,
                    int stride) -> tl::expected<void, EnhanceError> {
    // conv_step() divides by the stride and the kernels index by cin and k, so a layer has to pass
    // here before it gets a step.
    if (l.cin != cin || l.k != k || l.stride != stride || l.cout < 1 || l.cout > 256) {
      return fail("rife-lite's " + name + " is not the network expected.");
    }
    return {};
  };
  // Counts the values of a w × h picture with one extra pixel on each side, which lets taps at the
  // edge read zeros without a test: 64×64 with 16 channels takes 66 * 66 * 16 = 69696.
  auto bordered = [](int w, int h, int c) {
    return static_cast<std::size_t>(w + 2) * static_cast<std::size_t>(h + 2) *
           static_cast<std::size_t>(c);
  };
  // Four times the execution width, kept between 32 and the thread limit; the max() keeps the
  // upper bound from falling below the lower, which clamp() requires. Threads walk their tile in
  // steps of the group size, so each size covers it: on a 16×8 tile, 128 threads take one pixel
  // each and 32 threads take four.
  const std::uint32_t conv_group = std::clamp<std::uint32_t>(
      4 * device_->execution_width(), 32, std::max(device_->max_group_threads(), 32u));
  std::map<std::string, std::array<std::uint32_t, 3>> groups;
  // `uniform`: the weights at `binding` are a uniform buffer of `values` floats.
  auto kernel = [&](const std::string& name, const std::string& line, Defines defines, bool plain,
                    bool uniform = false, std::size_t values = 0, std::uint32_t binding = 1) {
    lines_.insert(line);
    // CPU turns on the reads of four channels at a time, and HALF gives those reads the element
    // type that matches precision_.
    if (uniform_limit_ > 0) {
      defines.push_back({"CPU", 1});
      defines.push_back({"HALF", precision_ == Precision::Half ? 1 : 0});
    }
    if (uniform) {
      defines.push_back({"WU", 1});
      defines.push_back({"WN", static_cast<int>(values / 4)});
      // A bit mask of the uniform binding, handed to Kernel::make when the kernel is compiled: 2
      // for binding 1, and 1024 for binding 10 of the fused kernel.
      uniforms_[name] = 1u << binding;
    }
    // The first text stored under a name stays, so whatever changes the defines has to show in the
    // name. The uniform choice need not, since it follows from the layer's shape.
    if (!sources_.count(name)) {
      sources_.emplace(name, detail::kernel_source(precision_, defines, kRifeSource));
    }
    // Plain kernels handle one pixel per thread in 16×16 groups, the same 16 that run() divides
    // by. The others take a row of conv_group threads that share a tile.
    groups[name] = plain ? std::array<std::uint32_t, 3>{16, 16, 1}
                         : std::array<std::uint32_t, 3>{conv_group, 1, 1};
  };
  RifePlain plain_base;
  plain_base.W = W;
  plain_base.H = H;
  for (std::size_t j = 0; j < 5; ++j) plain_base.scales[j] = scales_[j];

  auto count = [](const Layer& l) {
    return static_cast<std::size_t>(l.k) * l.k * static_cast<std::size_t>(l.cin) *
           static_cast<std::size_t>(l.cout);
  };
  // A 3×3 convolution step of `l` from `in` (iw × ih) into `out`.
  auto conv_step = [&](const Layer& l, const std::shared_ptr<NetBuffer>& in, int iw, int ih,
                       const std::shared_ptr<NetBuffer>& out, int res) {
    // `res` 1 adds the input pixel to the output channel by channel, which needs stride 1 and
    // equal channel counts; the caller has to see to both.
    const int w = iw / l.stride, h = ih / l.stride;
    const RifeTiles t = rife_tiles(l.cout, w, h, false);
    const std::string name = "conv_" + std::to_string(l.cin) + "_" + std::to_string(l.cout) + "_" +
                             std::to_string(l.stride) + "_" + std::to_string(res) + "_" +
                             std::to_string(t.tw) + "x" + std::to_string(t.th) + "_" +
                             std::to_string(t.ct);
    kernel(name,
           "conv<" + std::to_string(l.cin) + ", " + std::to_string(l.cout) + ", " +
               std::to_string(t.ct) + ", " + std::to_string(t.tw) + ", " + std::to_string(t.th) +
               ", 4, " + std::to_string(l.stride) + ", " + std::to_string(res) + "> " + name,
           {{"KIND", 0},
            {"CIN", l.cin},
            {"COUT", l.cout},
            {"CT", t.ct},
            {"TW", t.tw},
            {"TH", t.th},
            {"STRIDE", l.stride},
            {"RES", res}},
           false, l.uniform, count(l));
    RifeStep step;
    step.kind = RifeStep::Kind::Conv;
    step.kernel = name;
    // Each z layer makes ct channels of one eye. With cout 64, ct 16 and two eyes z has 8 layers,
    // and layer 5 is eye 5 / 4 = 1 with channels from (5 % 4) * 16 = 16.
    step.grid = {cover(w, t.tw), cover(h, t.th),
                 static_cast<std::uint32_t>(l.cout / t.ct) * static_cast<std::uint32_t>(eyes)};
    // The two zeros are the output's channel offset and pixel stride, which this kernel does not
    // read. The last two numbers are the distances from one eye to the next, counted in values.
    step.params.conv = RifeConv{w,
                                h,
                                iw,
                                ih,
                                0,
                                0,
                                static_cast<std::int32_t>(bordered(iw, ih, l.cin)),
                                static_cast<std::int32_t>(bordered(w, h, l.cout))};
    step.buffers = {{0, in}, {1, l.weights}, {2, out}, {3, l.bias}};
    return step;
  };
  // A transposed convolution of `l` from `in` (iw × ih): into channels from `out_off` of
  // `out_stride`-channel bordered pixels, or shuffled into 16-channel pixels.
  auto tconv_step = [&](const Layer& l, const std::shared_ptr<NetBuffer>& in, int iw, int ih,
                        const std::shared_ptr<NetBuffer>& out, int real, int shuffle, int out_off,
                        int out_stride, std::size_t out_eye) {
    // Tiles cover the input here, and an input pixel yields a 2×2 patch of output, one pixel per
    // phase, hence the factor 4 in the grid. `real` cuts off channels the layer makes but no later
    // step wants. With `shuffle`, four channels become a 2×2 patch of one, which doubles the size
    // again: channel 6 goes to channel 1, one row down.
    const RifeTiles t = rife_tiles(l.cout, iw, ih, true);
    const std::string name = "tconv_" + std::to_string(l.cin) + "_" + std::to_string(l.cout) + "_" +
                             std::to_string(shuffle) + "_" + std::to_string(t.tw) + "x" +
                             std::to_string(t.th) + "_" + std::to_string(t.ct);
    kernel(name,
           "tconv<" + std::to_string(l.cin) + ", " + std::to_string(l.cout) + ", " +
               std::to_string(t.ct) + ", " + std::to_string(real) + ", " + std::to_string(t.tw) +
               ", " + std::to_string(t.th) + ", 4, " + std::to_string(shuffle) + "> " + name,
           {{"KIND", 1},
            {"CIN", l.cin},
            {"COUT", l.cout},
            {"CT", t.ct},
            {"REAL", real},
            {"TW", t.tw},
            {"TH", t.th},
            {"SHUFFLE", shuffle}},
           false, l.uniform, count(l));
    RifeStep step;
    step.kind = RifeStep::Kind::Conv;
    step.kernel = name;
    step.grid = {cover(iw, t.tw), cover(ih, t.th),
                 4 * static_cast<std::uint32_t>(l.cout / t.ct) * static_cast<std::uint32_t>(eyes)};
    step.params.conv = RifeConv{2 * iw,
                                2 * ih,
                                iw,
                                ih,
                                out_off,
                                out_stride,
                                static_cast<std::int32_t>(bordered(iw, ih, l.cin)),
                                static_cast<std::int32_t>(out_eye)};
    step.buffers = {{0, in}, {1, l.weights}, {2, out}, {3, l.bias}};
    return step;
  };
// Binds `var` to the value inside the result, or leaves make_net() with its error. It expands to
// several statements, so it cannot be the body of an if without braces.
#define TRY(var, expr)                                             \
  auto var##_made = (expr);                                        \
  if (!var##_made) return tl::make_unexpected(var##_made.error()); \
  auto& var = *var##_made
#define CHECK(expr) \
  if (auto r = (expr); !r) return tl::make_unexpected(r.error())

  // Heads: the first stage of each frame slot into its channels 4 to 7.
  const std::size_t frame_values = bordered(W, H, 8);
  net->frame_bytes = frame_values * vb;
  for (int f = 0; f < 2; ++f) {
    TRY(frame, buffer(frame_values));
    net->frames[static_cast<std::size_t>(f)] = frame;
  }
  // Both heads work through these three buffers, so one head has to finish before the other
  // starts. They are half size because cnn0 has stride 2.
  TRY(sa, buffer(bordered(W / 2, H / 2, 16)));
  TRY(sb, buffer(bordered(W / 2, H / 2, 16)));
  TRY(sc, buffer(bordered(W / 2, H / 2, 16)));
  TRY(cnn0, layer("head.cnn0"));
  TRY(cnn1, layer("head.cnn1"));
  TRY(cnn2, layer("head.cnn2"));
  TRY(cnn3, layer("head.cnn3"));
  CHECK(shaped(*cnn0, "head.cnn0", 8, 3, 2));
  CHECK(shaped(*cnn1, "head.cnn1", 16, 3, 1));
  CHECK(shaped(*cnn2, "head.cnn2", 16, 3, 1));
  CHECK(shaped(*cnn3, "head.cnn3", 16, 4, 2));
  // The buffers above have 16 channels and the frame slot has 4 to fill, so these counts are
  // fixed, whereas shaped() accepts outputs from 1 to 256.
  if (cnn0->cout != 16 || cnn1->cout != 16 || cnn2->cout != 16 || cnn3->cout != 4) {
    return fail("rife-lite's head is not the network expected.");
  }
  for (std::size_t f = 0; f < 2; ++f) {
    auto& head = net->heads[f];
    head.push_back(conv_step(*cnn0, net->frames[f], W, H, sa, 0));
    head.push_back(conv_step(*cnn1, sa, W / 2, H / 2, sb, 0));
    head.push_back(conv_step(*cnn2, sb, W / 2, H / 2, sc, 0));
    // Writes back into the frame slot the head started from: 4 channels at offset 4 of 8-channel
    // pixels, so channels 0 to 3 stay as they were. It has to follow cnn0, which reads that slot.
    head.push_back(tconv_step(*cnn3, sc, W / 2, H / 2, net->frames[f], 4, 0, 4, 8, frame_values));
  }

  // Blocks: the flow and mask of an in-between picture, coarse to fine.
  TRY(whole, buffer(static_cast<std::size_t>(W) * H * 4));
  std::vector<std::shared_ptr<NetBuffer>> outputs;
  for (int j = 0; j < 5; ++j) {
    const int s = scales_[static_cast<std::size_t>(j)];
    const int S = W / s, R = H / s;
    const std::string b = "block" + std::to_string(j);
    TRY(conv0, layer(b + ".conv0"));
    TRY(conv1, layer(b + ".conv1"));
    // Block 0 gets 3 + 3 picture channels, 4 + 4 head channels and the time, 15 padded to 16.
    // Later blocks add 9 channels of the previous block and the 4 of the flow so far, 28 padded to
    // 32.
    const int cin = j == 0 ? 16 : 32;
    if (s == 1 && (conv0->cin != 32 || conv0->stride != 2 || conv0->k != 3)) {
      return fail("rife-lite's last block is not the network expected.");
    }
    CHECK(shaped(*conv0, b + ".conv0", cin, 3, 2));
    const int c0 = conv0->cout;
    CHECK(shaped(*conv1, b + ".conv1", c0, 3, 2));
    const int c1 = conv1->cout;
    TRY(conv0_out, buffer(bordered(S / 2, R / 2, c0)));
    RifePlain plain = plain_base;
    plain.w = S;
    plain.h = R;
    plain.s = s;
    plain.nprev = j;
    plain.cin = cin;
    if (s > 1) {
      TRY(input, buffer(bordered(S, R, cin)));
      kernel("assemble", "assemble", {{"KIND", 3}}, true);
      RifeStep step;
      step.kind = RifeStep::Kind::Plain;
      step.kernel = "assemble";
      step.grid = {static_cast<std::uint32_t>(S), static_cast<std::uint32_t>(R),
                   static_cast<std::uint32_t>(eyes)};
      step.params.plain = plain;
      // Bindings 0 and 1, the two frames, are left for the caller of run(). Earlier outputs go to
      // 4 and up in block order, and nprev tells the kernel how many of them to read.
      step.buffers = {{2, input}, {9, whole}};
      for (int i = 0; i < j; ++i) step.buffers[4 + i] = outputs[static_cast<std::size_t>(i)];
      net->blocks.push_back(std::move(step));
      net->blocks.push_back(conv_step(*conv0, input, S, R, conv0_out, 0));
    } else {
      // At full size the input is not stored: each group computes the pixels its 8×8 outputs need
      // into shared memory and convolves from there. Stride 2 with a 3×3 window spans 2 * 8 + 1 =
      // 17 pixels a side, and 32 channels packed two to a uint make 17 * 17 * 16 * 4 = 18496
      // bytes. The kernel also writes the summed flow of the earlier blocks to `whole`, on which
      // the last convolution builds.
      const std::string name = "conv0a_" + std::to_string(c0);
      kernel(name, "conv0a<" + std::to_string(c0) + ", 8, 8, 4> " + name,
             {{"KIND", 4}, {"COUT", c0}, {"TW", 8}, {"TH", 8}}, false, conv0->uniform,
             count(*conv0), 10);
      RifeStep step;
      step.kind = RifeStep::Kind::Fused;
      step.kernel = name;
      step.grid = {cover(S / 2, 8), cover(R / 2, 8), static_cast<std::uint32_t>(eyes)};
      step.params.plain = plain;
      step.params.conv = RifeConv{
          S / 2, R / 2, S, R, 0, c0, 0, static_cast<std::int32_t>(bordered(S / 2, R / 2, c0))};
      // Weights and bias sit at 10 and 11 because the frames take 0 and 1 and the block outputs 4
      // to 8. The binding passed to kernel() above has to name the same 10.
      step.buffers = {{2, conv0_out}, {9, whole}, {10, conv0->weights}, {11, conv0->bias}};
      for (int i = 0; i < j; ++i) step.buffers[4 + i] = outputs[static_cast<std::size_t>(i)];
      net->blocks.push_back(std::move(step));
    }
    TRY(P, buffer(bordered(S / 4, R / 4, c1)));
    TRY(Q, buffer(bordered(S / 4, R / 4, c1)));
    TRY(U, buffer(bordered(S / 4, R / 4, c1)));
    net->blocks.push_back(conv_step(*conv1, conv0_out, S / 2, R / 2, P, 0));
    for (int r = 0; r < 8; ++r) {
      const std::string name = b + ".res" + std::to_string(r);
      TRY(res, layer(name));
      CHECK(shaped(*res, name, c1, 3, 1));
      if (res->cout != c1) return fail("rife-lite's " + name + " is not the network expected.");
      // A convolution reads neighbouring pixels and so cannot write in place; the layers alternate
      // instead. Layer 0 goes from P to Q, odd ones from Q to U, later even ones from U to Q.
      // Layer 7 is odd, so the result ends in U, which `last` reads; an odd number of layers would
      // leave it in Q.
      const auto& from = r == 0 ? P : (r % 2 == 1 ? Q : U);
      const auto& to = r == 0 ? Q : (r % 2 == 1 ? U : Q);
      net->blocks.push_back(conv_step(*res, from, S / 4, R / 4, to, 1));
    }
    TRY(last, layer(b + ".last"));
    CHECK(shaped(*last, b + ".last", c1, 4, 2));
    if (s > 1) {
      if (last->cout != 64) return fail("rife-lite's " + b + ".last is not the network expected.");
      TRY(out, buffer(static_cast<std::size_t>(S) * R * 16));
      // Of the 64 channels 52 are kept, which the shuffle packs into 13: 4 of flow and the 9 that
      // the next block takes over. Pixels stay 16 channels wide so the shader can read them in
      // fours, and there is no border because block_sample() clamps its positions. The convolution
      // and the shuffle each double the size, from S / 4 to S.
      net->blocks.push_back(tconv_step(*last, U, S / 4, R / 4, out, 52, 1, 0, 0,
                                       static_cast<std::size_t>(S) * R * 16));
      outputs.push_back(out);
    } else {
      if (last->cout < 24) return fail("rife-lite's last block is not the network expected.");
      // Only the flow and mask channels of the last block are made.
      const std::vector<float> all = read_values(*last->weights, last->precision);
      const std::vector<float> all_bias = read_values(*last->bias, last->precision);
      // A row holds the `co` outputs of one tap and one input channel, so there are 16 * c1 rows.
      // The first 24 values of each are copied: row 2 of a 64-channel layer, values 128 to 151,
      // lands at 48 to 71.
      const std::size_t rows = 16 * static_cast<std::size_t>(c1);
      const std::size_t co = static_cast<std::size_t>(last->cout);
      if (all.size() < rows * co || all_bias.size() < 24) {
        return fail("rife-lite's last block is not the network expected.");
      }
      std::vector<float> w24(rows * 24);
      for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(r * co), 24,
                    w24.begin() + static_cast<std::ptrdiff_t>(r * 24));
      }
      std::vector<float> b24(all_bias.begin(), all_bias.begin() + 24);
      // Decided anew for the cut layer, which can fit a uniform buffer where the whole one did
      // not.
      const bool uniform = fits_uniform(w24.size());
      const Precision kept = uniform ? Precision::Single : precision_;
      auto wb = shared_values(device_, w24, kept);
      auto bb = shared_values(device_, b24, kept);
      if (!wb || !bb) return fail("No Metal buffer.");
      const std::string name = "tlast_" + std::to_string(c1);
      // The kernel uses 20 of the 24 sums: 16 give the four flow channels and 4 the mask, each set
      // of four being a 2×2 patch. The flow is added to what the fused step left in `whole`, so
      // that step must come first.
      kernel(name, "tlast<" + std::to_string(c1) + ", 24, 16, 8, 4> " + name,
             {{"KIND", 2}, {"CIN", c1}, {"COUT", 24}, {"CT", 24}, {"TW", 16}, {"TH", 8}}, false,
             uniform, w24.size());
      RifeStep step;
      step.kind = RifeStep::Kind::Conv;
      step.kernel = name;
      step.grid = {cover(W / 4, 16), cover(H / 4, 8), 4 * static_cast<std::uint32_t>(eyes)};
      step.params.conv = RifeConv{2 * (W / 4),
                                  2 * (H / 4),
                                  W / 4,
                                  H / 4,
                                  0,
                                  0,
                                  static_cast<std::int32_t>(bordered(W / 4, H / 4, c1)),
                                  0};
      // The step's own pointers keep the cut weights alive; they stay out of activations, which
      // are zeroed below. The caller of run() supplies binding 2 for the flow and 6 for the mask.
      step.buffers = {{0, U},
                      {1, std::shared_ptr<NetBuffer>(std::move(*wb))},
                      {3, std::shared_ptr<NetBuffer>(std::move(*bb))},
                      {5, whole}};
      net->blocks.push_back(std::move(step));
      kernel("gate4", "gate4", {{"KIND", 5}}, true);
      // Compares the two frames at every fourth pixel each way, once warped by the flow and once
      // as they are. Each sample adds to three counters of its eye: both differences in units of 1
      // / 4096, so a mean difference of 0.5 adds 2048, and a count of samples. The kernel adds to
      // the counters without clearing them. It reads the flow the step before it wrote, so it
      // stays last, and its buffers all come from the caller.
      RifeStep gate;
      gate.kind = RifeStep::Kind::Plain;
      gate.kernel = "gate4";
      gate.grid = {static_cast<std::uint32_t>(W / 4), static_cast<std::uint32_t>(H / 4),
                   static_cast<std::uint32_t>(eyes)};
      gate.params.plain = plain_base;
      gate.params.plain.w = W / 4;
      gate.params.plain.h = H / 4;
      gate.params.plain.s = 1;
      gate.params.plain.nprev = 5;
      gate.params.plain.cin = 0;
      net->blocks.push_back(std::move(gate));
    }
  }
#undef TRY
#undef CHECK

  if (compile) {
    for (const auto& [name, group] : groups) {
      if (pipelines_.count(name)) continue;
      auto spirv = library(sources_.at(name));
      if (!spirv) return tl::make_unexpected(spirv.error());
      const auto mask = uniforms_.find(name);
      auto made = Kernel::make(device_, **spirv, kBindings, sizeof(RifeParams), group[0], group[1],
                               group[2], mask == uniforms_.end() ? 0 : mask->second);
      if (!made) return tl::make_unexpected(made.error());
      pipelines_.emplace(name, std::shared_ptr<Kernel>(std::move(*made)));
    }
  }
  auto attach = [&](RifeStep& step) -> tl::expected<void, EnhanceError> {
    auto it = pipelines_.find(step.kernel);
    if (it == pipelines_.end()) return fail("No pipeline " + step.kernel + ".");
    step.pipeline = it->second;
    return {};
  };
  for (auto& head : net->heads) {
    for (RifeStep& step : head) {
      if (auto a = attach(step); !a) return tl::make_unexpected(a.error());
    }
  }
  for (RifeStep& step : net->blocks) {
    if (auto a = attach(step); !a) return tl::make_unexpected(a.error());
  }

  // The borders are zeroed once: no kernel ever writes them.
  auto recorder = Recorder::make(device_);
  if (!recorder) return fail("No Metal command buffer.");
  if (auto b = (*recorder)->begin(); !b) return fail("No Metal command buffer.");
  // This also clears channels that are read but not written: 28 to 31 of a stored 32-channel block
  // input enter conv0 as zeros.
  for (const auto& a : net->activations) (*recorder)->zero(*a);
  if (auto r = (*recorder)->run(); !r) return tl::make_unexpected(r.error());
  return net;
}

// A buffer the step owns wins over the caller's at the same binding, and a slot with neither, or
// with a null from the caller, gets none_. The step is const and can be recorded again for another
// moment, so the time goes into a copy of its parameters.
tl::expected<void, EnhanceError> RifeTensor::run(Recorder& recorder, const RifeStep& step,
                                                 const std::map<int, const NetBuffer*>& buffers,
                                                 float time) const {
  std::array<const NetBuffer*, kBindings> bound{};
  for (int i = 0; i < kBindings; ++i) {
    const NetBuffer* b = none_.get();
    if (auto own = step.buffers.find(i); own != step.buffers.end()) {
      b = own->second.get();
    } else if (auto given = buffers.find(i); given != buffers.end() && given->second) {
      b = given->second;
    }
    bound[static_cast<std::size_t>(i)] = b;
  }
  RifeParams params = step.params;
  if (step.kind != RifeStep::Kind::Conv) params.plain.time = time;
  std::array<std::uint32_t, 3> g = step.grid;
  // Plain grids count pixels: 120 across gives 8 groups, the last one half used. Conv and Fused
  // grids already count groups.
  if (step.kind == RifeStep::Kind::Plain) {
    g = {cover(static_cast<int>(g[0]), 16), cover(static_cast<int>(g[1]), 16), g[2]};
  }
  auto push = std::as_bytes(std::span(&params, 1));
  return recorder.dispatch(*step.pipeline, bound, push, g[0], g[1], g[2]);
}

}  // namespace sheenvale::nets
