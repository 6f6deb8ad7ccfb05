/*
 * Holds the compute shaders of an SDR to HDR grading pipeline in one GLSL string and turns a
 * kernel id into a compiled kernel. The id picks a preprocessor selector that leaves a single
 * main() in the text, a workgroup size and a short name; make_agcm_kernel joins these, compiles
 * the text and builds the kernel. At run time the passes are linked through storage buffers: image
 * reduction and small network layers yield conditioning values, these shape colour tables or maps,
 * and an apply pass writes PQ frames. Buffer layouts are agreed between passes by index arithmetic
 * alone, so a writer and its reader must change together.
 */
#include "sheenvale/hdr/agcm_kernels.hpp"

#include "nets/kernel_source.hpp"

namespace sheenvale::hdr {
namespace {

// Params is 24 four-byte fields, 96 bytes, and PassParams has to match it in order and size. The
// meaning of w, h, iw, ih, ow and oh shifts from pass to pass: Means reads a frame sized w by h,
// Apply one sized ow by oh. Frames are 4:2:0 with 10-bit codes in the top bits of 16. One uint
// holds two luma samples, so with width 8, pixel (5, 1) is index 13, the high half of word 6; a
// chroma uint holds Cb low and Cr high. Text placed ahead must define T and the OFF_ names where
// used.
constexpr const char* kSource = R"(
#ifndef SALUTU
#define SALUTU 0
#endif
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(push_constant) uniform Params {
  uint w, h, tw, th, ci, co, ih, iw, oh, ow, off_w, off_b, off_g, off_beta, norm_in, bt601;
  float strength, white, contrast;
  uint raw, lw, lh, pool, ks;
} P;

const float kM1 = 0.1593017578125, kM2 = 78.84375;
const float kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;
const uint kGrid = 65u, kBank = 33u, kMapW = 30u, kMapH = 16u;
const uint kCells = kMapW * kMapH;

float pqOf(float nits) {
  float p = pow(clamp(nits / 10000.0, 0.0, 1.0), kM1);
  return pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}
vec3 pq3(vec3 n) { return vec3(pqOf(n.r), pqOf(n.g), pqOf(n.b)); }
float nitsOf(float e) {
  float p = pow(clamp(e, 0.0, 1.0), 1.0 / kM2);
  return pow(max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1) * 10000.0;
}
vec3 bt2408(vec3 x) {
  vec3 l = pow(clamp(x, 0.0, 1.0), vec3(2.4));
  vec3 b = vec3(dot(vec3(0.6274, 0.3293, 0.0433), l), dot(vec3(0.0691, 0.9195, 0.0114), l),
                dot(vec3(0.0164, 0.0880, 0.8956), l));
  return pq3(b * P.white);
}
vec3 shaped(vec3 e) {
  e = clamp(e, 0.0, 1.0);
  bool con = abs(P.contrast - 1.0) > 0.001;
  bool str = P.strength < 0.999;
  if (!con && !str) return e;
  vec3 n = vec3(nitsOf(e.r), nitsOf(e.g), nitsOf(e.b));
  float y = 0.2627 * n.r + 0.6780 * n.g + 0.0593 * n.b;
  float grey = 0.18 * P.white;
  if (con && y > 0.0) {
    float c = grey * pow(y / grey, P.contrast);
    n *= c / y;
    y = c;
  }
  if (str && y > P.white) n *= P.white * pow(y / P.white, P.strength) / y;
  return pq3(n);
}
vec3 toRgb(float yc, vec2 c) {
  float y = (yc - 64.0) / 876.0;
  float cb = (c.x - 512.0) / 896.0, cr = (c.y - 512.0) / 896.0;
  vec3 rgb = P.bt601 != 0u
                 ? vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb)
                 : vec3(y + 1.5748 * cr, y - 0.187324 * cb - 0.468124 * cr, y + 1.8556 * cb);
  return clamp(rgb, 0.0, 1.0);
}
uint sample16(float code) { return uint(clamp(floor(code * 64.0 + 0.5), 0.0, 65535.0)); }
uint code10(float v) { return uint(clamp(floor(v + 0.5), 0.0, 1023.0)) * 64u; }
// The weight of corner (dr, dg, db) of a trilinear cell at fractions `f`.
float cornerWeight(vec3 f, uint dr, uint dg, uint db) {
  return (dr == 1u ? f.r : 1.0 - f.r) * (dg == 1u ? f.g : 1.0 - f.g) * (db == 1u ? f.b : 1.0 - f.b);
}
// Bilinear weights and clamped neighbours of texel coordinate `t` on `n` texels.
void taps(float t, uint n, out uint i0, out uint i1, out float f) {
  float fl = floor(t);
  f = t - fl;
  int a = int(fl);
  i0 = uint(clamp(a, 0, int(n) - 1));
  i1 = uint(clamp(a + 1, 0, int(n) - 1));
}

#if defined(K_MEANS) || defined(K_SHRINK) || defined(K_APPLY) || defined(K_UAPPLY) || defined(K_PACK)
layout(std430, binding = 0) readonly buffer LumaIn { uint v[]; } lumaIn;
layout(std430, binding = 1) readonly buffer ChromaIn { uint v[]; } chromaIn;
// Codes of the 10-bit samples (kept in the top bits of 16).
float lumaAt(uint x, uint y, uint width) {
  uint i = y * width + x;
  return float((lumaIn.v[i >> 1] >> ((i & 1u) * 16u)) & 0xffffu) / 64.0;
}
vec2 chromaAt(uint x, uint y, uint cw) {
  uint word = chromaIn.v[y * cw + x];
  return vec2(float(word & 0xffffu), float(word >> 16)) / 64.0;
}
#endif

#if defined(K_APPLY) || defined(K_UAPPLY) || defined(K_PACK)
layout(std430, binding = 4) readonly buffer Table { vec4 v[]; } table;
layout(std430, binding = 5) readonly buffer Tables { vec4 v[]; } tables;
layout(std430, binding = 6) readonly buffer Mixed { vec4 v[]; } mixedMaps;
vec3 lookup(vec3 rgb) {
  vec3 g = rgb * 64.0;
  vec3 lo = min(floor(g), vec3(63.0));
  vec3 f = g - lo;
  uvec3 i = uvec3(lo);
  vec3 acc = vec3(0.0);
  for (uint dr = 0u; dr < 2u; ++dr) {
    for (uint dg = 0u; dg < 2u; ++dg) {
      for (uint db = 0u; db < 2u; ++db) {
        acc += cornerWeight(f, dr, dg, db) *
               table.v[((i.r + dr) * kGrid + i.g + dg) * kGrid + i.b + db].rgb;
      }
    }
  }
  return acc;
}
vec4 mapAt(uint which, vec2 uv) {
  uint x0, x1, y0, y1;
  float fx, fy;
  taps(uv.x * float(kMapW) - 0.5, kMapW, x0, x1, fx);
  taps(uv.y * float(kMapH) - 0.5, kMapH, y0, y1, fy);
  uint b = which * kCells;
  vec4 top = mix(mixedMaps.v[b + y0 * kMapW + x0], mixedMaps.v[b + y0 * kMapW + x1], fx);
  vec4 bottom = mix(mixedMaps.v[b + y1 * kMapW + x0], mixedMaps.v[b + y1 * kMapW + x1], fx);
  return mix(top, bottom, fy);
}
vec3 tableAt(uint k, vec3 rgb) {
  uint x0, x1, y0, y1, z0, z1;
  float fx, fy, fz;
  taps(rgb.r * 32.0 + 33.0 * float(k), 6u * kBank, x0, x1, fx);
  taps(rgb.g * 32.0, kBank, y0, y1, fy);
  taps(rgb.b * 32.0, kBank, z0, z1, fz);
  uint row = 6u * kBank;
  vec3 a = mix(tables.v[(z0 * kBank + y0) * row + x0].rgb, tables.v[(z0 * kBank + y0) * row + x1].rgb, fx);
  vec3 b = mix(tables.v[(z0 * kBank + y1) * row + x0].rgb, tables.v[(z0 * kBank + y1) * row + x1].rgb, fx);
  vec3 c = mix(tables.v[(z1 * kBank + y0) * row + x0].rgb, tables.v[(z1 * kBank + y0) * row + x1].rgb, fx);
  vec3 d = mix(tables.v[(z1 * kBank + y1) * row + x0].rgb, tables.v[(z1 * kBank + y1) * row + x1].rgb, fx);
  return mix(mix(a, b, fy), mix(c, d, fy), fz);
}
vec3 graded(vec3 rgb, vec2 uv) {
#if SALUTU
  vec4 m0 = mapAt(0u, uv), m1 = mapAt(1u, uv);
  float k[6] = float[6](m0.x, m0.y, m0.z, m0.w, m1.x, m1.y);
  vec3 acc = bt2408(rgb);
  for (uint i = 0u; i < 6u; ++i) acc += k[i] * tableAt(i, rgb);
  return acc;
#else
  return lookup(rgb);
#endif
}
#endif

#ifdef K_MEANS
layout(std430, binding = 2) writeonly buffer Dst { float v[]; } dst;
void main() {
  uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
  if (bx >= P.iw || by >= P.ih) return;
  vec3 s = vec3(0.0);
  for (uint dy = 0u; dy < 8u; ++dy) {
    for (uint dx = 0u; dx < 8u; ++dx) {
      uint x = min(bx * 8u + dx, P.w - 1u), y = min(by * 8u + dy, P.h - 1u);
      s += toRgb(lumaAt(x, y, P.w), chromaAt(x / 2u, y / 2u, P.w / 2u));
    }
  }
  s /= 64.0;
  uint n = P.iw * P.ih, at = by * P.iw + bx;
  dst.v[at] = s.r;
  dst.v[n + at] = s.g;
  dst.v[2u * n + at] = s.b;
}
#endif

#ifdef K_SHRINK
layout(std430, binding = 2) writeonly buffer ShrunkY { uint v[]; } shrunkY;
layout(std430, binding = 3) writeonly buffer ShrunkC { uint v[]; } shrunkC;
void main() {
  uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
  if (bx >= P.w / 2u || by >= P.h / 2u) return;
  uint ks = max(P.ks, 1u);
  float area = float(ks * ks);
  for (uint j = 0u; j < 2u; ++j) {
    uint word = 0u;
    for (uint i = 0u; i < 2u; ++i) {
      uint sx = 2u * bx + i, sy = 2u * by + j;
      float s = 0.0;
      for (uint dy = 0u; dy < ks; ++dy) {
        for (uint dx = 0u; dx < ks; ++dx) {
          s += lumaAt(min(sx * ks + dx, P.iw - 1u), min(sy * ks + dy, P.ih - 1u), P.iw);
        }
      }
      word |= sample16(s / area) << (16u * i);
    }
    shrunkY.v[((2u * by + j) * P.w + 2u * bx) / 2u] = word;
  }
  vec2 c = vec2(0.0);
  for (uint dy = 0u; dy < ks; ++dy) {
    for (uint dx = 0u; dx < ks; ++dx) {
      c += chromaAt(min(bx * ks + dx, P.iw / 2u - 1u), min(by * ks + dy, P.ih / 2u - 1u), P.iw / 2u);
    }
  }
  c /= area;
  shrunkC.v[by * (P.w / 2u) + bx] = sample16(c.x) | (sample16(c.y) << 16);
}
#endif

#ifdef K_THUMB
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) writeonly buffer Dst { float v[]; } dst;
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= P.tw || y >= P.th) return;
  float sx = max((float(x) + 0.5) * float(P.iw) / float(P.tw) - 0.5, 0.0);
  float sy = max((float(y) + 0.5) * float(P.ih) / float(P.th) - 0.5, 0.0);
  uint x0, x1, y0, y1;
  float fx, fy;
  taps(sx, P.iw, x0, x1, fx);
  taps(sy, P.ih, y0, y1, fy);
  uint n = P.iw * P.ih;
  for (uint c = 0u; c < 3u; ++c) {
    uint b = c * n;
    float top = mix(src.v[b + y0 * P.iw + x0], src.v[b + y0 * P.iw + x1], fx);
    float bottom = mix(src.v[b + y1 * P.iw + x0], src.v[b + y1 * P.iw + x1], fx);
    dst.v[c * P.tw * P.th + y * P.tw + x] = mix(top, bottom, fy);
  }
}
#endif

