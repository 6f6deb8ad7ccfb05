/*
 * Recomputes the automatic HDR stage on the processor, so that kernel output can be compared with
 * it, and generates the model folders that such tests read. reference_hdr runs the chain: block
 * means of the first-half picture, a 240 x 135 thumbnail, the condition network, and from it the
 * mixing weights for the colour tables. "lutg" then blends its tables into one 65-point table that
 * is looked up per pixel, while "salutu" adds the weights to spatial maps and grades a pixel from
 * six tables. Both end in apply, which writes limited-range 10-bit codes in the upper bits of
 * 16-bit samples. Planes are stored channel by channel, row by row, and the sizes passed between
 * steps must follow each step's own rounding.
 */
#pragma once

// The automatic HDR kernels' formulas on the processor, one function a kernel, in single
// precision and the same order of operations where it matters; and writers of model folders
// with generated weights.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/hdr/agcm_kernels.hpp"

namespace sheenvale::testing {

using Plane = std::vector<float>;
// Carries display-referred RGB, linear light in nits or PQ codes, depending on the function;
// nothing in the type tells them apart.
struct Rgb {
  float r = 0, g = 0, b = 0;
};

// Points along one axis: 33 in the model's own tables, 65 in the table built from them. The finer
// grid has 64 steps against 32, so its even points fall exactly on points of the coarser one.
constexpr int kBank = 33, kGrid = 65;

// Linear light to a PQ code, clamped to 0 to 10000 nits. 10000 gives 19.6875 / 19.6875 = 1, while
// 0 gives about 7e-7 and not exactly 0.
inline float pq_of(float nits) {
  const float p = std::pow(std::clamp(nits / 10000.0f, 0.0f, 1.0f), 0.1593017578125f);
  return std::pow((0.8359375f + 18.8515625f * p) / (1.0f + 18.6875f * p), 78.84375f);
}
// The inverse of pq_of. Codes below the one for 0 nits would make the numerator negative, and a
// fractional power of that is NaN, hence the max. The divisor stays at 0.164 or more because p is
// at most 1.
inline float nits_of(float e) {
  const float p = std::pow(std::clamp(e, 0.0f, 1.0f), 1.0f / 78.84375f);
  return std::pow(std::max(p - 0.8359375f, 0.0f) / (18.8515625f - 18.6875f * p),
                  1.0f / 0.1593017578125f) *
         10000.0f;
}
inline Rgb bt2408(Rgb x, float white = 203) {
  const float l[3] = {std::pow(std::clamp(x.r, 0.f, 1.f), 2.4f),
                      std::pow(std::clamp(x.g, 0.f, 1.f), 2.4f),
                      std::pow(std::clamp(x.b, 0.f, 1.f), 2.4f)};
  const float r = 0.6274f * l[0] + 0.3293f * l[1] + 0.0433f * l[2];
  const float g = 0.0691f * l[0] + 0.9195f * l[1] + 0.0114f * l[2];
  const float b = 0.0164f * l[0] + 0.0880f * l[1] + 0.8956f * l[2];
  return {pq_of(r * white), pq_of(g * white), pq_of(b * white)};
}
// Contrast and highlight shaping on the luminance of a PQ colour. The three channels are
// multiplied by the same ratio, which keeps their proportions. Contrast runs first, and the
// highlight step then works on the luminance it leaves.
inline Rgb shaped(Rgb e, float contrast, float strength, float white = 203) {
  e = {std::clamp(e.r, 0.f, 1.f), std::clamp(e.g, 0.f, 1.f), std::clamp(e.b, 0.f, 1.f)};
  const bool con = std::fabs(contrast - 1.0f) > 0.001f;
  const bool str = strength < 0.999f;
  // With both steps off the clamped input is returned as it is, without the rounding of a trip
  // through nits and back.
  if (!con && !str) return e;
  Rgb n{nits_of(e.r), nits_of(e.g), nits_of(e.b)};
  float y = 0.2627f * n.r + 0.6780f * n.g + 0.0593f * n.b;
  const float grey = 0.18f * white;
  // A power curve that pivots on grey, 36.54 nits for a white of 203: that level stays put, and
  // with contrast 2 a luminance of 73.08 becomes 36.54 x 4 = 146.16. Black is left out because y
  // divides below.
  if (con && y > 0) {
    const float c = grey * std::pow(y / grey, contrast);
    n = {n.r * c / y, n.g * c / y, n.b * c / y};
    y = c;
  }
  // Only luminance above white is compressed, and the curve meets the untouched part at white.
  // With strength 0.5, 812 nits is four times white and becomes 203 x 2 = 406, so k is 0.5.
  if (str && y > white) {
    const float k = white * std::pow(y / white, strength) / y;
    n = {n.r * k, n.g * k, n.b * k};
  }
  return {pq_of(n.r), pq_of(n.g), pq_of(n.b)};
}
// Takes limited-range 10-bit codes: luma 64 to 940 maps to 0 to 1 and chroma 64 to 960 to -0.5 to
// 0.5 around 512. The final clamp matters to the table lookups, which index with these values and
// rely on 0 to 1.
inline Rgb to_rgb(float yc, float cbc, float crc, bool bt601) {
  const float y = (yc - 64) / 876, cb = (cbc - 512) / 896, cr = (crc - 512) / 896;
  Rgb c = bt601 ? Rgb{y + 1.402f * cr, y - 0.344136f * cb - 0.714136f * cr, y + 1.772f * cb}
                : Rgb{y + 1.5748f * cr, y - 0.187324f * cb - 0.468124f * cr, y + 1.8556f * cb};
  return {std::clamp(c.r, 0.f, 1.f), std::clamp(c.g, 0.f, 1.f), std::clamp(c.b, 0.f, 1.f)};
}
// The 10-bit code sits in the upper bits of the 16-bit sample, so 60160 reads as 940. The lower
// six bits are kept as a fraction of a code.
inline float luma_code(const Picture& p, int x, int y) {
  return static_cast<float>(p.luma[static_cast<std::size_t>(y) * p.width + x]) / 64;
}
// x and y count chroma samples, not pixels. A row holds width / 2 interleaved (Cb, Cr) pairs.
inline std::pair<float, float> chroma_codes(const Picture& p, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * (p.width / 2) + x) * 2;
  return {static_cast<float>(p.chroma[i]) / 64, static_cast<float>(p.chroma[i + 1]) / 64};
}
// The four pixels of a 2 x 2 block share one chroma sample, with no interpolation. Picture sizes
// have to be even, or x / 2 for the last column would lie past the end of its chroma row.
inline Rgb pixel_rgb(const Picture& p, int x, int y, bool bt601) {
  auto [cb, cr] = chroma_codes(p, x / 2, y / 2);
  return to_rgb(luma_code(p, x, y), cb, cr, bt601);
}
inline void taps(float t, int n, int& i0, int& i1, float& f) {
  const float fl = std::floor(t);
  f = t - fl;
  i0 = std::clamp(static_cast<int>(fl), 0, n - 1);
  i1 = std::clamp(static_cast<int>(fl) + 1, 0, n - 1);
}

