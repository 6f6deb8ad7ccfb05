/*
 * Measures synthetic gray frames and checks both the numbers and the projection and layout decided
 * from them. Seeded noise is blurred into scenes, which are cut into stereo pairs, panoramas or
 * twin circles and passed to the frame measurement; the results then go, one optional per frame,
 * to the decision. Expected numbers come from separate code here: a long double correlation
 * search, hand-built pictures and a second median routine. Later tests skip the pictures and feed
 * made-up metrics to the decision, to pin its thresholds, votes, rounding and treatment of missing
 * values. The last tests cover the JSON forms of the metrics and the verdict.
 */
#include "keel/core/stereo/frame_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "keel/core/stereo/detection.hpp"
#include "keel/core/stereo/resolution_class.hpp"

namespace keel::core::rules {
namespace {

using content::decide;
using content::frame_metrics;
using content::round6;
using dto::DetectionReason;
using dto::Layout;
using dto::Projection;

// ---------------------------------------------------------------------------------------------
// Synthetic gray pictures

class Rng {
 public:
  // The seed is scrambled by one generator step, so neighbouring seeds such as 100 and 101 don't
  // start from neighbouring states. Unsigned overflow wraps by definition, which makes the
  // pictures the same on every platform.
  explicit Rng(std::uint64_t seed) : s_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::uint32_t next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator modulo 2^64 repeat after short periods, so the upper 31 bits are
    // returned; callers that take the value modulo 256 would otherwise get visible patterns.
    return static_cast<std::uint32_t>(s_ >> 33);
  }

 private:
  std::uint64_t s_;
};

// Brightness values row by row, w per row. They stay doubles through the blur, and are rounded to
// bytes once, when copied into a frame.
struct Picture {
  std::size_t w = 0;
  std::size_t h = 0;
  std::vector<double> v;

  // There is no bounds check, and an x beyond the width would silently land in the next row.
  double& at(std::size_t x, std::size_t y) { return v[y * w + x]; }
  double at(std::size_t x, std::size_t y) const { return v[y * w + x]; }
};

/// Smooth random texture: uniform noise, box-blurred a few times, stretched around 128. With
/// `wrap_x` the blur wraps around horizontally, so the right edge continues the left edge.
Picture smooth_noise(std::size_t w, std::size_t h, std::uint64_t seed, bool wrap_x) {
  Rng rng(seed);
  Picture p{w, h, std::vector<double>(w * h)};
  for (auto& x : p.v) x = static_cast<double>(rng.next() % 256);
  // Each pass blurs 7 pixels across from p into q, then 5 pixels down from q back into p.
  for (int pass = 0; pass < 2; ++pass) {
    // A second buffer is needed because blurring in place would mix already averaged neighbours
    // into the later pixels. The copy just supplies the size; its values are all overwritten.
    Picture q = p;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        double s = 0;
        int k = 0;
        for (int d = -3; d <= 3; ++d) {
          const auto xi = static_cast<std::ptrdiff_t>(x) + d;
          if (wrap_x) {
            // The width is added before the remainder because the remainder of a negative number
            // is negative in C++. With w = 256, x = 0 and d = -3 this reads column 253. It needs a
            // width of at least 3.
            s += p.at(static_cast<std::size_t>((xi + static_cast<std::ptrdiff_t>(w)) %
                                               static_cast<std::ptrdiff_t>(w)),
                      y);
            ++k;
          } else if (xi >= 0 && xi < static_cast<std::ptrdiff_t>(w)) {
            // Without wrapping the window is cut off at the edges and the divisor shrinks with it:
            // at x = 0 four pixels are averaged, so the edges don't darken.
            s += p.at(static_cast<std::size_t>(xi), y);
            ++k;
          }
        }
        q.at(x, y) = s / k;
      }
    }
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        double s = 0;
        int k = 0;
        // Rows are cut off at the top and bottom even with `wrap_x`, since just the left and right
        // edges are meant to meet.
        for (int d = -2; d <= 2; ++d) {
          const auto yi = static_cast<std::ptrdiff_t>(y) + d;
          if (yi >= 0 && yi < static_cast<std::ptrdiff_t>(h)) {
            s += q.at(x, static_cast<std::size_t>(yi));
            ++k;
          }
        }
        p.at(x, y) = s / k;
      }
    }
  }
  // Averaging pulls the noise towards its mean of 127.5, so the contrast is multiplied by 5: a
  // blurred 140 becomes 128 + 12.5 * 5 = 190.5. The clamp to 20..235 keeps the later byte
  // conversion in range.
  for (auto& x : p.v) x = std::clamp(128.0 + (x - 127.5) * 5.0, 20.0, 235.0);
  return p;
}

// One byte per pixel, row by row without padding. A measurable frame has exactly w * h bytes; the
// refusal test breaks that on purpose.
struct Frame {
  std::uint32_t w;
  std::uint32_t h;
  std::vector<std::uint8_t> bytes;
};

Frame blank(std::uint32_t w, std::uint32_t h) {
  // Widening w first makes the product a size_t multiplication, not a 32-bit one.
  return Frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
}