#ifdef K_POOL9
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) writeonly buffer Dst { float v[]; } dst;
layout(std430, binding = 2) readonly buffer Stats { float v[]; } stats;
layout(std430, binding = 3) readonly buffer Wts { float v[]; } wts;
void main() {
  uint ox = gl_GlobalInvocationID.x, oy = gl_GlobalInvocationID.y, c = gl_GlobalInvocationID.z;
  if (ox >= P.ow || oy >= P.oh || c >= P.ci) return;
  float g = 1.0, beta = 0.0;
  if (P.norm_in != 0u) {
    g = wts.v[P.off_g + c] * stats.v[2u * c + 1u];
    beta = wts.v[P.off_beta + c] - stats.v[2u * c] * g;
  }
  float s = 0.0;
  for (int dy = 0; dy < 3; ++dy) {
    int iy = 2 * int(oy) - 1 + dy;
    if (iy < 0 || iy >= int(P.ih)) continue;
    for (int dx = 0; dx < 3; ++dx) {
      int ix = 2 * int(ox) - 1 + dx;
      if (ix < 0 || ix >= int(P.iw)) continue;
      float v = src.v[c * P.ih * P.iw + uint(iy) * P.iw + uint(ix)];
      s += P.norm_in != 0u ? v * g + beta : v;
    }
  }
  dst.v[c * P.oh * P.ow + oy * P.ow + ox] = s / 9.0;
}
#endif