// agcm_means: three planes of ceil(w/8) x ceil(h/8).
inline Plane means(const Picture& p, bool bt601) {
  const int iw = (p.width + 7) / 8, ih = (p.height + 7) / 8, n = iw * ih;
  Plane out(3 * static_cast<std::size_t>(n));
  for (int by = 0; by < ih; ++by) {
    for (int bx = 0; bx < iw; ++bx) {
      float s[3] = {0, 0, 0};
      for (int dy = 0; dy < 8; ++dy) {
        for (int dx = 0; dx < 8; ++dx) {
          // Blocks that hang over the right or bottom edge repeat the last column or row, so the
          // divisor is 64 throughout. With a width of 20 the third block covers columns 16 to 23
          // and counts column 19 five times.
          Rgb c = pixel_rgb(p, std::min(bx * 8 + dx, p.width - 1),
                            std::min(by * 8 + dy, p.height - 1), bt601);
          s[0] += c.r;
          s[1] += c.g;
          s[2] += c.b;
        }
      }
      for (int c = 0; c < 3; ++c) out[c * n + by * iw + bx] = s[c] / 64;
    }
  }
  return out;
}

// agcm_shrink: the output picture shrunk by `ks`.
inline Picture shrink(const Picture& in, int ks, int sw, int sh) {
  Picture out = Picture::blank(sw, sh);
  // Rounds to the nearest 16-bit sample and so keeps 1/64 of a code, unlike the output of apply,
  // which holds whole 10-bit codes.
  auto sample = [](float code) {
    return static_cast<std::uint16_t>(std::clamp(std::floor(code * 64 + 0.5f), 0.f, 65535.f));
  };
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      float s = 0;
      for (int dy = 0; dy < ks; ++dy) {
        for (int dx = 0; dx < ks; ++dx) {
          s += luma_code(in, std::min(x * ks + dx, in.width - 1),
                         std::min(y * ks + dy, in.height - 1));
        }
      }
      out.luma[static_cast<std::size_t>(y) * sw + x] = sample(s / (ks * ks));
    }
  }
  // Chroma is averaged over ks x ks of its own samples, with edges clamped to the half-size
  // planes.
  for (int y = 0; y < sh / 2; ++y) {
    for (int x = 0; x < sw / 2; ++x) {
      float cb = 0, cr = 0;
      for (int dy = 0; dy < ks; ++dy) {
        for (int dx = 0; dx < ks; ++dx) {
          auto c = chroma_codes(in, std::min(x * ks + dx, in.width / 2 - 1),
                                std::min(y * ks + dy, in.height / 2 - 1));
          cb += c.first;
          cr += c.second;
        }
      }
      const std::size_t i = (static_cast<std::size_t>(y) * (sw / 2) + x) * 2;
      out.chroma[i] = sample(cb / (ks * ks));
      out.chroma[i + 1] = sample(cr / (ks * ks));
    }
  }
  return out;
}

