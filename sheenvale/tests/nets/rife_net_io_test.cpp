// The net's steps on the GPU against the same kernels computed plainly on the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "nets/net_files.hpp"
#include "nets/rife_files.hpp"
#include "sheenvale/nets/half.hpp"
#include "sheenvale/nets/rife_tensor.hpp"

namespace sheenvale::nets {
namespace {

using Values = std::vector<float>;

float leaky(float v) { return v >= 0 ? v : 0.2f * v; }
// Written as a weighted sum, which gives exactly `a` at t = 0 and exactly `b` at t = 1 for finite
// values.
float mixf(float a, float b, float t) { return a * (1 - t) + b * t; }

// One eye of the network, computed as the kernels compute it; values the GPU stores are
// rounded to the net's precision, the last block's input to half floats (group memory).
class Reference {
 public:
  // Keeps a reference to the net, which must outlive this object. The caller fills both `frames`,
  // then calls heads() once and blocks() once, in that order: blocks() warps the features that
  // heads() writes, and it appends to `outputs`, whose index has to be the block's number.
  Reference(const RifeTensor& net, Precision p) : net_(net), p_(p), W(net.W()), H(net.H()) {}

  // Rounding happens where the GPU writes a buffer, not inside the sums, so the error carried from
  // layer to layer is alike on both sides.
  float store(float v) const { return p_ == Precision::Half ? round_half(v) : v; }
  Values weights(const std::string& name) const {
    const auto& l = net_.layers().at(name);
    return read_values(*l.weights, l.precision);
  }
  Values bias(const std::string& name) const {
    const auto& l = net_.layers().at(name);
    return read_values(*l.bias, l.precision);
  }