#ifdef K_BLOCK
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) writeonly buffer Dst { float v[]; } dst;
layout(std430, binding = 2) readonly buffer Wts { float v[]; } wts;
uint insideOf(uint o, uint n) {
  uint k = 0u;
  for (int d = 0; d < 3; ++d) {
    int i = 2 * int(o) - 1 + d;
    if (i >= 0 && i < int(n)) ++k;
  }
  return k;
}
void main() {
  uint ox = gl_GlobalInvocationID.x, oy = gl_GlobalInvocationID.y, o = gl_GlobalInvocationID.z;
  if (ox >= P.ow || oy >= P.oh || o >= P.co) return;
  uint inside = insideOf(ox, P.iw) * insideOf(oy, P.ih);
  uint n = P.oh * P.ow, at = oy * P.ow + ox;
  float acc = wts.v[P.off_b + o] * float(inside) / 9.0;
  for (uint c = 0u; c < P.ci; ++c) acc += wts.v[P.off_w + o * P.ci + c] * src.v[c * n + at];
  dst.v[o * n + at] = acc > 0.0 ? acc : 0.2 * acc;
}
#endif

#ifdef K_STATS
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) buffer Stats { float v[]; } stats;
shared float part[256];
float reduced(float s, uint t) {
  part[t] = s;
  barrier();
  for (uint stride = 128u; stride > 0u; stride >>= 1) {
    if (t < stride) part[t] += part[t + stride];
    barrier();
  }
  float total = part[0];
  barrier();
  return total;
}
void main() {
  uint c = gl_WorkGroupID.x, t = gl_LocalInvocationID.x;
  uint n = P.oh * P.ow;
  float s = 0.0;
  for (uint i = t; i < n; i += 256u) s += src.v[c * n + i];
  float mean = reduced(s, t) / float(n);
  s = 0.0;
  for (uint i = t; i < n; i += 256u) {
    float d = src.v[c * n + i] - mean;
    s += d * d;
  }
  float variance = reduced(s, t) / float(n);
  if (t == 0u && c < 128u) {
    stats.v[2u * c] = mean;
    stats.v[2u * c + 1u] = 1.0 / sqrt(variance + 0.00001);
  }
}
#endif