// Bilinear resize of the block means, channel by channel, to the fixed input size of the networks.
inline Plane thumb(const Plane& m, int iw, int ih, int tw = 240, int th = 135) {
  Plane out(3 * static_cast<std::size_t>(tw) * th);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      // Pixel centres are aligned: with iw = 480 and tw = 240, x = 0 maps to 0.5 x 2 - 0.5 = 0.5,
      // midway between columns 0 and 1. When enlarging, the first positions come out negative and
      // are held at 0.
      const float sx =
          std::max((x + 0.5f) * static_cast<float>(iw) / static_cast<float>(tw) - 0.5f, 0.f);
      const float sy =
          std::max((y + 0.5f) * static_cast<float>(ih) / static_cast<float>(th) - 0.5f, 0.f);
      int x0, x1, y0, y1;
      float fx, fy;
      taps(sx, iw, x0, x1, fx);
      taps(sy, ih, y0, y1, fy);
      for (int c = 0; c < 3; ++c) {
        const float* s = m.data() + static_cast<std::size_t>(c) * iw * ih;
        const float top = s[y0 * iw + x0] + (s[y0 * iw + x1] - s[y0 * iw + x0]) * fx;
        const float bot = s[y1 * iw + x0] + (s[y1 * iw + x1] - s[y1 * iw + x0]) * fx;
        out[static_cast<std::size_t>(c) * tw * th + y * tw + x] = top + (bot - top) * fy;
      }
    }
  }
  return out;
}

// agcm_pool9 then agcm_block: one block of the condition network. `norm` holds, per input
// channel, (mean, inverse deviation) and the normalisation's scale and shift.
struct Norm {
  // mean and inv are measured on the output of the previous block, whereas scale and shift come
  // from the model. The four vectors have one entry per input channel of the block that uses them.
  std::vector<float> mean, inv, scale, shift;
};
// Averages 3 x 3 neighbourhoods at stride 2, then mixes the channels at each position. Both steps
// are linear, so pooling first gives the result of mixing first at a quarter of the positions,
// provided the bias is corrected at the edges. A null `norm` means the input is used unnormalised.
inline Plane block(const Plane& in, int ci, int co, int iw, int ih, const float* weight,
                   const float* bias, const Norm* norm) {
  // Sizes round up, so 240 x 135 becomes 120 x 68. Callers must halve the same way to read the
  // result.
  const int ow = (iw + 1) / 2, oh = (ih + 1) / 2, n = ow * oh;
  Plane pooled(static_cast<std::size_t>(ci) * n);
  for (int c = 0; c < ci; ++c) {
    float g = 1, beta = 0;
    if (norm) {
      // Folds (v - mean) x inv x scale + shift into v x g + beta.
      g = norm->scale[c] * norm->inv[c];
      beta = norm->shift[c] - norm->mean[c] * g;
    }
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        float s = 0;
        for (int dy = 0; dy < 3; ++dy) {
          const int iy = 2 * oy - 1 + dy;
          // Positions outside add nothing, not even beta, yet the sum is still divided by 9.
          // Padding therefore acts as a zero placed after the normalisation.
          if (iy < 0 || iy >= ih) continue;
          for (int dx = 0; dx < 3; ++dx) {
            const int ix = 2 * ox - 1 + dx;
            if (ix < 0 || ix >= iw) continue;
            const float v = in[static_cast<std::size_t>(c) * iw * ih + iy * iw + ix];
            s += norm ? v * g + beta : v;
          }
        }
        pooled[static_cast<std::size_t>(c) * n + oy * ow + ox] = s / 9;
      }
    }
  }
  // Counts how many of the three taps along one axis fall inside the input: 2 for output 0, and 2
  // again for the last row of 135, where the taps are 133, 134 and 135.
  auto inside = [](int o, int size) {
    int k = 0;
    for (int d = 0; d < 3; ++d) k += (2 * o - 1 + d >= 0 && 2 * o - 1 + d < size) ? 1 : 0;
    return k;
  };
  Plane out(static_cast<std::size_t>(co) * n);
  for (int o = 0; o < co; ++o) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        const int at = oy * ow + ox;
        // Had the bias been added before pooling, it would be summed only over taps that exist. In
        // the top left corner that is 2 x 2 of 9, so 4/9 of it remains; away from the edges it
        // counts in full.
        float acc = bias[o] * static_cast<float>(inside(ox, iw) * inside(oy, ih)) / 9;
        for (int c = 0; c < ci; ++c)
          acc += weight[o * ci + c] * pooled[static_cast<std::size_t>(c) * n + at];
        // Leaky rectifier with slope 0.2 for negative values.
        out[static_cast<std::size_t>(o) * n + at] = acc > 0 ? acc : 0.2f * acc;
      }
    }
  }
  return out;
}

