/*
 * Measures one gray frame for signs of packed stereo by splitting it into two eyes, comparing them
 * and judging the brightness along the rim of the first. frame_metrics checks size and shape, then
 * brightness and contrast, and only then runs the costly search over shifts; a frame that fails a
 * check gives nullopt. Pixel sums are exact integers that become floating point late. The plane
 * helpers do no range checks and rely on those early checks.
 */
#include "keel/core/stereo/frame_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "keel/core/stereo/resolution_class.hpp"

namespace keel::core::rules {
namespace content {
namespace {

__extension__ typedef __int128 i128;

/// A rectangle of a gray frame, addressed with its own coordinates.
struct Plane {
  // Borrowed, and pointing at the start of the whole frame even for a sub-rectangle; x0 and y0
  // carry the offset.
  const std::uint8_t* data;
  std::size_t stride;
  std::size_t x0;
  std::size_t y0;
  std::size_t w;
  std::size_t h;

  // There is no range check: x must stay below w and y below h.
  std::uint8_t at(std::size_t x, std::size_t y) const { return data[(y0 + y) * stride + x0 + x]; }
  // The offsets are relative to this plane, so calls nest: for an eye that starts at x0 = 128, y0
  // = 0, sub(21, 21, ...) starts at column 149, row 21 of the frame.
  Plane sub(std::size_t x, std::size_t y, std::size_t sw, std::size_t sh) const {
    return Plane{data, stride, x0 + x, y0 + y, sw, sh};
  }
};

std::uint64_t sum_of(const Plane& p) {
  std::uint64_t s = 0;
  for (std::size_t y = 0; y < p.h; ++y) {
    const std::uint8_t* row = p.data + (p.y0 + y) * p.stride + p.x0;
    for (std::size_t x = 0; x < p.w; ++x) s += row[x];
  }
  return s;
}

struct MeanSd {
  double mean;
  double sd;
};

// One pass gives the population deviation as the mean of the squares minus the square of the mean.
// Pixels 10 and 20 give s = 30 and s2 = 500, so the mean is 15, the variance 250 - 225 = 25 and
// the deviation 5. The plane must not be empty.
MeanSd mean_sd(const Plane& p) {
  std::uint64_t s = 0;
  std::uint64_t s2 = 0;
  for (std::size_t y = 0; y < p.h; ++y) {
    const std::uint8_t* row = p.data + (p.y0 + y) * p.stride + p.x0;
    for (std::size_t x = 0; x < p.w; ++x) {
      const std::uint64_t v = row[x];
      s += v;
      s2 += v * v;
    }
  }
  const double n = static_cast<double>(p.w * p.h);
  const double mean = static_cast<double>(s) / n;
  // Rounding can push the difference slightly below zero for a nearly flat region, and sqrt would
  // then return not-a-number.
  const double var = std::max(0.0, static_cast<double>(s2) / n - mean * mean);
  return {mean, std::sqrt(var)};
}

/// Pearson correlation from exact sums; 0 when either variance term is not positive.
double pearson(i128 n, i128 sx, i128 sy, i128 sxx, i128 syy, i128 sxy) {
  // The products need 128 bits. A 256 x 128 frame of class 0 has an inner region of 86 x 86 = 7396
  // pixels, and for the texture of a full-contrast checkerboard n * sxx reaches about 4.9e19,
  // beyond any 64-bit integer.
  const double num = static_cast<double>(n * sxy - sx * sy);
  const double vx = static_cast<double>(n * sxx - sx * sx);
  const double vy = static_cast<double>(n * syy - sy * sy);
  // A flat region has no variance, and dividing by it would give infinity or not-a-number.
  if (vx <= 0.0 || vy <= 0.0) return 0.0;
  return num / std::sqrt(vx * vy);
}

/// N times (value - row mean - column mean + overall mean), exactly, for every pixel of a
/// region, in row order.
void texture_of(const Plane& p, std::vector<std::int64_t>& out, std::vector<std::int64_t>& rows,
                std::vector<std::int64_t>& cols) {
  const auto n = static_cast<std::int64_t>(p.w);
  const auto m = static_cast<std::int64_t>(p.h);
  // assign both resizes and clears, so sums left by an earlier shift do not leak into this one.
  rows.assign(p.h, 0);
  cols.assign(p.w, 0);
  std::int64_t total = 0;
  for (std::size_t y = 0; y < p.h; ++y) {
    for (std::size_t x = 0; x < p.w; ++x) {
      const std::int64_t v = p.at(x, y);
      rows[y] += v;
      cols[x] += v;
      total += v;
    }
  }
  // Scaling by the pixel count avoids fractions, and the common factor cancels out in the
  // correlation.
  const std::int64_t big_n = n * m;
  out.resize(p.w * p.h);
  std::size_t i = 0;
  for (std::size_t y = 0; y < p.h; ++y) {
    for (std::size_t x = 0; x < p.w; ++x) {
      // Taking out row and column means removes broad shading, such as a bright top over a dark
      // bottom, that would make unrelated halves look alike. For rows (1, 2) and (3, 8) the first
      // pixel gives 4 * 1 - 2 * 4 - 2 * 3 + 14 = 4, which is 4 times (1 - 1.5 - 2 + 3.5).
      out[i++] = big_n * p.at(x, y) - n * cols[x] - m * rows[y] + total;
    }
  }
}

// A ratio of 1 means as bright as the eye on average. eye_mean must be above zero, which the
// contrast check in frame_metrics ensures, since an all-black eye has no deviation.
double window_ratio(const Plane& eye, std::size_t x, std::size_t y, std::size_t cw, std::size_t ch,
                    double eye_mean) {
  const double mean =
      static_cast<double>(sum_of(eye.sub(x, y, cw, ch))) / static_cast<double>(cw * ch);
  return mean / eye_mean;
}

/// The corner and side-middle windows of eye A against its mean.
void window_ratios(FrameMetrics& m, const Plane& eye_a, double eye_mean) {
  const std::size_t aw = eye_a.w;
  const std::size_t ah = eye_a.h;
  // Each window is an eighth of the eye in both directions and at least one pixel. A 128 x 128 eye
  // has 16 x 16 windows, and its top middle one starts at x = (128 - 16) / 2 = 56.
  const std::size_t cw = std::max<std::size_t>(1, aw / 8);
  const std::size_t ch = std::max<std::size_t>(1, ah / 8);
  const double corners[4] = {
      window_ratio(eye_a, 0, 0, cw, ch, eye_mean),
      window_ratio(eye_a, aw - cw, 0, cw, ch, eye_mean),
      window_ratio(eye_a, 0, ah - ch, cw, ch, eye_mean),
      window_ratio(eye_a, aw - cw, ah - ch, cw, ch, eye_mean),
  };
  const double edges[4] = {
      window_ratio(eye_a, (aw - cw) / 2, 0, cw, ch, eye_mean),
      window_ratio(eye_a, (aw - cw) / 2, ah - ch, cw, ch, eye_mean),
      window_ratio(eye_a, 0, (ah - ch) / 2, cw, ch, eye_mean),
      window_ratio(eye_a, aw - cw, (ah - ch) / 2, cw, ch, eye_mean),
  };
  m.corner_ratio = (corners[0] + corners[1] + corners[2] + corners[3]) / 4.0;
  // Keeping the brightest corner and the darkest side middle lets a single bright corner or dark
  // side count against the fisheye look.
  m.corner_max = *std::max_element(std::begin(corners), std::end(corners));
  m.edge_min = *std::min_element(std::begin(edges), std::end(edges));
}

/// Eye A's inner region, with its texture and the sums that do not change with the shift.
struct InnerA {
  Plane plane;
  // A reference, so the vector must outlive this struct and be filled by texture_of before
  // sum_inner_a reads it.
  const std::vector<std::int64_t>& tex;
  i128 sx = 0;
  i128 sxx = 0;
  i128 tx = 0;
  i128 txx = 0;
};

// Run once per frame, since eye A's region stays put while eye B's moves. The texture index i
// follows the row order in which texture_of wrote.
void sum_inner_a(InnerA& a) {
  std::size_t i = 0;
  for (std::size_t y = 0; y < a.plane.h; ++y) {
    for (std::size_t x = 0; x < a.plane.w; ++x, ++i) {
      const i128 v = a.plane.at(x, y);
      a.sx += v;
      a.sxx += v * v;
      const i128 t = a.tex[i];
      a.tx += t;
      a.txx += t * t;
    }
  }
}

struct Correlation {
  double raw;
  double tex;
};

/// The raw and texture correlations of eye A's inner region with one region of eye B.
Correlation correlate(const InnerA& a, const Plane& inner_b, const std::vector<std::int64_t>& tex_b,
                      i128 count) {
  // inner_b and tex_b must match eye A's region in size and pixel order, and count must be its
  // number of pixels.
  i128 sy = 0;
  i128 syy = 0;
  i128 sxy = 0;
  i128 ty = 0;
  i128 tyy = 0;
  i128 txy = 0;
  std::size_t i = 0;
  for (std::size_t y = 0; y < a.plane.h; ++y) {
    for (std::size_t x = 0; x < a.plane.w; ++x, ++i) {
      const i128 va = a.plane.at(x, y);
      const i128 vb = inner_b.at(x, y);
      sy += vb;
      syy += vb * vb;
      sxy += va * vb;
      const i128 ta = a.tex[i];
      const i128 tb = tex_b[i];
      ty += tb;
      tyy += tb * tb;
      txy += ta * tb;
    }
  }
  return Correlation{pearson(count, a.sx, sy, a.sxx, syy, sxy),
                     pearson(count, a.tx, ty, a.txx, tyy, txy)};
}

/// The best correlation of eye A's inner region with eye B's, over small horizontal shifts.
void pair_correlation(FrameMetrics& m, const Plane& eye_a, const Plane& eye_b) {
  // The margin leaves room for the region to slide inside eye B. A 128 pixel wide eye has mx = 21,
  // n = 86 and a shift of up to 8, so the region starts between columns 13 and 29 and ends before
  // column 115.
  const std::size_t mx = eye_a.w / 6;
  const std::size_t my = eye_a.h / 6;
  const std::size_t shift = std::max<std::size_t>(1, eye_a.w / 16);
  // A larger shift would make mx + s negative and wrap in the cast to std::size_t. The minimum eye
  // width of 16 set by frame_metrics already gives a margin of 2 and a shift of 1.
  if (shift > mx) throw std::logic_error("the margin w / 6 exceeds the shift w / 16");
  const std::size_t n = eye_a.w - 2 * mx;
  const std::size_t rows = eye_a.h - 2 * my;
  const i128 count = static_cast<i128>(n) * static_cast<i128>(rows);

  // Kept across the shifts, so that each shift reuses the same buffers.
  std::vector<std::int64_t> tex_a;
  std::vector<std::int64_t> tex_b;
  std::vector<std::int64_t> row_sums;
  std::vector<std::int64_t> col_sums;
  InnerA a{eye_a.sub(mx, my, n, rows), tex_a};
  texture_of(a.plane, tex_a, row_sums, col_sums);
  sum_inner_a(a);

  // Starts at the bottom of the correlation range. The two maxima are kept separately and may come
  // from different shifts.
  m.pair_raw = -1.0;
  m.pair_tex = -1.0;
  const auto s_max = static_cast<std::ptrdiff_t>(shift);
  for (std::ptrdiff_t s = -s_max; s <= s_max; ++s) {
    const Plane inner_b =
        eye_b.sub(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mx) + s), my, n, rows);
    // Computed again for each shift, because the row and column means change with the region.
    texture_of(inner_b, tex_b, row_sums, col_sums);
    const Correlation c = correlate(a, inner_b, tex_b, count);
    // A not-a-number correlation never replaces a number: the comparison is false for it.
    if (c.raw > m.pair_raw) m.pair_raw = c.raw;
    if (c.tex > m.pair_tex) m.pair_tex = c.tex;
  }
}

/// The step across the wrap-around seam of a full frame against its mean step between pixels.
double seam_ratio(const Plane& whole) {
  // In a full 360 degree frame the last column continues into the first, so the step between them
  // should be about as small as that between ordinary neighbours.
  std::uint64_t seam = 0;
  std::uint64_t steps = 0;
  for (std::size_t y = 0; y < whole.h; ++y) {
    // x0 and y0 are not added, so the plane must start at the frame's origin, as the one from
    // frame_metrics does.
    const std::uint8_t* row = whole.data + y * whole.stride;
    seam += static_cast<std::uint64_t>(std::abs(int{row[whole.w - 1]} - int{row[0]}));
    for (std::size_t x = 1; x < whole.w; ++x) {
      steps += static_cast<std::uint64_t>(std::abs(int{row[x]} - int{row[x - 1]}));
    }
  }
  const double hd = static_cast<double>(whole.h);
  const double per_step = static_cast<double>(steps) / (hd * static_cast<double>(whole.w - 1));
  // The floor of 1 avoids a division by zero on flat rows and keeps faint noise from inflating the
  // ratio: a mean seam step of 3 over a mean step of 0.5 gives 3, not 6.
  return (static_cast<double>(seam) / hd) / std::max(per_step, 1.0);
}

}  // namespace