// Copies pw x ph pixels, starting at column px0 and row 0 of the picture, to position (x0, y0) of
// the frame. Nothing is clipped, so the caller must keep px0 + pw within the picture and the
// target within the frame.
void put(Frame& f, std::size_t x0, std::size_t y0, const Picture& p, std::size_t px0,
         std::size_t pw, std::size_t ph) {
  for (std::size_t y = 0; y < ph; ++y) {
    for (std::size_t x = 0; x < pw; ++x) {
      f.bytes[(y0 + y) * f.w + x0 + x] = static_cast<std::uint8_t>(std::lround(p.at(px0 + x, y)));
    }
  }
}

/// A stereo pair: eye B shows eye A's scene moved 3 pixels to the left.
Frame stereo_pair(std::uint32_t w, std::uint32_t h, bool side_by_side, std::uint64_t seed) {
  const std::size_t ew = side_by_side ? w / 2 : w;
  const std::size_t eh = side_by_side ? h : h / 2;
  // The 16 spare columns leave room for both crops. Eye B starts at column 11 and so reads up to
  // column ew + 10, still inside the scene.
  const Picture scene = smooth_noise(ew + 16, eh, seed, false);
  Frame f = blank(w, h);
  put(f, 0, 0, scene, 8, ew, eh);
  // Scene column 20 lies at x = 12 in eye A and at x = 9 in eye B. The shared columns come from
  // the same scene values and round to the same bytes, so the right shift gives identical data.
  put(f, side_by_side ? ew : 0, side_by_side ? 0 : eh, scene, 11, ew, eh);
  return f;
}

/// A mono panorama of unrelated halves; with `continuous` its right edge meets its left edge.
Frame panorama(std::uint32_t w, std::uint32_t h, bool continuous, std::uint64_t seed) {
  Frame f = blank(w, h);
  // The blur alone decides whether the outer edges match. The two halves are unrelated either way,
  // so the pair correlation stays low in both variants.
  put(f, 0, 0, smooth_noise(w, h, seed, continuous), 0, w, h);
  return f;
}

/// Two bright circles side by side in a 256 x 128 frame, dark around them. With `same` both
/// circles show the same scene (eye B moved by 3 pixels), else unrelated scenes.
Frame dual_fisheye(bool same, std::uint64_t seed) {
  const Picture a = smooth_noise(128 + 16, 128, seed, false);
  // The offset of 1000 keeps the second scene's seed clear of the seeds 300 to 306 used for the
  // first scenes.
  const Picture b = same ? a : smooth_noise(128 + 16, 128, seed + 1000, false);
  Frame f = blank(256, 128);
  for (std::size_t eye = 0; eye < 2; ++eye) {
    const Picture& p = eye == 0 ? a : b;
    const std::size_t shift = eye == 0 ? 8 : (same ? 11 : 8);
    for (std::size_t y = 0; y < 128; ++y) {
      for (std::size_t x = 0; x < 128; ++x) {
        const double dx = static_cast<double>(x) + 0.5 - 64.0;
        const double dy = static_cast<double>(y) + 0.5 - 64.0;
        // Distances are taken from pixel centres. The innermost pixel of a 16 x 16 corner, (15,
        // 15), gives 2 * 48.5^2 = 4704.5, above 4096, so the corner windows are fully black. The
        // farthest pixel of the left middle window, (0, 56), gives 4088.5 and is lit, so that
        // window is fully bright.
        if (dx * dx + dy * dy <= 64.0 * 64.0) {
          f.bytes[y * 256 + eye * 128 + x] =
              static_cast<std::uint8_t>(std::lround(p.at(x + shift, y)));
        }
      }
    }
  }
  return f;
}

std::optional<FrameMetrics> measure(const Frame& f, std::uint8_t cls) {
  return frame_metrics(f.bytes, f.w, f.h, cls);
}

// ---------------------------------------------------------------------------------------------
// Reference correlation, computed independently in long double with centred sums.

long double ref_pearson(const std::vector<long double>& a, const std::vector<long double>& b) {
  // Both inputs must have the same length, since the index runs over the first. The means are
  // subtracted before multiplying, which avoids the loss of digits that large raw sums bring.
  long double ma = 0;
  long double mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  long double sab = 0;
  long double saa = 0;
  long double sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // A flat region has no variance, and dividing would give NaN; such a pair counts as
  // uncorrelated.
  if (saa <= 0 || sbb <= 0) return 0;
  return sab / std::sqrt(saa * sbb);
}

// Takes the row mean and the column mean out of every value of an n wide, m high region and adds
// the total mean back, as it was removed twice. Plain brightness gradients vanish: for the rows 1
// 2 and 3 4, the first value becomes 1 - 1.5 - 2 + 2.5 = 0, and so do the others. What is left is
// the texture, which unrelated scenes with similar shading don't share.
std::vector<long double> ref_texture(const std::vector<long double>& v, std::size_t n,
                                     std::size_t m) {
  std::vector<long double> rows(m, 0);
  std::vector<long double> cols(n, 0);
  long double total = 0;
  for (std::size_t y = 0; y < m; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      rows[y] += v[y * n + x];
      cols[x] += v[y * n + x];
      total += v[y * n + x];
    }
  }
  std::vector<long double> t(v.size());
  for (std::size_t y = 0; y < m; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      t[y * n + x] = v[y * n + x] - rows[y] / n - cols[x] / m + total / (n * m);
    }
  }
  return t;
}