#if defined(K_FOLD) || defined(K_SALUTU_MIX)
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) readonly buffer Wts { float v[]; } wts;
shared float cond[32];
// The final 1x1 layer averaged over every position of the last block's output.
void cond5(uint t) {
  if (t < 32u) {
    uint n = P.oh * P.ow;
    float s = 0.0;
    for (uint pos = 0u; pos < n; ++pos) {
      float v = wts.v[OFF_cond5_bias + t];
      for (uint c = 0u; c < 128u; ++c) v += wts.v[OFF_cond5_weight + t * 128u + c] * src.v[c * n + pos];
      s += v;
    }
    cond[t] = s / float(n);
  }
  barrier();
}
#endif

#ifdef K_FOLD
layout(std430, binding = 2) writeonly buffer Folded { float v[]; } folded;
void main() {
  uint t = gl_LocalInvocationID.x;
  cond5(t);
  if (t < 16u) {
    float v = wts.v[OFF_mix_bias + t];
    for (uint k = 0u; k < 32u; ++k) v += wts.v[OFF_mix_weight + t * 32u + k] * cond[k];
    folded.v[t] = v;
  }
}
#endif

#ifdef K_SALUTU_MIX
layout(std430, binding = 2) readonly buffer Maps { float v[]; } maps;
layout(std430, binding = 3) writeonly buffer MixedOut { vec4 v[]; } mixedOut;
shared float weight[6];
void main() {
  uint t = gl_LocalInvocationID.x;
  cond5(t);
  if (t < 6u) {
    float v = wts.v[OFF_mix_bias + t];
    for (uint k = 0u; k < 32u; ++k) v += wts.v[OFF_mix_weight + t * 32u + k] * cond[k];
    weight[t] = v;
  }
  barrier();
  uint cells = min(P.lw * P.lh, kCells);
  for (uint cell = t; cell < cells; cell += 256u) {
    mixedOut.v[cell] = vec4(maps.v[cell] + weight[0], maps.v[kCells + cell] + weight[1],
                            maps.v[2u * kCells + cell] + weight[2],
                            maps.v[3u * kCells + cell] + weight[3]);
    mixedOut.v[kCells + cell] = vec4(maps.v[4u * kCells + cell] + weight[4],
                                     maps.v[5u * kCells + cell] + weight[5], 0.0, 0.0);
  }
}
#endif