// Mean and inverse deviation per channel over n positions, to normalise the input of the next
// block. Sums run in double because thousands of floats are added.
inline std::pair<std::vector<float>, std::vector<float>> stats(const Plane& x, int channels,
                                                               int n) {
  std::vector<float> mean(channels), inv(channels);
  for (int c = 0; c < channels; ++c) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += x[static_cast<std::size_t>(c) * n + i];
    const double m = s / n;
    double v = 0;
    for (int i = 0; i < n; ++i) {
      const double d = x[static_cast<std::size_t>(c) * n + i] - m;
      v += d * d;
    }
    mean[c] = static_cast<float>(m);
    // The variance divides by n, not n - 1. The small constant keeps a flat channel finite: its
    // inverse is 1 / sqrt(0.00001), about 316.
    inv[c] = static_cast<float>(1 / std::sqrt(v / n + 0.00001));
  }
  return {mean, inv};
}

// The averaged final layer and the linear mix (agcm_fold, the first steps of salutu_mix).
inline std::vector<float> fold(const Plane& last, int n, const float* w5, const float* b5,
                               const float* mw, const float* mb, int outs) {
  // `last` must have 128 channels of n positions. They are mapped to 32 values per position and
  // averaged over the picture, which leaves one condition vector with no position.
  float cond[32];
  for (int t = 0; t < 32; ++t) {
    double s = 0;
    for (int pos = 0; pos < n; ++pos) {
      float v = b5[t];
      for (int c = 0; c < 128; ++c)
        v += w5[t * 128 + c] * last[static_cast<std::size_t>(c) * n + pos];
      s += v;
    }
    cond[t] = static_cast<float>(s / n);
  }
  std::vector<float> out(outs);
  // One mixing weight per table: a row of 32 factors in `mw` plus its bias.
  for (int t = 0; t < outs; ++t) {
    float v = mb[t];
    for (int k = 0; k < 32; ++k) v += mw[t * 32 + k] * cond[k];
    out[t] = v;
  }
  return out;
}

// lutg_mix: 33^3 points, (R, G, B) each.
inline std::vector<Rgb> lutg_mix(const std::vector<float>& folded, const float* tables) {
  // 35937 points. The tables lie one after another as three channel planes, and a point keeps its
  // index from the file, so the blend has the file's axis order, in which red runs fastest.
  const std::size_t points = kBank * kBank * kBank;
  std::vector<Rgb> out(points);
  for (std::size_t i = 0; i < points; ++i) {
    float s[3] = {0, 0, 0};
    for (int k = 0; k < 16; ++k) {
      for (int ch = 0; ch < 3; ++ch) s[ch] += folded[k] * tables[(k * 3 + ch) * points + i];
    }
    out[i] = {s[0], s[1], s[2]};
  }
  return out;
}