struct RefPair {
  double raw;
  double tex;
};

// Compares the middle of eye A with equally large regions of eye B at every horizontal shift from
// -S to S, and keeps the highest correlations.
RefPair ref_pair(const Frame& f, bool side_by_side) {
  const std::size_t aw = side_by_side ? f.w / 2 : f.w;
  const std::size_t ah = side_by_side ? f.h : f.h / 2;
  const std::size_t bx = side_by_side ? f.w / 2 : 0;
  const std::size_t by = side_by_side ? 0 : f.h / 2;
  // About a sixth is left out on each side. For a 256 x 128 side-by-side frame the eye is 128
  // wide, so mx = 21, n = 86 and S = 8; the shifted region spans columns 13 to 114 and stays
  // inside eye B.
  const std::size_t mx = aw / 6;
  const std::size_t my = ah / 6;
  const std::size_t n = aw - 2 * mx;
  const std::size_t m = ah - 2 * my;
  const auto S = static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, aw / 16));
  auto region = [&](std::size_t x0, std::size_t y0) {
    std::vector<long double> v;
    for (std::size_t y = 0; y < m; ++y) {
      for (std::size_t x = 0; x < n; ++x) v.push_back(f.bytes[(y0 + y) * f.w + x0 + x]);
    }
    return v;
  };
  const auto a = region(mx, my);
  const auto ta = ref_texture(a, n, m);
  // No correlation is lower than -1, so the first shift can replace the start values.
  RefPair best{-1.0, -1.0};
  for (std::ptrdiff_t s = -S; s <= S; ++s) {
    // The sum is formed in signed arithmetic because s may be negative; it converts back without
    // wrapping because S is smaller than mx.
    const auto b =
        region(bx + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mx) + s), by + my);
    best.raw = std::max(best.raw, static_cast<double>(ref_pearson(a, b)));
    // The two maxima are kept apart, and may come from different shifts.
    best.tex = std::max(best.tex, static_cast<double>(ref_pearson(ta, ref_texture(b, n, m))));
  }
  return best;
}

// ---------------------------------------------------------------------------------------------

TEST(StereoFrameMetrics, RefusesFramesThatCannotBeMeasured) {
  Frame good = stereo_pair(256, 128, true, 1);
  // The unchanged frame has to pass first, or the refusals of its altered copies below would prove
  // nothing.
  ASSERT_TRUE(measure(good, 0).has_value());

  Frame short_by_one = good;
  short_by_one.bytes.pop_back();
  Frame wrong_aspect = blank(256, 130);
  Frame black = good;
  // The remainder keeps variation in both halves, so the frame is dark without being flat.
  for (auto& b : black.bytes) b = static_cast<std::uint8_t>(b % 21);  // mean about 10
  Frame white = good;
  for (auto& b : white.bytes) b = static_cast<std::uint8_t>(240 + b % 16);  // mean about 248
  Frame flat_right = good;
  // Eye B becomes a uniform mid-gray, which leaves the overall brightness normal; just the missing
  // variance can cause the refusal.
  for (std::size_t y = 0; y < 128; ++y) {
    for (std::size_t x = 128; x < 256; ++x) flat_right.bytes[y * 256 + x] = 128;
  }
  const Frame tiny = stereo_pair(30, 15, true, 2);  // eye A 15 wide
  // Right aspect, but more pixels than any sample frame may have.
  Frame huge = blank(4096, 2048);
  for (std::size_t i = 0; i < huge.bytes.size(); ++i) {
    // Scattered values from 20 to 219 keep this frame neither dark, bright nor flat, so its size
    // is what gets it refused.
    huge.bytes[i] = static_cast<std::uint8_t>(20 + (i * 2654435761u >> 7) % 200);
  }

  struct Case {
    const char* name;
    const Frame* frame;
    std::uint8_t cls;
  };
  const Case cases[] = {
      {"one byte short", &short_by_one, 0},
      {"256 x 130 for wide", &wrong_aspect, 0},
      {"wide frame for square", &good, 1},
      {"wide frame for tall", &good, 2},
      {"wide frame for very wide", &good, 3},
      {"almost black", &black, 0},
      {"almost white", &white, 0},
      {"flat eye B", &flat_right, 0},
      {"eye narrower than 16", &tiny, 0},
      {"too many pixels", &huge, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_metrics(c.frame->bytes, c.frame->w, c.frame->h, c.cls), std::nullopt) << c.name;
  }
  // The length is compared with the full 64-bit product, never a wrapped one.
  EXPECT_EQ(frame_metrics(good.bytes, 0x80000000u, 2, 0), std::nullopt);
  // The empty length does equal 0 * 0 here, so the length comparison alone would let this through.
  EXPECT_EQ(frame_metrics({}, 0, 0, 0), std::nullopt);
}