#ifdef K_LUTG_MIX
layout(std430, binding = 0) readonly buffer Folded { float v[]; } folded;
layout(std430, binding = 1) readonly buffer Wts { float v[]; } wts;
layout(std430, binding = 2) writeonly buffer Bank { vec4 v[]; } bank;
void main() {
  uint gid = gl_GlobalInvocationID.x;
  const uint points = kBank * kBank * kBank;
  if (gid >= points) return;
  vec3 s = vec3(0.0);
  for (uint k = 0u; k < 16u; ++k) {
    float f = folded.v[k];
    for (uint ch = 0u; ch < 3u; ++ch) s[ch] += f * wts.v[OFF_tables + (k * 3u + ch) * points + gid];
  }
  bank.v[gid] = vec4(s, 0.0);
}
#endif

#ifdef K_TABLE
layout(std430, binding = 0) readonly buffer Bank { vec4 v[]; } bank;
layout(std430, binding = 1) writeonly buffer Table { vec4 v[]; } tableOut;
void main() {
  uint gid = gl_GlobalInvocationID.x;
  if (gid >= kGrid * kGrid * kGrid) return;
  vec3 x = vec3(float(gid / 4225u), float((gid / 65u) % 65u), float(gid % 65u)) / 64.0;
  vec3 g = x * 32.0;
  vec3 lo = min(floor(g), vec3(31.0));
  vec3 f = g - lo;
  uvec3 i = uvec3(lo);
  vec3 corr = vec3(0.0);
  for (uint dr = 0u; dr < 2u; ++dr) {
    for (uint dg = 0u; dg < 2u; ++dg) {
      for (uint db = 0u; db < 2u; ++db) {
        corr += cornerWeight(f, dr, dg, db) *
                bank.v[((i.b + db) * kBank + i.g + dg) * kBank + i.r + dr].rgb;
      }
    }
  }
  vec3 e = bt2408(x) + corr;
  tableOut.v[gid] = vec4(P.raw != 0u ? e : shaped(e), 0.0);
}
#endif

#ifdef K_SALUTU_CONV
layout(std430, binding = 0) readonly buffer Src { float v[]; } src;
layout(std430, binding = 1) writeonly buffer Dst { float v[]; } dst;
layout(std430, binding = 2) readonly buffer Wts { float v[]; } wts;
void main() {
  uint ox = gl_GlobalInvocationID.x, oy = gl_GlobalInvocationID.y, o = gl_GlobalInvocationID.z;
  if (ox >= P.ow || oy >= P.oh || o >= P.co) return;
  uint n = P.pool != 0u ? 2u : 1u;
  float acc = 0.0;
  for (uint j = 0u; j < n; ++j) {
    for (uint i = 0u; i < n; ++i) {
      int X = int(ox * n + i), Y = int(oy * n + j);
      float v = wts.v[P.off_b + o];
      if (P.ks == 3u) {
        for (uint c = 0u; c < P.ci; ++c) {
          for (int dy = 0; dy < 3; ++dy) {
            int iy = Y + dy - 1;
            if (iy < 0 || iy >= int(P.ih)) continue;
            for (int dx = 0; dx < 3; ++dx) {
              int ix = X + dx - 1;
              if (ix < 0 || ix >= int(P.iw)) continue;
              v += wts.v[P.off_w + ((o * P.ci + c) * 3u + uint(dy)) * 3u + uint(dx)] *
                   src.v[c * P.ih * P.iw + uint(iy) * P.iw + uint(ix)];
            }
          }
        }
        v = max(v, 0.0);
      } else {
        for (uint c = 0u; c < P.ci; ++c)
          v += wts.v[P.off_w + o * P.ci + c] * src.v[c * P.ih * P.iw + uint(Y) * P.iw + uint(X)];
      }
      acc += v;
    }
  }
  dst.v[o * P.oh * P.ow + oy * P.ow + ox] = acc / float(n * n);
}
#endif