// agcm_table: 65^3 points indexed (r x 65 + g) x 65 + b.
inline std::vector<Rgb> table(const std::vector<Rgb>& bank, bool raw, float contrast,
                              float strength) {
  std::vector<Rgb> out(static_cast<std::size_t>(kGrid) * kGrid * kGrid);
  for (std::size_t gid = 0; gid < out.size(); ++gid) {
    // Red is the slowest axis: 4225 is 65 x 65, so index 4290 is r = 1, g = 1, b = 0.
    const Rgb x{static_cast<float>(gid / 4225) / 64, static_cast<float>((gid / 65) % 65) / 64,
                static_cast<float>(gid % 65) / 64};
    const float g[3] = {x.r * 32, x.g * 32, x.b * 32};
    int lo[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
      // The cell is capped at 31 so that lo + 1 stays within 33 points. An input of 1 gives 32,
      // which becomes cell 31 with fraction 1 and so reads point 32 exactly.
      lo[a] = static_cast<int>(std::min(std::floor(g[a]), 31.f));
      f[a] = g[a] - static_cast<float>(lo[a]);
    }
    Rgb corr;
    for (int dr = 0; dr < 2; ++dr) {
      for (int dg = 0; dg < 2; ++dg) {
        for (int db = 0; db < 2; ++db) {
          const float w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
          // The bank is indexed with blue slowest and red fastest, the reverse of the table being
          // filled. Mixing the two orders up would swap red and blue without any index going out
          // of range.
          const Rgb& v = bank[((lo[2] + db) * kBank + lo[1] + dg) * kBank + lo[0] + dr];
          corr = {corr.r + w * v.r, corr.g + w * v.g, corr.b + w * v.b};
        }
      }
    }
    const Rgb base = bt2408(x);
    const Rgb e{base.r + corr.r, base.g + corr.g, base.b + corr.b};
    // The blended tables hold corrections to the PQ codes of the plain conversion, not colours.
    // `raw` returns the sum unclamped and unshaped.
    out[gid] = raw ? e : shaped(e, contrast, strength);
  }
  return out;
}

// Trilinear read of the 65-point table, red slowest as table() wrote it. Components must lie in 0
// to 1; the cap at 63 lets an input of 1 reach point 64 with fraction 1.
inline Rgb lookup(const std::vector<Rgb>& t, Rgb rgb) {
  const float g[3] = {rgb.r * 64, rgb.g * 64, rgb.b * 64};
  int lo[3];
  float f[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = static_cast<int>(std::min(std::floor(g[a]), 63.f));
    f[a] = g[a] - static_cast<float>(lo[a]);
  }
  Rgb acc;
  for (int dr = 0; dr < 2; ++dr) {
    for (int dg = 0; dg < 2; ++dg) {
      for (int db = 0; db < 2; ++db) {
        const float w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
        const Rgb& v = t[((lo[0] + dr) * kGrid + lo[1] + dg) * kGrid + lo[2] + db];
        acc = {acc.r + w * v.r, acc.g + w * v.g, acc.b + w * v.b};
      }
    }
  }
  return acc;
}

// salutu_conv: one spatial layer.
inline Plane salutu_conv(const Plane& in, int ci, int co, int iw, int ih, bool pool, int ks,
                         const float* weight, const float* bias) {
  // Pooling rounds down here, in contrast to block: 135 rows become 67, then 33, then 16.
  const int ow = pool ? iw / 2 : iw, oh = pool ? ih / 2 : ih, n = pool ? 2 : 1;
  Plane out(static_cast<std::size_t>(co) * ow * oh);
  for (int o = 0; o < co; ++o) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        float acc = 0;
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < n; ++i) {
            const int X = ox * n + i, Y = oy * n + j;
            float v = bias[o];
            // The 3 x 3 layers treat samples outside the input as zero and add the whole bias
            // everywhere, then cut negatives. The 1 x 1 layer has no rectifier, so its maps can be
            // negative.
            if (ks == 3) {
              for (int c = 0; c < ci; ++c) {
                for (int dy = 0; dy < 3; ++dy) {
                  const int iy = Y + dy - 1;
                  if (iy < 0 || iy >= ih) continue;
                  for (int dx = 0; dx < 3; ++dx) {
                    const int ix = X + dx - 1;
                    if (ix < 0 || ix >= iw) continue;
                    v += weight[((o * ci + c) * 3 + dy) * 3 + dx] *
                         in[static_cast<std::size_t>(c) * ih * iw + iy * iw + ix];
                  }
                }
              }
              // Cutting comes before the average over the pool: -1 and 3 give (0 + 3) / 2 = 1.5,
              // where averaging first would give 1.
              v = std::max(v, 0.f);
            } else {
              for (int c = 0; c < ci; ++c) {
                v += weight[o * ci + c] * in[static_cast<std::size_t>(c) * ih * iw + Y * iw + X];
              }
            }
            acc += v;
          }
        }
        out[static_cast<std::size_t>(o) * oh * ow + oy * ow + ox] = acc / static_cast<float>(n * n);
      }
    }
  }
  return out;
}