std::optional<FrameMetrics> frame_metrics(std::span<const std::uint8_t> frame, std::uint32_t width,
                                          std::uint32_t height, std::uint8_t class_index) {
  const std::uint8_t cls = std::min<std::uint8_t>(class_index, 3);
  const SampleSize sample = sample_size(cls);
  // This split has to agree with the layouts that decide reports: side by side for classes 0 and
  // 3, over-under for 1 and 2.
  const bool side_by_side = cls == 0 || cls == 3;
  const std::uint64_t w = width;
  const std::uint64_t h = height;

  // All products in 64 bits: u32 x u32 and u32 x 512 cannot wrap there.
  if (frame.size() != w * h) return std::nullopt;
  // The aspect must match the sample exactly, but the size may differ: for class 0 a 512 x 256
  // frame passes, as 128 * 512 = 256 * 256.
  if (std::uint64_t{sample.height} * w != std::uint64_t{sample.width} * h) return std::nullopt;
  if (w * h > kMaxFramePixels) return std::nullopt;

  const Plane whole{frame.data(),
                    static_cast<std::size_t>(w),
                    0,
                    0,
                    static_cast<std::size_t>(w),
                    static_cast<std::size_t>(h)};
  // With an odd size eye B gets the extra line: a 257 x 257 frame of class 1 has 128 rows in eye A
  // and 129 in eye B. The region taken from eye A therefore fits in eye B as well.
  const Plane eye_a = side_by_side ? whole.sub(0, 0, w / 2, h) : whole.sub(0, 0, w, h / 2);
  const Plane eye_b =
      side_by_side ? whole.sub(w / 2, 0, w - w / 2, h) : whole.sub(0, h / 2, w, h - h / 2);
  // This also stops an empty 0 x 0 frame, which passes the size and aspect checks, before the
  // division by frame.size().
  if (eye_a.w < 16 || eye_a.h < 16) return std::nullopt;

  FrameMetrics m;
  m.mean_luma = static_cast<double>(sum_of(whole)) / static_cast<double>(frame.size());
  const MeanSd sa = mean_sd(eye_a);
  const MeanSd sb = mean_sd(eye_b);
  // A frame that is nearly black, nearly white or flat in either eye says little about stereo, so
  // it is left out rather than measured.
  if (m.mean_luma < 12.0 || m.mean_luma > 243.0 || sa.sd < 6.0 || sb.sd < 6.0) {
    return std::nullopt;
  }
  window_ratios(m, eye_a, sa.mean);
  pair_correlation(m, eye_a, eye_b);
  // Class 0 is the one class for which decide considers a mono 360 degree frame, so the seam is
  // not measured for the others.
  if (cls == 0) m.seam_ratio = seam_ratio(whole);
  return m;
}