#if defined(K_APPLY) || defined(K_UAPPLY)
layout(std430, binding = 2) writeonly buffer LumaOut { uint v[]; } lumaOut;
layout(std430, binding = 3) writeonly buffer ChromaOut { uint v[]; } chromaOut;
#ifdef K_UAPPLY
layout(std430, binding = 7) readonly buffer Residual { vec4 v[]; } residual;
vec3 residualAt(vec2 uv) {
  uint x0, x1, y0, y1;
  float fx, fy;
  taps(uv.x * float(P.w) - 0.5, P.w, x0, x1, fx);
  taps(uv.y * float(P.h) - 0.5, P.h, y0, y1, fy);
  vec3 top = mix(residual.v[y0 * P.w + x0].rgb, residual.v[y0 * P.w + x1].rgb, fx);
  vec3 bottom = mix(residual.v[y1 * P.w + x0].rgb, residual.v[y1 * P.w + x1].rgb, fx);
  return mix(top, bottom, fy);
}
#endif
void main() {
  uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
  if (2u * bx >= P.ow || 2u * by >= P.oh) return;
  uint cw = P.ow / 2u;
  vec2 c = chromaAt(bx, by, cw);
  vec2 size = vec2(float(P.ow), float(P.oh));
  vec2 diff = vec2(0.0);
  for (uint j = 0u; j < 2u; ++j) {
    uint word = 0u;
    for (uint i = 0u; i < 2u; ++i) {
      uint x = 2u * bx + i, y = 2u * by + j;
      vec3 rgb = toRgb(lumaAt(x, y, P.ow), c);
      vec2 uv = (vec2(float(x), float(y)) + 0.5) / size;
      vec3 e = graded(rgb, uv);
#ifdef K_UAPPLY
      e = shaped(e + 0.25 * residualAt(uv));
#elif SALUTU
      e = shaped(e);
#endif
      float Y = 0.2627 * e.r + 0.6780 * e.g + 0.0593 * e.b;
      word |= code10(Y * 876.0 + 64.0) << (16u * i);
      diff += vec2((e.b - Y) / 1.8814, (e.r - Y) / 1.4746);
    }
    lumaOut.v[((2u * by + j) * P.ow + 2u * bx) / 2u] = word;
  }
  diff /= 4.0;
  chromaOut.v[by * cw + bx] = code10(diff.x * 896.0 + 512.0) | (code10(diff.y * 896.0 + 512.0) << 16);
}
#endif

#ifdef K_PACK
layout(std430, binding = 7) writeonly buffer Net { T v[]; } net;
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= P.lw || y >= P.lh) return;
  uint cell = ((y + 1u) * (P.lw + 2u) + x + 1u) * 32u;
  vec2 size = vec2(float(P.w), float(P.h));
  for (uint dy = 0u; dy < 2u; ++dy) {
    for (uint dx = 0u; dx < 2u; ++dx) {
      uint px = min(2u * x + dx, P.w - 1u), py = min(2u * y + dy, P.h - 1u);
      vec3 rgb = toRgb(lumaAt(px, py, P.w), chromaAt(px / 2u, py / 2u, P.w / 2u));
      vec3 g = clamp(graded(rgb, (vec2(float(px), float(py)) + 0.5) / size), 0.0, 1.0);
      uint sub = dy * 2u + dx;
      for (uint ch = 0u; ch < 3u; ++ch) {
        net.v[cell + ch * 4u + sub] = T((rgb[ch] - 0.5) * 2.0);
        net.v[cell + (ch + 3u) * 4u + sub] = T((g[ch] - 0.5) * 2.0);
      }
    }
  }
}
#endif

#ifdef K_RESIDUAL
layout(std430, binding = 0) readonly buffer Net { T v[]; } net;
layout(std430, binding = 1) writeonly buffer Residual { vec4 v[]; } residual;
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= P.w || y >= P.h) return;
  uint cell = ((y / 2u + 1u) * (P.lw + 2u) + x / 2u + 1u) * 16u;
  uint sub = (y % 2u) * 2u + x % 2u;
  residual.v[y * P.w + x] =
      vec4(float(net.v[cell + sub]), float(net.v[cell + 4u + sub]), float(net.v[cell + 8u + sub]), 0.0);
}
#endif
)";

}  // namespace

// The names are distinct, so a log or cache can tell the kernels apart. The switch has no default,
// which lets a compiler warn when a new enumerator is not handled; selector follows the same
// pattern and needs the same addition.
const char* kernel_name(AgcmKernel kernel) noexcept {
  switch (kernel) {
    case AgcmKernel::Means:
      return "agcm_means";
    case AgcmKernel::Shrink:
      return "agcm_shrink";
    case AgcmKernel::Thumb:
      return "agcm_thumb";
    case AgcmKernel::Pool9:
      return "agcm_pool9";
    case AgcmKernel::Block:
      return "agcm_block";
    case AgcmKernel::Stats:
      return "agcm_stats";
    case AgcmKernel::Fold:
      return "agcm_fold";
    case AgcmKernel::LutgMix:
      return "lutg_mix";
    case AgcmKernel::Table:
      return "agcm_table";
    case AgcmKernel::SalutuConv:
      return "salutu_conv";
    case AgcmKernel::SalutuMix:
      return "salutu_mix";
    case AgcmKernel::Apply:
      return "agcm_apply";
    case AgcmKernel::UnetPack:
      return "agcmu_pack";
    case AgcmKernel::UnetResidual:
      return "agcmu_residual";
    case AgcmKernel::UnetApply:
      return "agcmu_apply";
  }
  // Reached just for a value outside the enumerators, for example one made by a cast. Callers get
  // an empty string, not null.
  return "";
}