// The graded colour of "salutu": the six maps (30 x 16 each, weights added) and six tables
// (3 x 33^3 each in the file's order).
struct Salutu {
  std::vector<float> maps;  // 6 planes of 480
  // Not owned. It points into the blob of a ModelFiles, which must outlive this struct and must
  // not grow meanwhile.
  const float* tables = nullptr;
};
// (u, v) is the pixel's place in the picture, 0 to 1. The result is the plain conversion plus the
// six table corrections, weighted by the maps at that place, and is neither clamped nor shaped
// here.
inline Rgb salutu_lut(const Salutu& s, Rgb rgb, float u, float v) {
  int x0, x1, y0, y1;
  float fx, fy;
  // Maps are sampled at cell centres. Within half a cell of the border both taps are the edge
  // cell, so the weight stays constant there.
  taps(u * 30 - 0.5f, 30, x0, x1, fx);
  taps(v * 16 - 0.5f, 16, y0, y1, fy);
  const Rgb base = bt2408(rgb);
  Rgb acc = base;
  const std::size_t points = kBank * kBank * kBank;
  for (int k = 0; k < 6; ++k) {
    const float* m = s.maps.data() + k * 480;
    const float top = m[y0 * 30 + x0] + (m[y0 * 30 + x1] - m[y0 * 30 + x0]) * fx;
    const float bot = m[y1 * 30 + x0] + (m[y1 * 30 + x1] - m[y1 * 30 + x0]) * fx;
    const float wk = top + (bot - top) * fy;
    // Trilinear in table k, clamped to its own 33 points (the neighbour's are weighted 0).
    int r0, r1, g0, g1, b0, b1;
    float fr, fg, fb;
    // An input of 1 gives position 32, where both neighbours are point 32 and the fraction is 0.
    taps(rgb.r * 32, 33, r0, r1, fr);
    taps(rgb.g * 32, 33, g0, g1, fg);
    taps(rgb.b * 32, 33, b0, b1, fb);
    float corr[3];
    for (int ch = 0; ch < 3; ++ch) {
      const float* t = s.tables + (k * 3 + ch) * points;
      auto at = [&](int r, int g, int b) { return t[(b * 33 + g) * 33 + r]; };
      auto lerp = [](float a, float b, float f) { return a + (b - a) * f; };
      corr[ch] = lerp(lerp(lerp(at(r0, g0, b0), at(r1, g0, b0), fr),
                           lerp(at(r0, g1, b0), at(r1, g1, b0), fr), fg),
                      lerp(lerp(at(r0, g0, b1), at(r1, g0, b1), fr),
                           lerp(at(r0, g1, b1), at(r1, g1, b1), fr), fg),
                      fb);
    }
    acc = {acc.r + wk * corr[0], acc.g + wk * corr[1], acc.b + wk * corr[2]};
  }
  return acc;
}

// agcm_apply over a whole picture with `grade` giving a pixel's final PQ colour.
inline Picture apply(const Picture& in, bool bt601,
                     const std::function<Rgb(Rgb, float, float)>& grade) {
  Picture out = Picture::blank(in.width, in.height);
  // Rounds to a whole 10-bit code before shifting it to the upper bits, so the low six bits of an
  // output sample are 0.
  auto code = [](float v) {
    return static_cast<std::uint16_t>(
        static_cast<int>(std::clamp(std::floor(v + 0.5f), 0.f, 1023.f)) * 64);
  };
  for (int by = 0; by < in.height / 2; ++by) {
    for (int bx = 0; bx < in.width / 2; ++bx) {
      auto [cb, cr] = chroma_codes(in, bx, by);
      float d0 = 0, d1 = 0;
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const int x = 2 * bx + i, y = 2 * by + j;
          const Rgb rgb = to_rgb(luma_code(in, x, y), cb, cr, bt601);
          // Pixel centres as fractions of the picture, so maps found on the smaller first-half
          // picture apply to this size as well.
          const Rgb e = grade(rgb, (x + 0.5f) / static_cast<float>(in.width),
                              (y + 0.5f) / static_cast<float>(in.height));
          const float Y = 0.2627f * e.r + 0.6780f * e.g + 0.0593f * e.b;
          out.luma[static_cast<std::size_t>(y) * in.width + x] = code(Y * 876 + 64);
          // The BT.2020 divisors are 2 x (1 - 0.0593) and 2 x (1 - 0.2627), which bring the
          // differences to -0.5 to 0.5. They are summed over the four pixels, and the mean becomes
          // the block's single chroma pair.
          d0 += (e.b - Y) / 1.8814f;
          d1 += (e.r - Y) / 1.4746f;
        }
      }
      const std::size_t c = (static_cast<std::size_t>(by) * (in.width / 2) + bx) * 2;
      out.chroma[c] = code(d0 / 4 * 896 + 512);
      out.chroma[c + 1] = code(d1 / 4 * 896 + 512);
    }
  }
  return out;
}

// ---- model folders with generated weights ----

struct ModelFiles {
  keel::core::json::Value arrays = keel::core::json::Value::object();
  std::vector<float> blob;