  // 3×3 convolution, bordered in and out.
  Values conv(const Values& in, int iw, int ih, const std::string& name, bool res) const {
    const auto& l = net_.layers().at(name);
    const Values w = weights(name), b = bias(name);
    const int s = l.stride, ow = iw / s, oh = ih / s, cin = l.cin, cout = l.cout;
    // Pictures carry a border of one pixel on each side that stays zero. The next layer can then
    // read past the edge without a test, and the zeros serve as its padding.
    Values out(static_cast<std::size_t>((ow + 2) * (oh + 2) * cout), 0.0f);
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        for (int c = 0; c < cout; ++c) {
          float acc = b[static_cast<std::size_t>(c)];
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              // The border shifts pixels by one, so tap 0 reads the pixel before the centre. With
              // stride 2, output 0 reads input pixels -1, 0 and 1, where -1 is the border.
              const int base = ((y * s + ky) * (iw + 2) + x * s + kx) * cin;
              for (int ci = 0; ci < cin; ++ci) {
                // Weights run by row, column, input channel and then output channel, unlike the
                // network file, where the output channel comes first.
                acc += in[static_cast<std::size_t>(base + ci)] *
                       w[static_cast<std::size_t>(((ky * 3 + kx) * cin + ci) * cout + c)];
              }
            }
          }
          // The residual adds the centre input pixel before the activation. It needs stride 1 and
          // as many inputs as outputs, or pixel and channel would not line up.
          if (res) acc += in[static_cast<std::size_t>(((y + 1) * (iw + 2) + x + 1) * cin + c)];
          out[static_cast<std::size_t>(((y + 1) * (ow + 2) + x + 1) * cout + c)] =
              store(leaky(acc));
        }
      }
    }
    return out;
  }

  // Transposed convolution; `emit(ox, oy, k, value)` for output channel k at (ox, oy).
  template <typename Emit>
  void tconv(const Values& in, int iw, int ih, const Values& w, const Values& b, int cin, int cout,
             int real, Emit emit) const {
    // A 4×4 kernel with stride 2 touches each output pixel with just 2×2 of its taps. Which four
    // depends on whether the output's column and row are even or odd, hence four phases.
    for (int phase = 0; phase < 4; ++phase) {
      const int py = phase / 2, px = phase % 2;
      for (int iy = 0; iy < ih; ++iy) {
        for (int ix = 0; ix < iw; ++ix) {
          // `real` may be smaller than `cout`: the weights keep their stride of `cout`, but the
          // channels past `real` are not computed.
          for (int k = 0; k < real; ++k) {
            float acc = b[static_cast<std::size_t>(k)];
            for (int ty = 0; ty < 2; ++ty) {
              for (int tx = 0; tx < 2; ++tx) {
                // Coordinates include the border. For ix = 5, phase column 0 writes output column
                // 10 from input columns 4 and 5, and phase column 1 writes column 11 from 5 and 6.
                const int base = ((iy + py + ty) * (iw + 2) + ix + px + tx) * cin;
                for (int ci = 0; ci < cin; ++ci) {
                  acc += in[static_cast<std::size_t>(base + ci)] *
                         w[static_cast<std::size_t>(
                             (((phase * 2 + ty) * 2 + tx) * cin + ci) * cout + k)];
                }
              }
            }
            emit(2 * ix + px, 2 * iy + py, k, acc);
          }
        }
      }
    }
  }

  // A bordered pixel has eight channels: 0 to 2 are the picture, 3 stays zero and 4 to 7 are the
  // head's features.
  float frame(const Values& f, int x, int y, int c) const {
    return f[static_cast<std::size_t>(((y + 1) * (W + 2) + x + 1) * 8 + c)];
  }
  void frame_sample(const Values& f, float x, float y, int n, float* r) const {
    // Clamping the position first makes flow that points outside the picture read the edge pixel,
    // never the zero border. The second neighbour is clamped too, for positions exactly on the
    // last row or column.
    x = std::clamp(x, 0.0f, float(W - 1));
    y = std::clamp(y, 0.0f, float(H - 1));
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    for (int c = 0; c < n; ++c) {
      r[c] = mixf(mixf(frame(f, x0, y0, c), frame(f, x1, y0, c), fx),
                  mixf(frame(f, x0, y1, c), frame(f, x1, y1, c), fx), fy);
    }
  }
  // Reads block j's smaller output at a work-size pixel, matching pixel centres. At scale 16,
  // pixel 24 maps to 24.5 / 16 - 0.5 = 1.03125, so cell 1 counts for almost everything and cell 2
  // for 0.03125. Pixel 0 would map below zero and is clamped to cell 0.
  void block_sample(int j, int qx, int qy, int c0, int n, float* r) const {
    const int s = net_.scales()[static_cast<std::size_t>(j)], bw = W / s, bh = H / s;
    const float x = std::min(std::max((float(qx) + 0.5f) / float(s) - 0.5f, 0.0f), float(bw - 1));
    const float y = std::min(std::max((float(qy) + 0.5f) / float(s) - 0.5f, 0.0f), float(bh - 1));
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const int x1 = std::min(x0 + 1, bw - 1), y1 = std::min(y0 + 1, bh - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    const Values& o = outputs[static_cast<std::size_t>(j)];
    auto at = [&](int xx, int yy, int c) {
      // Block outputs have 16 channels a pixel and no border, unlike the inputs of the
      // convolutions.
      return o[static_cast<std::size_t>((yy * bw + xx) * 16 + c0 + c)];
    };
    for (int c = 0; c < n; ++c) {
      r[c] =
          mixf(mixf(at(x0, y0, c), at(x1, y0, c), fx), mixf(at(x0, y1, c), at(x1, y1, c), fx), fy);
    }
  }
  // Builds the 32 input channels of a block at one work-size pixel from the blocks before it.
  // Channels 0 to 5 are the two warped pictures, 6 to 13 their features, 14 the time, 15 to 23
  // nine outputs of the latest block and 24 to 27 the flow so far. The last four stay zero.
  void assemble_at(int nprev, int s, float time, int qx, int qy, float* c, float* f) const {
    std::fill(f, f + 4, 0.0f);
    float r[9];
    for (int j = 0; j < nprev; ++j) {
      block_sample(j, qx, qy, 0, 4, r);
      // A block gives flow in pixels of its own size, so its scale turns it into work pixels
      // before the sum. A flow of 0.5 at scale 16 moves 8 work pixels.
      for (int k = 0; k < 4; ++k) f[k] += float(net_.scales()[static_cast<std::size_t>(j)]) * r[k];
    }
    float e[8], l[8];
    frame_sample(frames[0], float(qx) + f[0], float(qy) + f[1], 8, e);
    frame_sample(frames[1], float(qx) + f[2], float(qy) + f[3], 8, l);
    for (int k = 0; k < 3; ++k) {
      c[k] = e[k];
      c[3 + k] = l[k];
    }
    for (int k = 0; k < 4; ++k) {
      c[6 + k] = e[4 + k];
      c[10 + k] = l[4 + k];
    }
    c[14] = time;
    std::fill(c + 15, c + 32, 0.0f);
    if (nprev > 0) {
      block_sample(nprev - 1, qx, qy, 4, 9, r);
      for (int k = 0; k < 9; ++k) c[15 + k] = r[k];
      // The flow goes back into pixels of the block about to run, the reverse of the scaling
      // above.
      for (int k = 0; k < 4; ++k) c[24 + k] = f[k] / float(s);
    }
  }

  void heads() {
    for (Values& f : frames) {
      // The three convolutions finish before the last step writes features into the same frame, so
      // the first one reads channels 4 to 7 while they are still zero.
      Values a = conv(f, W, H, "head.cnn0", false);
      Values b = conv(a, W / 2, H / 2, "head.cnn1", false);
      Values c = conv(b, W / 2, H / 2, "head.cnn2", false);
      tconv(c, W / 2, H / 2, weights("head.cnn3"), bias("head.cnn3"), 16, 4, 4,
            [&](int ox, int oy, int k, float v) {
              f[static_cast<std::size_t>(((oy + 1) * (W + 2) + ox + 1) * 8 + 4 + k)] = store(v);
            });
    }
  }

  void blocks(float time) {
    whole.assign(static_cast<std::size_t>(W * H * 4), 0.0f);
    for (int j = 0; j < 5; ++j) {
      const int s = net_.scales()[static_cast<std::size_t>(j)], S = W / s, R = H / s;
      const std::string b = "block" + std::to_string(j);
      const int cin = j == 0 ? 16 : 32;
      Values c0out;
      if (s > 1) {
        Values input(static_cast<std::size_t>((S + 2) * (R + 2) * cin), 0.0f);
        for (int gy = 0; gy < R; ++gy) {
          for (int gx = 0; gx < S; ++gx) {
            // The centre of a cell falls between work pixels: at scale 16, cell 0 gives 0.5 × 16 -
            // 0.5 = 7.5, halfway between pixels 7 and 8.
            float x = std::min(std::max((float(gx) + 0.5f) * float(W) / float(S) - 0.5f, 0.0f),
                               float(W - 1));
            float y = std::min(std::max((float(gy) + 0.5f) * float(H) / float(R) - 0.5f, 0.0f),
                               float(H - 1));
            const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
            const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
            const float fx = x - float(x0), fy = y - float(y0);
            float sum[32] = {}, c[32], f[4];
            for (int n = 0; n < 4; ++n) {
              const float wgt = ((n & 1) ? fx : 1 - fx) * ((n & 2) ? fy : 1 - fy);
              if (wgt == 0) continue;
              // The whole input is assembled at each of the four neighbours and blended
              // afterwards. Each neighbour is warped by its own flow, which is not the same as
              // warping once by a blended flow.
              assemble_at(j, s, time, (n & 1) ? x1 : x0, (n & 2) ? y1 : y0, c, f);
              for (int k = 0; k < 32; ++k) sum[k] += wgt * c[k];
            }
            // Block 0 has no block before it, so 16 channels are enough. Later blocks fill 28 of
            // their 32 and leave the rest zero.
            const int n = j == 0 ? 16 : 28;
            for (int k = 0; k < n; ++k) {
              input[static_cast<std::size_t>(((gy + 1) * (S + 2) + gx + 1) * cin + k)] =
                  store(sum[k]);
            }
          }
        }
        c0out = conv(input, S, R, b + ".conv0", false);
      } else {
        // The work-size input, rounded to half floats as the group memory holds it.
        Values input(static_cast<std::size_t>((W + 2) * (H + 2) * 32), 0.0f);
        float c[32], f[4];
        for (int qy = 0; qy < H; ++qy) {
          for (int qx = 0; qx < W; ++qx) {
            assemble_at(j, 1, time, qx, qy, c, f);
            for (int k = 0; k < 32; ++k) {
              input[static_cast<std::size_t>(((qy + 1) * (W + 2) + qx + 1) * 32 + k)] =
                  round_half(c[k]);
            }
            for (int k = 0; k < 4; ++k) {
              // Keeps the flow summed over the earlier blocks, one plane per component. The last
              // block's output is a correction added to it below.
              whole[static_cast<std::size_t>(k * W * H + qy * W + qx)] = store(f[k]);
            }
          }
        }
        c0out = conv(input, W, H, b + ".conv0", false);
      }
      // Sizes in work pixels / s: two strides of 2 bring S to S / 4, the transposed convolution
      // doubles it and the spreading of channels below doubles it again. For W = 128 and s = 16
      // that is 8, 4, 2, 4 and back to 8.
      Values u = conv(c0out, S / 2, R / 2, b + ".conv1", false);
      for (int r = 0; r < 8; ++r) u = conv(u, S / 4, R / 4, b + ".res" + std::to_string(r), true);
      const int c1 = net_.layers().at(b + ".conv1").cout;
      const Values w = weights(b + ".last"), bi = bias(b + ".last");
      const int cout = net_.layers().at(b + ".last").cout;
      if (s > 1) {
        Values out(static_cast<std::size_t>(S * R * 16), 0.0f);
        tconv(u, S / 4, R / 4, w, bi, c1, cout, 52, [&](int ox, int oy, int k, float v) {
          // Each group of four channels becomes a 2×2 patch of one channel: bit 0 picks the
          // column, bit 1 the row and k / 4 the channel. k = 7 is channel 1 at the lower right.
          // The 52 values make 13 channels, and the other three of the 16 stay zero.
          const int X = 2 * ox + (k & 1), Y = 2 * oy + ((k >> 1) & 1);
          out[static_cast<std::size_t>((Y * S + X) * 16 + k / 4)] = store(v);
        });
        outputs.push_back(std::move(out));
      } else {
        flow.assign(static_cast<std::size_t>(W * H * 4), 0.0f);
        mask.assign(static_cast<std::size_t>(W * H), 0.0f);
        // Twenty values make five channels at full size: four of flow, added to the sum kept in
        // `whole`, and one of mask.
        tconv(u, W / 4, H / 4, w, bi, c1, cout, 20, [&](int ox, int oy, int k, float v) {
          const int X = 2 * ox + (k & 1), Y = 2 * oy + ((k >> 1) & 1), ch = k / 4;
          const std::size_t q = static_cast<std::size_t>(Y * W + X);
          if (ch < 4) {
            const std::size_t i = static_cast<std::size_t>(ch * W * H) + q;
            flow[i] = store(whole[i] + v);
          } else {
            mask[q] = store(v);
          }
        });
      }
    }
    // Scene-cut sums at every fourth pixel.
    sums = {0, 0, 0};
    for (int y = 0; y < H; y += 4) {
      for (int x = 0; x < W; x += 4) {
        const std::size_t q = static_cast<std::size_t>(y * W + x), plane = std::size_t(W * H);
        float a[8], b[8];
        frame_sample(frames[0], float(x) + flow[q], float(y) + flow[q + plane], 3, a);
        frame_sample(frames[1], float(x) + flow[q + 2 * plane], float(y) + flow[q + 3 * plane], 3,
                     b);
        float warped = 0, raw = 0;
        for (int c = 0; c < 3; ++c) {
          warped += std::abs(a[c] - b[c]);
          raw += std::abs(frame(frames[0], x, y, c) - frame(frames[1], x, y, c));
        }
        // Each pixel's mean difference becomes a whole number in steps of 1/4096 before it is
        // added, so the order of adding cannot change the total. A mean of 0.5 adds 2048.
        sums[0] += static_cast<std::uint32_t>(std::floor(warped / 3 * 4096 + 0.5f));
        sums[1] += static_cast<std::uint32_t>(std::floor(raw / 3 * 4096 + 0.5f));
        sums[2] += 1;
      }
    }
  }

  std::array<Values, 2> frames;
  std::vector<Values> outputs;
  Values whole, flow, mask;
  std::array<std::uint32_t, 3> sums{};

 private:
  const RifeTensor& net_;
  Precision p_;
  int W, H;
};