TEST(StereoFrameMetrics, ShiftedHalvesCorrelateFully) {
  struct Case {
    std::uint32_t w;
    std::uint32_t h;
    std::uint8_t cls;
    bool sbs;
  };
  for (const Case c : {Case{256, 128, 0, true}, Case{256, 256, 1, false}, Case{128, 256, 2, false},
                       Case{512, 128, 3, true}}) {
    const Frame f = stereo_pair(c.w, c.h, c.sbs, 10 + c.cls);
    const auto m = measure(f, c.cls);
    ASSERT_TRUE(m.has_value()) << int{c.cls};
    // The shift of 3 lies within the search range of every shape: 8 for eyes 128 wide, 16 for eyes
    // 256 wide. At that shift both regions hold the same bytes, hence a correlation of 1.
    EXPECT_DOUBLE_EQ(m->pair_raw, 1.0) << int{c.cls};
    EXPECT_DOUBLE_EQ(m->pair_tex, 1.0) << int{c.cls};
    // A seam is measured for class 0 alone, where the whole frame may be a single 2:1 panorama.
    EXPECT_EQ(m->seam_ratio.has_value(), c.cls == 0);
  }
}

TEST(StereoFrameMetrics, CorrelationsMatchAnIndependentComputation) {
  // Unrelated halves give correlations well away from 1, where an overflowing or misplaced
  // sum would show. The square class has the largest texture sums.
  struct Case {
    std::uint32_t w;
    std::uint32_t h;
    std::uint8_t cls;
    bool sbs;
  };
  for (const Case c : {Case{256, 128, 0, true}, Case{256, 256, 1, false}, Case{128, 256, 2, false},
                       Case{512, 128, 3, true}}) {
    const Frame f = panorama(c.w, c.h, false, 40 + c.cls);
    const auto m = measure(f, c.cls);
    ASSERT_TRUE(m.has_value());
    const RefPair ref = ref_pair(f, c.sbs);
    EXPECT_NEAR(m->pair_raw, ref.raw, 1e-9) << int{c.cls};
    EXPECT_NEAR(m->pair_tex, ref.tex, 1e-9) << int{c.cls};
    // Confirms that the pictures really are unrelated, so the comparison above isn't made near 1.
    EXPECT_LT(m->pair_tex, 0.5);
  }
}

TEST(StereoFrameMetrics, WindowsAndSeamOfAKnownPicture) {
  // Eye A: 128 x 128 of value 100 with its four 16 x 16 corners at 20 and the left
  // side-middle window at 60; eye B: a vertical ramp.
  Frame f = blank(256, 128);
  for (std::size_t y = 0; y < 128; ++y) {
    for (std::size_t x = 0; x < 128; ++x) {
      const bool corner = (x < 16 || x >= 112) && (y < 16 || y >= 112);
      const bool left_mid = x < 16 && y >= 56 && y < 72;
      f.bytes[y * 256 + x] = corner ? 20 : (left_mid ? 60 : 100);
      // The ramp runs from 40 to 167, so it fits a byte and gives eye B the variance that a
      // measurable frame needs.
      f.bytes[y * 256 + 128 + x] = static_cast<std::uint8_t>(40 + y);
    }
  }
  const auto m = measure(f, 0);
  ASSERT_TRUE(m.has_value());
  std::uint64_t sum_a = 0;
  std::uint64_t sum_all = 0;
  for (std::size_t y = 0; y < 128; ++y) {
    for (std::size_t x = 0; x < 256; ++x) {
      sum_all += f.bytes[y * 256 + x];
      if (x < 128) sum_a += f.bytes[y * 256 + x];
    }
  }
  // The eye would sum to 1638400; the corners take away 4 * 256 * 80 and the left window 256 * 40.
  // That leaves 1546240 / 16384 = 94.375.
  const double mean_a = static_cast<double>(sum_a) / (128.0 * 128.0);
  EXPECT_DOUBLE_EQ(m->mean_luma, static_cast<double>(sum_all) / (256.0 * 128.0));
  EXPECT_DOUBLE_EQ(m->corner_ratio, 20.0 / mean_a);
  // The four corners are equally dark, so the largest corner and the corner average agree.
  EXPECT_DOUBLE_EQ(m->corner_max, 20.0 / mean_a);
  // The smallest of the edge windows counts: the left one at 60, about 0.636 of the eye mean.
  EXPECT_DOUBLE_EQ(m->edge_min, 60.0 / mean_a);
  std::uint64_t seam = 0;
  std::uint64_t steps = 0;
  for (std::size_t y = 0; y < 128; ++y) {
    const std::uint8_t* row = &f.bytes[y * 256];
    // The step across the outer edge, from the last pixel of a row round to its first. Bytes are
    // widened to int so that the difference can be negative before the absolute value is taken.
    seam += static_cast<std::uint64_t>(std::abs(int{row[255]} - int{row[0]}));
    for (std::size_t x = 1; x < 256; ++x) {
      steps += static_cast<std::uint64_t>(std::abs(int{row[x]} - int{row[x - 1]}));
    }
  }
  // The seam is set against the ordinary step between neighbours, with a floor of 1 that keeps
  // smooth pictures from dividing by almost nothing. The floor applies here: the mean step is
  // about 0.33 and the seam 43.8125, so the ratio is 43.8125.
  const double expected_seam = (static_cast<double>(seam) / 128.0) /
                               std::max(static_cast<double>(steps) / (128.0 * 255.0), 1.0);
  ASSERT_TRUE(m->seam_ratio.has_value());
  EXPECT_DOUBLE_EQ(*m->seam_ratio, expected_seam);
}