  // Appends an array's values to the blob and records where they start. The offset counts floats
  // and has to be taken before the values go in. The first dimension varies slowest for the
  // readers above, and a shape of {32, 16} draws 512 values.
  void add(const std::string& name, std::vector<int> shape, const std::function<float()>& value) {
    keel::core::json::Value e = keel::core::json::Value::object();
    e["offset"] = blob.size();
    e["shape"] = shape;
    arrays[name] = e;
    std::size_t n = 1;
    for (int s : shape) n *= static_cast<std::size_t>(s);
    for (std::size_t i = 0; i < n; ++i) blob.push_back(value());
  }
  // The pointer holds only until the next add, which may move the blob.
  const float* at(const std::string& name) const {
    return blob.data() + arrays[name]["offset"].get<std::size_t>();
  }
};

/// The arrays of a "lutg" or "salutu" model from a fixed seed, small values so the grading
/// stays near the plain conversion but every weight counts.
inline ModelFiles generated_model(bool salutu, unsigned seed = 7, float scale = 0.05f) {
  // The generator is shared because turning these lambdas into std::function copies them. Separate
  // generators would restart and give arrays the same numbers. Values are drawn in the order of
  // the add calls, so reordering those changes the model.
  auto gen = std::make_shared<std::mt19937>(seed);
  auto value = [gen, scale] {
    std::uniform_real_distribution<float> d(-scale, scale);
    return d(*gen);
  };
  // Normalisation scales stay between 0.5 and 1.5, away from 0, so no channel is switched off.
  auto positive = [gen] {
    std::uniform_real_distribution<float> d(0.5f, 1.5f);
    return d(*gen);
  };
  ModelFiles m;
  // Block i takes ch[i] channels to ch[i + 1]. Its input is normalised by norm i - 1, and the
  // first block, fed by the thumbnail, has none. reference_hdr repeats this list and the two must
  // agree.
  const int ch[] = {3, 16, 32, 64, 128, 128};
  for (int i = 0; i < 5; ++i) {
    m.add("cond" + std::to_string(i) + ".weight", {ch[i + 1], ch[i]}, [&] { return value() * 8; });
    m.add("cond" + std::to_string(i) + ".bias", {ch[i + 1]}, value);
    if (i >= 1) {
      m.add("norm" + std::to_string(i - 1) + ".weight", {ch[i]}, positive);
      m.add("norm" + std::to_string(i - 1) + ".bias", {ch[i]}, value);
    }
  }
  m.add("cond5.weight", {32, 128}, value);
  m.add("cond5.bias", {32}, value);
  const int mixes = salutu ? 6 : 16;
  m.add("mix.weight", {mixes, 32}, value);
  // Biases centre on an even blend: 1/16 = 0.0625 for "lutg", give or take `scale`.
  m.add("mix.bias", {mixes}, [&] { return 1.0f / mixes + value(); });
  m.add("tables", {mixes, 3, 33, 33, 33}, [&] { return value() * 0.2f; });
  if (salutu) {
    // Input channels, output channels and kernel size per layer. The last one yields six maps, one
    // for each table.
    const int layers[5][3] = {{3, 16, 3}, {16, 32, 3}, {32, 32, 3}, {32, 32, 3}, {32, 6, 1}};
    for (int l = 0; l < 5; ++l) {
      m.add("spatial" + std::to_string(l) + ".weight",
            {layers[l][1], layers[l][0], layers[l][2], layers[l][2]}, [&] { return value() * 4; });
      m.add("spatial" + std::to_string(l) + ".bias", {layers[l][1]}, value);
    }
  }
  return m;
}

/// Writes "<dir>/agcm.json" and "<dir>/agcm.bin"; `edit` may change the description first.
inline void write_model(const std::filesystem::path& dir, const std::string& network,
                        const ModelFiles& m,
                        const std::function<void(keel::core::json::Value&)>& edit = {}) {
  std::filesystem::create_directories(dir);
  keel::core::json::Value doc = keel::core::json::Value::object();
  doc["format"] = "vorelan-agcm-1";
  doc["network"] = network;
  doc["arrays"] = m.arrays;
  // Runs after the standard fields are set, so it can drop or replace any of them, or the whole
  // document.
  if (edit) edit(doc);
  std::ofstream(dir / "agcm.json") << doc.dump();
  std::ofstream bin(dir / "agcm.bin", std::ios::binary);
  // Raw 4-byte floats in the byte order of the machine. The stream closes when the function
  // returns, so the file is complete for a reader called next.
  bin.write(reinterpret_cast<const char*>(m.blob.data()),
            static_cast<std::streamsize>(m.blob.size() * 4));
}