// Gives one result per input in the same order; a missing or rejected frame keeps its place as an
// empty entry.
std::vector<std::optional<FrameMetrics>> metrics_of_frames(std::span<const ExtractedFrame> frames,
                                                           std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint8_t class_index) {
  std::vector<std::optional<FrameMetrics>> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    out.push_back(f ? frame_metrics(*f, width, height, class_index) : std::nullopt);
  }
  return out;
}

}  // namespace content

namespace {

/// A stored measurement; null stands for a value that was not finite when it was written.
tl::expected<double, std::string> stored_f64(const json::Value& v) {
  if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::get_f64(v);
}

}  // namespace

json::Value to_json(const FrameMetrics& m) {
  json::Value j = json::Value::object();
  j["mean_luma"] = json::finite_or_null(m.mean_luma);
  j["pair_raw"] = json::finite_or_null(m.pair_raw);
  j["pair_tex"] = json::finite_or_null(m.pair_tex);
  j["corner_ratio"] = json::finite_or_null(m.corner_ratio);
  j["corner_max"] = json::finite_or_null(m.corner_max);
  j["edge_min"] = json::finite_or_null(m.edge_min);
  j["seam_ratio"] = json::finite_or_null(m.seam_ratio);
  return j;
}

tl::expected<FrameMetrics, std::string> frame_metrics_from_json(const json::Value& j) {
  // The array form must hold all seven values, even though seam_ratio may be missing from an
  // object.
  if (j.is_array() && j.size() < 7) {
    return tl::make_unexpected(
        json::invalid_length(j.size(), "struct FrameMetrics with 7 elements"));
  }
  // For the required fields the key must be present, but its value may be null, which stored_f64
  // turns into not-a-number.
  FrameMetrics m;
  auto ok = json::ObjectReader("FrameMetrics")
                .required("mean_luma", json::into(m.mean_luma, stored_f64))
                .required("pair_raw", json::into(m.pair_raw, stored_f64))
                .required("pair_tex", json::into(m.pair_tex, stored_f64))
                .required("corner_ratio", json::into(m.corner_ratio, stored_f64))
                .required("corner_max", json::into(m.corner_max, stored_f64))
                .required("edge_min", json::into(m.edge_min, stored_f64))
                .optional("seam_ratio", json::into_optional(m.seam_ratio, json::get_f64))
                .reject_duplicates()
                .read(j);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return m;
}

}  // namespace keel::core::rules