TEST(StereoFrameMetrics, MetricsOfFramesKeepsGapsInOrder) {
  const Frame good = stereo_pair(256, 128, true, 5);
  const std::vector<content::ExtractedFrame> frames = {
      good.bytes, std::nullopt, std::vector<std::uint8_t>(10, 0), good.bytes};
  // An empty entry stands for a sample that could not be extracted, and the ten-byte one has the
  // wrong length. Both must leave a gap at their own index instead of shortening the list.
  const auto ms = content::metrics_of_frames(frames, 256, 128, 0);
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_TRUE(ms[0].has_value());
  EXPECT_FALSE(ms[1].has_value());
  EXPECT_FALSE(ms[2].has_value());
  EXPECT_EQ(ms[3], ms[0]);
}

// ---------------------------------------------------------------------------------------------
// The decision over synthetic frames

std::vector<std::optional<FrameMetrics>> measure_all(const std::vector<Frame>& frames,
                                                     std::uint8_t cls) {
  std::vector<content::ExtractedFrame> raw;
  for (const auto& f : frames) raw.emplace_back(f.bytes);
  // The size of the first frame is used for the whole list, so the frames must be equally large
  // and there must be at least one.
  return content::metrics_of_frames(raw, frames.at(0).w, frames.at(0).h, cls);
}

/// The medians as the decision must report them: lower middle, rounded to 6 decimals.
FrameMetrics rounded_medians(const std::vector<std::optional<FrameMetrics>>& ms) {
  // At least one measured frame is required; with none, the index (size - 1) / 2 below would wrap
  // to a huge number.
  std::vector<FrameMetrics> present;
  for (const auto& m : ms) {
    if (m) present.push_back(*m);
  }
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const auto& m : present) v.push_back(m.*field);
    std::sort(v.begin(), v.end());
    // Picks index 3 of seven and index 1 of four. Rounding comes after the choice, so it can't
    // change which value is chosen.
    return round6(v[(v.size() - 1) / 2]);
  };
  // The initialisers are positional and have to follow the member order of FrameMetrics.
  FrameMetrics out{med(&FrameMetrics::mean_luma),
                   med(&FrameMetrics::pair_raw),
                   med(&FrameMetrics::pair_tex),
                   med(&FrameMetrics::corner_ratio),
                   med(&FrameMetrics::corner_max),
                   med(&FrameMetrics::edge_min),
                   std::nullopt};
  std::vector<double> seams;
  for (const auto& m : present) {
    if (m.seam_ratio) seams.push_back(*m.seam_ratio);
  }
  if (!seams.empty()) {
    std::sort(seams.begin(), seams.end());
    out.seam_ratio = round6(seams[(seams.size() - 1) / 2]);
  }
  return out;
}

// One verdict to reach from a set of frames. The frames are given as a function pointer, so the
// pictures are drawn when the test runs and not while the table is set up.
struct VerdictCase {
  const char* name;
  std::uint8_t cls;
  std::vector<Frame> (*frames)();
  Projection projection;
  Layout layout;
  std::optional<std::uint16_t> fov;
  DetectionReason reason;
};

// Size and layout are template arguments because the table needs plain functions without
// parameters. The seven seeds give seven different scenes, as seven samples of one video would.
template <std::uint32_t W, std::uint32_t H, bool Sbs>
std::vector<Frame> pairs() {
  std::vector<Frame> out;
  for (std::uint64_t k = 0; k < 7; ++k) out.push_back(stereo_pair(W, H, Sbs, 100 + k));
  return out;
}

template <std::uint32_t W, std::uint32_t H, bool Continuous>
std::vector<Frame> panoramas() {
  std::vector<Frame> out;
  for (std::uint64_t k = 0; k < 7; ++k) out.push_back(panorama(W, H, Continuous, 200 + k));
  return out;
}