/// A picture of smooth colour gradients and a few saturated patches (even sizes).
inline Picture test_picture(int w, int h, int seed = 0) {
  Picture p = Picture::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The remainder is below w + h, so codes run from 64 to at most 939 and stay in the limited
      // range. Dividing last keeps the integer steps fine.
      const int code = 64 + (876 * ((x * 3 + y * 5 + seed * 37) % (w + h))) / (w + h);
      p.luma[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(code * 64);
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * (w / 2) + x) * 2;
      // Chroma stays within 212 to 811. `seed` moves the pattern and should not be negative, since
      // the remainder would then turn negative too.
      const int cb = 512 + ((x * 7 + seed * 11) % 600) - 300;
      const int cr = 512 + ((y * 9 + x + seed * 5) % 600) - 300;
      p.chroma[i] = static_cast<std::uint16_t>(cb * 64);
      p.chroma[i + 1] = static_cast<std::uint16_t>(cr * 64);
    }
  }
  return p;
}

// The whole stage on the processor: the first half on `half` (the first-half picture) and
// the grading of `picture`, with the kernels' exponents `contrast` and `strength`.
inline Picture reference_hdr(const ModelFiles& m, bool salutu, bool bt601, float contrast,
                             float strength, const Picture& picture, const Picture& half) {
  const int iw = (half.width + 7) / 8, ih = (half.height + 7) / 8;
  const Plane thumbnail = thumb(means(half, bt601), iw, ih);
  Salutu spatial;
  if (salutu) {
    // Input channels, output channels, pooling flag and kernel size, matching the shapes in
    // generated_model.
    const int layers[5][4] = {
        {3, 16, 1, 3}, {16, 32, 1, 3}, {32, 32, 1, 3}, {32, 32, 0, 3}, {32, 6, 0, 1}};
    // A copy, because the condition network below starts from the same thumbnail.
    Plane x = thumbnail;
    int w = 240, h = 135;
    for (int l = 0; l < 5; ++l) {
      const std::string n = "spatial" + std::to_string(l);
      x = salutu_conv(x, layers[l][0], layers[l][1], w, h, layers[l][2] == 1, layers[l][3],
                      m.at(n + ".weight"), m.at(n + ".bias"));
      if (layers[l][2]) {
        // Rounds down as salutu_conv does: three poolings take 240 x 135 to 30 x 16, the 480 cells
        // that salutu_lut expects.
        w /= 2;
        h /= 2;
      }
    }
    spatial.maps = x;
    spatial.tables = m.at("tables");
  }
  const int ch[] = {3, 16, 32, 64, 128, 128};
  Plane x = thumbnail;
  int w = 240, h = 135;
  Norm norm;
  for (int i = 0; i < 5; ++i) {
    const std::string b = "cond" + std::to_string(i);
    Norm* use = nullptr;
    if (i >= 1) {
      const std::string n = "norm" + std::to_string(i - 1);
      norm.scale.assign(m.at(n + ".weight"), m.at(n + ".weight") + ch[i]);
      norm.shift.assign(m.at(n + ".bias"), m.at(n + ".bias") + ch[i]);
      // At this point norm.mean and norm.inv still describe the previous block's output, which is
      // the input here. They are replaced only after the block has run.
      use = &norm;
    }
    x = block(x, ch[i], ch[i + 1], w, h, m.at(b + ".weight"), m.at(b + ".bias"), use);
    // Rounds up like block and must come before stats, which needs the output size. Five blocks
    // end at 8 x 5.
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    auto [mean, inv] = stats(x, ch[i + 1], w * h);
    norm.mean = mean;
    norm.inv = inv;
  }
  const auto weights = fold(x, w * h, m.at("cond5.weight"), m.at("cond5.bias"), m.at("mix.weight"),
                            m.at("mix.bias"), salutu ? 6 : 16);
  if (salutu) {
    for (int k = 0; k < 6; ++k) {
      // The global weight is added to each cell of its map. Bilinear sampling leaves a constant
      // offset unchanged, so this equals adding it after sampling.
      for (int cell = 0; cell < 480; ++cell) spatial.maps[k * 480 + cell] += weights[k];
    }
    return apply(picture, bt601, [&](Rgb rgb, float u, float v) {
      // "salutu" shapes the graded colour of each pixel. "lutg" shapes the 65-point table instead,
      // so its pixels interpolate between colours that are already shaped, and the two orders are
      // not interchangeable when comparing with the kernels.
      return shaped(salutu_lut(spatial, rgb, u, v), contrast, strength);
    });
  }
  const auto t = table(lutg_mix(weights, m.at("tables")), false, contrast, strength);
  return apply(picture, bt601, [&](Rgb rgb, float, float) { return lookup(t, rgb); });
}

}  // namespace sheenvale::testing