namespace {

// Gives the macro that keeps one main() in kSource. Helper blocks are guarded by lists of these
// macros, so a new pass that reads frames or tables must also be added to those #if lines. The
// notes on the cases below describe the shader each macro enables.
const char* selector(AgcmKernel kernel) noexcept {
  switch (kernel) {
    // Averages 8x8 pixel blocks as RGB into three consecutive planes of iw * ih floats.
    // Coordinates are clamped, so a partial block repeats the last column: with w = 1284, block
    // 160 covers 1280 to 1287 and reads column 1283 for the final five. The divisor can therefore
    // stay at 64.
    case AgcmKernel::Means:
      return "K_MEANS";
    // Box-filters a frame of iw by ih down to w by h with a ks by ks window, where ks = 0 counts
    // as 1. An invocation produces a 2x2 luma block and its chroma pair, so it writes whole words
    // and no two invocations share one; w must be even for that. sample16 keeps the fraction that
    // averaging creates: a mean code of 100.25 is stored as 6416, which lumaAt reads back as
    // 100.25.
    case AgcmKernel::Shrink:
      return "K_SHRINK";
    // Resizes the planar RGB bilinearly with pixel centres aligned. From 8 texels to 4, output 0
    // samples at 0.5 * 2 - 0.5 = 0.5, halfway between texels 0 and 1. When enlarging, the first
    // position would be negative and is held at 0.
    case AgcmKernel::Thumb:
      return "K_THUMB";
    // 3x3 average pooling with stride 2, where taps outside the image add zero but the divisor
    // stays 9. With norm_in set, instance normalisation of the input is folded in as v * g + beta.
    // For mean 2, inverse deviation 0.5, gain 3 and offset 1, g is 1.5 and beta is -2, so v = 4
    // gives 4. Skipped taps get no beta either, as padding applied after normalising would behave.
    // The stats come from the K_STATS pass and must be written first.
    case AgcmKernel::Pool9:
      return "K_POOL9";
    // A 1x1 convolution with a leaky slope of 0.2, run on channels already pooled as in K_POOL9.
    // The bias is scaled by the share of the 3x3 window inside the image, which gives the same
    // result as convolving first and pooling after. At the top left corner 2 * 2 taps are inside,
    // so 4/9 of the bias is added. iw and ih must hence be the size before pooling, while src is
    // indexed with oh * ow.
    case AgcmKernel::Block:
      return "K_BLOCK";
    // One workgroup handles one channel. Its invocations sum interleaved slices, with t = 3 taking
    // 3, 259, 515 and so on, and reduced() adds the parts pairwise from stride 128 down to 1. The
    // last barrier there lets all invocations copy part[0] before the second reduction overwrites
    // it. The mean must be complete before squared deviations are summed. The result is a pair per
    // channel, mean then inverse deviation; the small constant keeps a flat channel from dividing
    // by zero.
    case AgcmKernel::Stats:
      return "K_STATS";
    // cond5 lets the first 32 invocations fill the shared cond array, then its barrier makes the
    // values visible before the first 16 mix them into table weights. It assumes 128 input
    // channels.
    case AgcmKernel::Fold:
      return "K_FOLD";
    // Blends 16 tables of 33 * 33 * 33 = 35937 points with the folded weights. In the weight
    // buffer the three channels of a table are separate planes, so table 2, green starts 7 * 35937
    // floats past OFF_tables.
    case AgcmKernel::LutgMix:
      return "K_LUTG_MIX";
    // Bakes the 65-point table that lookup() reads. Red is the slowest index here, while the
    // 33-point bank has blue slowest, so the two index formulas must not be swapped. Holding lo at
    // 31 lets an input of 1.0 use cell 31 with fraction 1 instead of reading past the bank. Unless
    // raw is set, shaped() is baked in too: it applies contrast around 18% of white, then
    // compresses luminance above white, so white 100, strength 0.5 and y 400 give 200 nits.
    case AgcmKernel::Table:
      return "K_TABLE";
    // ks = 3 runs a zero-padded 3x3 convolution followed by ReLU; other values run a 1x1
    // convolution without activation. With pool set, four activated results are averaged, so ReLU
    // has to stay inside the pooling loops.
    case AgcmKernel::SalutuConv:
      return "K_SALUTU_CONV";
    // Adds one global weight to each of six maps and packs them as vec4: maps 0 to 3 at cell, maps
    // 4 and 5 at 480 + cell, where mapAt(1) looks for them. The barrier after the weights is
    // needed because all invocations read them.
    case AgcmKernel::SalutuMix:
      return "K_SALUTU_MIX";
    // Grades four pixels that share a chroma sample and averages their colour differences into one
    // output pair. With SALUTU set, six tables lie side by side along red, 198 wide. Table 0 at
    // red 1.0 lands on texel 32 with fraction 0, so its neighbour in table 1 gets no weight.
    // shaped() runs here in that mode only, since otherwise the baked table has it already.
    case AgcmKernel::Apply:
      return "K_APPLY";
    // Packs 2x2 pixels into a cell of 32 values: source RGB, then graded RGB, four values per
    // channel, scaled from 0..1 to -1..1. Values 24 to 31 are not written. The grid has a one-cell
    // border, so with lw = 10 cell (0, 0) starts at (12 + 1) * 32 = 416.
    case AgcmKernel::UnetPack:
      return "K_PACK";
    // Unpacks cells of 16 values back to pixels, with the same border and sub-pixel order as
    // K_PACK. For lw = 10, pixel (3, 0) is in the cell at 224 with sub 1, so its channels are at
    // 225, 229 and 233.
    case AgcmKernel::UnetResidual:
      return "K_RESIDUAL";
    // Shares main() with K_APPLY but adds a quarter of the residual before shaping, so contrast
    // and highlight limits act on the corrected colour. The residual is sampled by relative
    // position, so its w by h size may differ from the frame.
    case AgcmKernel::UnetApply:
      return "K_UAPPLY";
  }
  return "";
}

}  // namespace