// Turns raw buffer bytes into floats, and encode() does the reverse. Copying with memcpy avoids
// reading a byte array through a pointer of another type.
Values decode(const std::vector<std::byte>& bytes, Precision p) {
  const std::size_t vb = value_bytes(p), n = bytes.size() / vb;
  Values out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p == Precision::Half) {
      std::uint16_t h = 0;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = from_half(h);
    } else {
      std::memcpy(&out[i], bytes.data() + 4 * i, 4);
    }
  }
  return out;
}

std::vector<std::byte> encode(const Values& v, Precision p) {
  std::vector<std::byte> out(v.size() * value_bytes(p));
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (p == Precision::Half) {
      const std::uint16_t h = to_half(v[i]);
      std::memcpy(out.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(out.data() + 4 * i, &v[i], 4);
    }
  }
  return out;
}

class RifeNetTest : public testing::NetFolderTest {};

TEST_F(RifeNetTest, StepsOnTheGpuMatchTheProcessorReference) {
  auto made = RifeTensor::make(device_, 128, 128,
                               testing::write_rife(folder_ / "rife", testing::rife_specs(8, 8),
                                                   testing::seeded_rife(7, 0.08f)));
  ASSERT_TRUE(made) << made.error().text();
  RifeTensor& tensor = **made;
  const Precision p = tensor.precision();
  const int W = 128, H = 128, eyes = 2;
  // A net of two eyes made without compiling: the first net already made its pipelines.
  const std::size_t compiled = tensor.pipeline_count();
  auto net = tensor.make_net(eyes, false);
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ(tensor.pipeline_count(), compiled);

  // Two eyes of unrelated frames; the second frame is the first moved and brightened.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(0, 1);
  const std::size_t per_eye = static_cast<std::size_t>((W + 2) * (H + 2) * 8);
  std::vector<Reference> refs;
  // Both eyes lie in one buffer, one after the other, borders included: eye e starts at `per_eye`
  // * e.
  std::array<Values, 2> slots{Values(per_eye * eyes, 0.0f), Values(per_eye * eyes, 0.0f)};
  for (int e = 0; e < eyes; ++e) {
    Reference r(tensor, p);
    Values base(static_cast<std::size_t>(W * H * 3));
    for (float& v : base) v = d(gen);
    for (int f = 0; f < 2; ++f) {
      r.frames[static_cast<std::size_t>(f)].assign(per_eye, 0.0f);
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          for (int c = 0; c < 3; ++c) {
            // The second frame reads the first two pixels further right, repeating the last column
            // at the edge, then adds 0.05 with a ceiling of 1.
            const int sx = std::min(x + 2 * f, W - 1);
            // Rounded before use, so the reference starts from the same values that the GPU gets
            // through encode().
            const float v = r.store(
                std::min(base[static_cast<std::size_t>((y * W + sx) * 3 + c)] + 0.05f * f, 1.0f));
            const std::size_t i = static_cast<std::size_t>(((y + 1) * (W + 2) + x + 1) * 8 + c);
            r.frames[static_cast<std::size_t>(f)][i] = v;
            slots[static_cast<std::size_t>(f)][per_eye * static_cast<std::size_t>(e) + i] = v;
          }
        }
      }
    }
    refs.push_back(std::move(r));
  }
  for (int f = 0; f < 2; ++f) {
    ASSERT_TRUE(write_buffer(device_, *(*net)->frames[static_cast<std::size_t>(f)],
                             encode(slots[static_cast<std::size_t>(f)], p)));
  }
  const std::size_t plane = static_cast<std::size_t>(W * H);
  auto flow = NetBuffer::make(device_, plane * 4 * value_bytes(p) * eyes, Storage::Private);
  auto mask = NetBuffer::make(device_, plane * value_bytes(p) * eyes, Storage::Private);
  // Three 32-bit sums for each of the two eyes: 2 × 3 × 4 = 24 bytes, read directly by the
  // processor after the run.
  auto sums = NetBuffer::make(device_, 24, Storage::Shared);
  ASSERT_TRUE(flow && mask && sums);
  std::memset((*sums)->data(), 0, 24);
  auto rec = Recorder::make(device_);
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->begin());
  // Heads are recorded ahead of the blocks, because the blocks read the features they write into
  // the frames.
  for (const auto& head : (*net)->heads) {
    for (const RifeStep& step : head) ASSERT_TRUE(tensor.run(**rec, step, {}, 0.5f));
  }
  const std::map<int, const NetBuffer*> given = {{0, (*net)->frames[0].get()},
                                                 {1, (*net)->frames[1].get()},
                                                 {2, flow->get()},
                                                 {6, mask->get()},
                                                 {10, sums->get()}};
  const float time = 0.3f;
  for (const RifeStep& step : (*net)->blocks) ASSERT_TRUE(tensor.run(**rec, step, given, time));
  // The steps above are recorded into one batch; the buffers are read back after this call.
  ASSERT_TRUE((*rec)->run());

  auto got_frames = read_buffer(device_, *(*net)->frames[1]);
  auto got_flow = read_buffer(device_, **flow);
  auto got_mask = read_buffer(device_, **mask);
  ASSERT_TRUE(got_frames && got_flow && got_mask);
  const Values gf = decode(*got_frames, p), gflow = decode(*got_flow, p),
               gmask = decode(*got_mask, p);
  std::uint32_t gsums[6];
  std::memcpy(gsums, (*sums)->data(), 24);
  for (int e = 0; e < eyes; ++e) {
    Reference& r = refs[static_cast<std::size_t>(e)];
    r.heads();
    r.blocks(time);
    float worst_head = 0, worst_flow = 0, worst_mask = 0, largest = 0;
    // Runs over the border and the picture channels as well, so a head step that wrote outside its
    // own channels would show up here.
    for (std::size_t i = 0; i < per_eye; ++i) {
      worst_head = std::max(
          worst_head, std::abs(gf[per_eye * static_cast<std::size_t>(e) + i] - r.frames[1][i]));
    }
    for (std::size_t i = 0; i < plane * 4; ++i) {
      worst_flow = std::max(
          worst_flow, std::abs(gflow[plane * 4 * static_cast<std::size_t>(e) + i] - r.flow[i]));
      // The largest flow guards against an empty success: if both sides gave zero, the differences
      // would pass without proving anything.
      largest = std::max(largest, std::abs(r.flow[i]));
    }
    for (std::size_t i = 0; i < plane; ++i) {
      worst_mask = std::max(worst_mask,
                            std::abs(gmask[plane * static_cast<std::size_t>(e) + i] - r.mask[i]));
    }
    EXPECT_LE(worst_head, 1e-3f) << e;
    EXPECT_LE(worst_flow, 1e-3f) << e << " (largest flow " << largest << ")";
    EXPECT_LE(worst_mask, 1e-3f) << e;
    EXPECT_GT(largest, 0.05f) << "the seeded net should move something";
    // The number of sampled pixels must match exactly: every fourth of 128 gives 32 × 32 = 1024.
    // The difference sums may be off by one part in a thousand plus 2, since tiny differences in
    // flow change the rounding.
    EXPECT_EQ(gsums[3 * e + 2], r.sums[2]);
    EXPECT_EQ(r.sums[2], std::uint32_t(32 * 32));
    EXPECT_NEAR(double(gsums[3 * e]), double(r.sums[0]), 1e-3 * r.sums[0] + 2) << e;
    EXPECT_NEAR(double(gsums[3 * e + 1]), double(r.sums[1]), 1e-3 * r.sums[1] + 2) << e;
  }
}