template <bool Same>
std::vector<Frame> fisheyes() {
  std::vector<Frame> out;
  for (std::uint64_t k = 0; k < 7; ++k) out.push_back(dual_fisheye(Same, 300 + k));
  return out;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class StereoVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(StereoVerdict, OfSevenSyntheticFrames) {
  const auto& c = GetParam();
  const auto ms = measure_all(c.frames(), c.cls);
  // The medians below are taken over all seven frames, so a single refused frame must stop the
  // test here.
  for (const auto& m : ms) ASSERT_TRUE(m.has_value()) << c.name;
  const Detection d = decide(c.cls, ms);
  EXPECT_EQ(d.reason, c.reason);
  EXPECT_EQ(d.projection, c.projection);
  EXPECT_EQ(d.layout, c.layout);
  EXPECT_EQ(d.fov_deg, c.fov);
  EXPECT_EQ(d.frames_used, 7u);
  ASSERT_TRUE(d.metrics.has_value());
  EXPECT_EQ(*d.metrics, rounded_medians(ms));
}

// In the flat pairs, square eyes mean 180 degrees and 2:1 eyes mean 360: a 256 x 256 frame split
// top and bottom has 256 x 128 eyes, hence 360. Dark corners turn a matching wide pair into
// fisheye, and unrelated circles are reported as such rather than as a plain mismatch. The square
// panorama is continuous too, yet stays ambiguous, because no seam is measured outside class 0.
const VerdictCase kVerdicts[] = {
    {"wide_pair", 0, pairs<256, 128, true>, Projection::Equirect180, Layout::SbsFull, 180,
     DetectionReason::StereoPair},
    {"square_pair", 1, pairs<256, 256, false>, Projection::Equirect360, Layout::OuFull, 360,
     DetectionReason::StereoPair},
    {"tall_pair", 2, pairs<128, 256, false>, Projection::Equirect180, Layout::OuFull, 180,
     DetectionReason::StereoPair},
    {"very_wide_pair", 3, pairs<512, 128, true>, Projection::Equirect360, Layout::SbsFull, 360,
     DetectionReason::StereoPair},
    {"index_above_3_is_very_wide", 9, pairs<512, 128, true>, Projection::Equirect360,
     Layout::SbsFull, 360, DetectionReason::StereoPair},
    {"fisheye_pair", 0, fisheyes<true>, Projection::Fisheye, Layout::SbsFull, 180,
     DetectionReason::StereoPair},
    {"unrelated_fisheyes", 0, fisheyes<false>, Projection::Unknown, Layout::Unknown, std::nullopt,
     DetectionReason::DualFisheyeOrUnrelated},
    {"continuous_panorama", 0, panoramas<256, 128, true>, Projection::Equirect360, Layout::Mono,
     360, DetectionReason::SeamContinuous},
    {"panorama_with_a_seam", 0, panoramas<256, 128, false>, Projection::Unknown, Layout::Unknown,
     std::nullopt, DetectionReason::Ambiguous},
    {"continuous_panorama_square", 1, panoramas<256, 256, true>, Projection::Unknown,
     Layout::Unknown, std::nullopt, DetectionReason::Ambiguous},
};

INSTANTIATE_TEST_SUITE_P(Cases, StereoVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StereoDecide, TooFewMeasuredFramesAreInsufficient) {
  // Seven samples, five of which failed to extract.
  const Frame good = stereo_pair(256, 128, true, 7);
  // Seven empty entries to begin with; two are then filled in.
  std::vector<content::ExtractedFrame> raw(7);
  raw[2] = good.bytes;
  raw[5] = good.bytes;
  const auto ms = content::metrics_of_frames(raw, 256, 128, 0);
  const Detection d = decide(0, ms);
  EXPECT_EQ(d.reason, DetectionReason::InsufficientContent);
  EXPECT_EQ(d.projection, Projection::Unknown);
  EXPECT_EQ(d.layout, Layout::Unknown);
  EXPECT_EQ(d.fov_deg, std::nullopt);
  // The count tells how many frames could be measured, even though two are too few for a verdict
  // or medians.
  EXPECT_EQ(d.frames_used, 2u);
  EXPECT_EQ(d.metrics, std::nullopt);
  EXPECT_EQ(decide(0, {}).frames_used, 0u);
}

TEST(StereoDecide, PlanOfTheDetectionJob) {
  const auto plan = content::plan_detection(5760, 2880, 80.0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->class_index, 0);
  EXPECT_EQ(plan->sample.width, 256u);
  EXPECT_EQ(plan->sample.height, 128u);
  // Seven samples at k * 80 / 8 seconds, which leaves out the very start and end.
  EXPECT_EQ(plan->sample_times_sec, (std::vector<double>{10, 20, 30, 40, 50, 60, 70}));
  // An unusable duration still gives a plan with class and sample size, but no sample times; a
  // picture without a size gives no plan at all.
  for (double bad : {0.0, -1.0, std::nan(""), double{INFINITY}}) {
    const auto p = content::plan_detection(4096, 4096, bad);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->class_index, 1);
    EXPECT_TRUE(p->sample_times_sec.empty());
  }
  EXPECT_FALSE(content::plan_detection(0, 2880, 80.0).has_value());
}

TEST(StereoDecide, PictureOfNoVrShapeIsNotMeasured) {
  // A 1920 x 1080 picture has no class, so the job measures nothing.
  EXPECT_EQ(class_index(resolution_class(1920, 1080)), std::nullopt);
  const auto plan = content::plan_detection(1920, 1080, 60.0);
  EXPECT_FALSE(plan.has_value());
  const Detection d = Detection::not_vr_shape();
  EXPECT_EQ(d.reason, DetectionReason::NotVrShape);
  EXPECT_EQ(d.projection, Projection::Unknown);
  EXPECT_EQ(d.layout, Layout::Unknown);
  EXPECT_EQ(d.fov_deg, std::nullopt);
  EXPECT_EQ(d.frames_used, 0u);
  EXPECT_EQ(d.metrics, std::nullopt);
}

// The defaults are neutral: corners and edges as bright as the eye rule out the fisheye look, and
// without a seam there is no panorama verdict. Each test then sets just the values it is about.
FrameMetrics fm(double raw, double tex, double corner_max = 1.0, double edge_min = 1.0,
                std::optional<double> seam = std::nullopt) {
  return FrameMetrics{128.0, raw, tex, 1.0, corner_max, edge_min, seam};
}