// These sizes become the specialisation constants 0 to 2 of the shader, so they are partly fixed
// by the code in kSource.
std::array<std::uint32_t, 3> group_size(AgcmKernel kernel) noexcept {
  switch (kernel) {
    case AgcmKernel::Means:
    case AgcmKernel::UnetPack:
    case AgcmKernel::Pool9:
    case AgcmKernel::Block:
    case AgcmKernel::SalutuConv:
      return {8, 8, 1};
    // Keep 256 for Stats and SalutuMix: they step through data by 256, and Stats has a 256-entry
    // shared array. Fold needs at least 32 invocations in a group. LutgMix and Table use x as a
    // flat index, so 35937 points take 141 groups, and the 159 surplus invocations return early.
    case AgcmKernel::Stats:
    case AgcmKernel::Fold:
    case AgcmKernel::LutgMix:
    case AgcmKernel::Table:
    case AgcmKernel::SalutuMix:
      return {256, 1, 1};
    // Covers the remaining image passes, which work from global ids and drop invocations beyond
    // the output. A new kernel that relies on a group size needs its own case, as it would
    // silently land here.
    default:
      return {16, 16, 1};
  }
}

std::string agcm_source(AgcmKernel kernel, const std::string& definitions, nets::Precision unet) {
  // The definitions must precede kSource, because its #ifndef SALUTU fallback and its OFF_ offsets
  // are resolved as the preprocessor reads downwards. Without a SALUTU definition the single-table
  // path is compiled.
  return nets::detail::kernel_source(unet, {{selector(kernel), 1}}, definitions + kSource);
}

// Compiles first and moves the device into the kernel only once that has succeeded. Failure is
// returned as an EnhanceError in the expected, so callers must test it before using the pointer.
// The definitions and precision are built into the kernel, so a change to either calls for a new
// one.
tl::expected<std::unique_ptr<nets::Kernel>, EnhanceError> make_agcm_kernel(
    std::shared_ptr<gpu::Device> device, AgcmKernel kernel, const std::string& definitions,
    nets::Precision unet) {
  auto spirv = nets::library(agcm_source(kernel, definitions, unet));
  if (!spirv) return tl::make_unexpected(spirv.error());
  const auto g = group_size(kernel);
  // The same slot count and push constant size serve all kernels, even those that bind few
  // buffers. The group size passed here must come from group_size, as the shaders' loops depend on
  // it.
  return nets::Kernel::make(std::move(device), **spirv, kAgcmSlots, sizeof(PassParams), g[0], g[1],
                            g[2]);
}

}  // namespace sheenvale::hdr