TEST(RifeTiles, ChannelGroupsKeepEnoughGroups) {
  struct Case {
    int cout, w, h;
    bool transposed;
    RifeTiles tiles;
  };
  // On small grids one tile covers the whole picture, so the output channels are split to make
  // more groups: 64 channels by 16 at 8×8 make 4. At 256×256 the tiles alone give 16 × 32 = 512,
  // and one group takes all 64 channels.
  const Case cases[] = {
      {64, 8, 8, false, {8, 8, 16}},    {48, 8, 8, false, {8, 8, 24}},
      {16, 64, 64, false, {32, 8, 16}}, {64, 256, 256, false, {16, 8, 64}},
      {64, 4, 4, true, {8, 4, 16}},     {64, 64, 64, true, {16, 8, 64}},
  };
  for (const Case& c : cases) {
    const RifeTiles t = rife_tiles(c.cout, c.w, c.h, c.transposed);
    EXPECT_EQ(t.tw, c.tiles.tw) << c.cout << " " << c.w;
    EXPECT_EQ(t.th, c.tiles.th) << c.cout << " " << c.w;
    EXPECT_EQ(t.ct, c.tiles.ct) << c.cout << " " << c.w;
  }
}

TEST_F(RifeNetTest, NetsShareKernelNamesAndRefuseMisfits) {
  auto made = RifeTensor::make(
      device_, 128, 128,
      testing::write_rife(folder_ / "rife", testing::rife_specs(), testing::seeded_rife(1, 0.1f)));
  ASSERT_TRUE(made) << made.error().text();
  const auto lines = (*made)->lines();
  auto two = (*made)->make_net(2, false);
  ASSERT_TRUE(two);
  // Making a net for two eyes leaves the tensor's lines as they were.
  EXPECT_EQ((*made)->lines(), lines);
  // This is the size for one eye even in a net of two: 128 plus the border on both sides is 130,
  // with eight channels a pixel.
  EXPECT_EQ((*two)->frame_bytes, std::size_t(130 * 130 * 8) * value_bytes((*made)->precision()));
  EXPECT_EQ((*two)->heads[0].size(), 4u);
  // Per block: assemble and conv0 (or the fused conv0a), conv1, eight residuals, the last step;
  // the last block adds the gate.
  EXPECT_EQ((*two)->blocks.size(), 4u * 12 + 12);
  EXPECT_EQ((*two)->blocks.back().kernel, "gate4");
  // The gate looks at every fourth pixel, 128 / 4 = 32 each way, for each of the two eyes.
  EXPECT_EQ((*two)->blocks.back().grid, (std::array<std::uint32_t, 3>{32, 32, 2}));
  EXPECT_FALSE((*made)->make_net(3, false));

  struct Case {
    std::vector<testing::RifeLayerSpec> specs;
    std::vector<int> scales;
    std::string text;
  };
  // Changes one layer's output count and leaves its neighbours alone, so the file is well formed
  // but the network no longer fits together.
  auto edited = [](const std::string& name, int cout) {
    auto s = testing::rife_specs();
    for (auto& l : s) {
      if (l.name == name) l.cout = cout;
    }
    return s;
  };
  // Gives the last block the 16 inputs that suit block 0, where 32 are expected.
  auto last_cin = [] {
    auto s = testing::rife_specs();
    for (auto& l : s) {
      if (l.name == "block4.conv0") l.cin = 16;
    }
    return s;
  };
  // The two refused scale lists fail differently. One ends in 2, though the last block works at
  // full size; the other starts with 64, which leaves 128 / 64 = 2 pixels, too few to be halved
  // twice.
  const std::vector<Case> cases = {
      {edited("block4.last", 20),
       {16, 8, 4, 2, 1},
       "rife-lite's last block is not the network expected."},
      {last_cin(), {16, 8, 4, 2, 1}, "rife-lite's last block is not the network expected."},
      {edited("head.cnn1", 8), {16, 8, 4, 2, 1}, "rife-lite's head is not the network expected."},
      {testing::rife_specs(),
       {16, 8, 4, 1, 2},
       "rife-lite's scales do not fit the work size 128x128."},
      {testing::rife_specs(),
       {64, 8, 4, 2, 1},
       "rife-lite's scales do not fit the work size 128x128."},
  };
  // Each case writes over the files of the one before, so the manifest and weights on disk are the
  // ones under test.
  for (const Case& c : cases) {
    auto bad = RifeTensor::make(
        device_, 128, 128,
        testing::write_rife(folder_ / "bad", c.specs, testing::seeded_rife(1, 0.1f), c.scales));
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().text(), c.text);
  }
}

}  // namespace
}  // namespace sheenvale::nets