TEST(StereoDecide, PairVotesNeedThreeFifths) {
  // Four of seven frames pass: 5 * 4 = 20 < 21. Medians pass all the same.
  std::vector<std::optional<FrameMetrics>> ms(4, fm(0.9, 0.9));
  // 0.44 lies just under the raw limit of 0.45. The median over the seven is still 0.9, so the
  // votes alone hold back the stereo verdict.
  ms.insert(ms.end(), 3, fm(0.44, 0.9));
  EXPECT_EQ(decide(0, ms).reason, DetectionReason::Ambiguous);
  // Five of seven: 25 >= 21.
  ms[4] = fm(0.9, 0.9);
  EXPECT_EQ(decide(0, ms).reason, DetectionReason::StereoPair);
  // Three of five: 15 >= 15.
  std::vector<std::optional<FrameMetrics>> five(3, fm(0.45, 0.35));
  five.insert(five.end(), 2, fm(0.1, 0.1));
  EXPECT_EQ(decide(1, five).reason, DetectionReason::StereoPair);
}

TEST(StereoDecide, EvenCountTakesTheLowerMiddle) {
  std::vector<std::optional<FrameMetrics>> ms = {fm(0.1, 0.4), fm(0.2, 0.3), fm(0.3, 0.2),
                                                 fm(0.4, 0.1)};
  const Detection d = decide(1, ms);
  ASSERT_TRUE(d.metrics.has_value());
  // Index (4 - 1) / 2 = 1 of the sorted values. The two medians of 0.2 come from different frames,
  // so the reported metrics need not describe any single frame.
  EXPECT_EQ(d.metrics->pair_raw, 0.2);
  EXPECT_EQ(d.metrics->pair_tex, 0.2);
  EXPECT_EQ(d.frames_used, 4u);
}

TEST(StereoDecide, SeamMedianOnlyOverFramesThatHaveOne) {
  std::vector<std::optional<FrameMetrics>> ms = {fm(0.1, 0.1, 1.0, 1.0, 5.0), fm(0.1, 0.1),
                                                 fm(0.1, 0.1, 1.0, 1.0, 1.5),
                                                 fm(0.1, 0.1, 1.0, 1.0, 1.0), std::nullopt};
  const Detection d = decide(0, ms);
  EXPECT_EQ(d.reason, DetectionReason::SeamContinuous);
  // The three seams sort to 1.0, 1.5, 5.0. Counting the frame without a seam as 0 would give 1.0
  // instead.
  EXPECT_EQ(d.metrics->seam_ratio, 1.5);
  // No frame with a seam: no seam median, no seam verdict.
  std::vector<std::optional<FrameMetrics>> none(3, fm(0.1, 0.1));
  const Detection n = decide(0, none);
  EXPECT_EQ(n.reason, DetectionReason::Ambiguous);
  EXPECT_EQ(n.metrics->seam_ratio, std::nullopt);
  // A seam of exactly 2 still counts; a texture median of 0.2 is not unrelated.
  EXPECT_EQ(decide(0, std::vector<std::optional<FrameMetrics>>(3, fm(0.1, 0.1, 1, 1, 2.0))).reason,
            DetectionReason::SeamContinuous);
  // The seam of 1.0 would be good enough, but a texture median of 0.2 means the halves are not
  // clearly unrelated, so a mono panorama is not claimed.
  EXPECT_EQ(decide(0, std::vector<std::optional<FrameMetrics>>(3, fm(0.1, 0.2, 1, 1, 1.0))).reason,
            DetectionReason::Ambiguous);
}

TEST(StereoDecide, FisheyeLookThresholds) {
  // The correlations of 0.9 make each case a stereo pair, so just the projection can change with
  // the look.
  const auto verdict = [](double corner_max, double edge_min) {
    return decide(0,
                  std::vector<std::optional<FrameMetrics>>(3, fm(0.9, 0.9, corner_max, edge_min)))
        .projection;
  };
  // The corner limit is strict and the edge limit inclusive: 0.39 with 0.5 passes, while 0.4
  // corners or 0.49 edges fall back to the flat 180 projection.
  EXPECT_EQ(verdict(0.39, 0.5), Projection::Fisheye);
  EXPECT_EQ(verdict(0.4, 0.5), Projection::Equirect180);
  EXPECT_EQ(verdict(0.39, 0.49), Projection::Equirect180);
}

TEST(StereoDecide, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(round6(2.5e-6), 3e-6);
  EXPECT_EQ(round6(-2.5e-6), -3e-6);
  EXPECT_EQ(round6(0.2500005), 0.250001);
  EXPECT_EQ(round6(1.23456749), 1.234567);
  EXPECT_EQ(round6(-1.23456789), -1.234568);
  EXPECT_EQ(round6(1e300), 1e300);
  // NaN and infinity pass through unchanged instead of turning into some ordinary number.
  EXPECT_TRUE(std::isnan(round6(std::nan(""))));
  EXPECT_EQ(round6(INFINITY), INFINITY);

  // Three equal frames make each median the value itself, so the result shows the rounding of
  // every field, the seam included.
  std::vector<std::optional<FrameMetrics>> ms(
      3, FrameMetrics{100.0000005, 0.1234565, 2.5e-6, 0.7500005, -2.5e-6, 1.0, 0.2500005});
  const Detection d = decide(0, ms);
  EXPECT_EQ(*d.metrics, (FrameMetrics{100.000001, 0.123457, 3e-6, 0.750001, -3e-6, 1.0, 0.250001}));
}

TEST(StereoDecide, NotANumberNeverBreaksTheMedian) {
  const double nan = std::nan("");
  // NaN breaks the ordering that std::sort relies on, so it needs separate handling. The expected
  // 0.9 holds whether NaN is put first, put last or dropped: the other raw values are 0.8 and
  // three times 0.9.
  std::vector<std::optional<FrameMetrics>> ms = {fm(nan, 0.9), fm(0.9, 0.9), fm(0.9, nan),
                                                 fm(0.9, 0.9), fm(0.8, 0.9)};
  const Detection d = decide(0, ms);
  EXPECT_EQ(d.metrics->pair_raw, 0.9);
  EXPECT_EQ(d.metrics->pair_tex, 0.9);
}

// ---------------------------------------------------------------------------------------------
// Stored forms

TEST(StereoStoredForms, FrameMetricsJson) {
  // These values are exact in binary, so the written text has no rounding noise.
  const FrameMetrics m{128.5, 0.25, -0.125, 0.5, 1.0, 2.0, std::nullopt};
  EXPECT_EQ(json::write_compact(to_json(m)),
            R"({"mean_luma":128.5,"pair_raw":0.25,"pair_tex":-0.125,"corner_ratio":0.5,)"
            R"("corner_max":1.0,"edge_min":2.0,"seam_ratio":null})");
  EXPECT_EQ(frame_metrics_from_json(to_json(m)), m);
  FrameMetrics with_seam = m;
  with_seam.seam_ratio = 0.75;
  EXPECT_EQ(frame_metrics_from_json(to_json(with_seam)), with_seam);
  FrameMetrics nan = m;
  nan.pair_raw = std::nan("");
  // JSON has no NaN, so it is stored as null.
  EXPECT_EQ(to_json(nan)["pair_raw"], nullptr);

  const auto read = [](const char* text) { return frame_metrics_from_json(*json::parse(text)); };
  // The array form is positional, and the integers 1 and 2 are accepted as floating point numbers.
  EXPECT_EQ(read(R"([128.5,0.25,-0.125,0.5,1,2,0.75])"), with_seam);
  // In an object the seam may be left out and reads as empty; the other six fields are required.
  EXPECT_EQ(read(R"({"mean_luma":128.5,"pair_raw":0.25,"pair_tex":-0.125,"corner_ratio":0.5,
                     "corner_max":1.0,"edge_min":2.0})"),
            m);
  // The array form has no such leniency: even the optional seam needs its place.
  EXPECT_EQ(read(R"([128.5,0.25,-0.125,0.5,1,2])"),
            tl::make_unexpected(
                std::string("invalid length 6, expected struct FrameMetrics with 7 elements")));
  EXPECT_EQ(read(R"({"mean_luma":128.5,"pair_raw":0.25,"pair_tex":-0.125,"corner_ratio":0.5,
                     "corner_max":1.0})"),
            tl::make_unexpected(std::string("missing field `edge_min`")));
}

TEST(StereoStoredForms, DetectionJson) {
  Detection d;
  d.projection = Projection::Equirect180;
  d.layout = Layout::SbsFull;
  d.fov_deg = 180;
  d.reason = DetectionReason::StereoPair;
  d.frames_used = 7;
  d.metrics = FrameMetrics{100.0, 0.9, 0.8, 0.5, 0.75, 1.25, 0.5};
  EXPECT_EQ(json::write_compact(to_json(d)),
            R"({"projection":"equirect_180","layout":"sbs_full","fov_deg":180,)"
            R"("reason":"stereo_pair","frames_used":7,"metrics":{"mean_luma":100.0,)"
            R"("pair_raw":0.9,"pair_tex":0.8,"corner_ratio":0.5,"corner_max":0.75,)"
            R"("edge_min":1.25,"seam_ratio":0.5}})");
  // Goes through the text, so the nested metrics are read back from their written form too.
  EXPECT_EQ(detection_from_json(*json::parse(json::write_compact(to_json(d)))), d);
  EXPECT_EQ(json::write_compact(to_json(Detection::not_vr_shape())),
            R"({"projection":"unknown","layout":"unknown","fov_deg":null,)"
            R"("reason":"not_vr_shape","frames_used":0,"metrics":null})");

  const auto read = [](const char* text) { return detection_from_json(*json::parse(text)); };
  // The optional field of view and metrics may be missing, and the unknown key is ignored.
  EXPECT_EQ(read(R"({"projection":"unknown","layout":"unknown","reason":"not_vr_shape",
                     "frames_used":0,"later":true})"),
            Detection::not_vr_shape());
  EXPECT_EQ(read(R"(["unknown","unknown",null,"not_vr_shape",0,null])"), Detection::not_vr_shape());
  EXPECT_EQ(read(R"(["unknown","unknown",null,"not_vr_shape",0])"),
            tl::make_unexpected(
                std::string("invalid length 5, expected struct Detection with 6 elements")));
  EXPECT_EQ(read(R"({"projection":"unknown","layout":"unknown","frames_used":0})"),
            tl::make_unexpected(std::string("missing field `reason`")));
  EXPECT_FALSE(read(R"({"projection":"unknown","layout":"unknown","reason":"maybe",
                        "frames_used":0})")
                   .has_value());
  // A cubemap is a valid projection in container metadata but not in a detection, so the two sets
  // of names must not be merged.
  EXPECT_FALSE(read(R"({"projection":"cubemap","layout":"unknown","reason":"ambiguous",
                        "frames_used":0})")
                   .has_value());
}

}  // namespace
}  // namespace keel::core::rules
