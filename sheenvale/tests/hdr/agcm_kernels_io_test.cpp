/*
 * Runs the grading kernels one at a time on the device and compares their buffers with the same
 * formulas on the processor. The fixture writes both model families to disk and reads them back
 * for the definitions the shaders are compiled with. A test then fills buffers, sets the pass
 * parameters, calls run() and checks the output as floats or as picture samples. Where kernels are
 * chained, the reference for a later step is often fed with the device's earlier result, so that
 * one step's rounding does not blur the check of the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "hdr/agcm_reference.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/hdr/agcm_kernels.hpp"
#include "sheenvale/hdr/agcm_model.hpp"

namespace sheenvale::hdr {
namespace {

namespace ref = sheenvale::testing;
using nets::NetBuffer;

// A fixed seed makes the same numbers on every run, so a failure can be repeated.
std::vector<float> seeded(std::size_t n, unsigned seed, float lo = -1, float hi = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// Tables are stored with four floats per point, so a zero is added after each colour. The
// comparison covers that fourth value too.
std::vector<float> flat(const std::vector<ref::Rgb>& v) {
  std::vector<float> out;
  for (const ref::Rgb& c : v) out.insert(out.end(), {c.r, c.g, c.b, 0.0f});
  return out;
}

// Each kernel alone on the device against the formula on the processor.
class AgcmKernelTest : public ref::NetFolderTest {
 protected:
  // The base class goes first, since the device and the folder used below come from it. The
  // definitions differ between the two families, and run() picks the set by its `salutu` argument.
  void SetUp() override {
    NetFolderTest::SetUp();
    for (bool salutu : {false, true}) {
      const std::string name = salutu ? "salutu" : "lutg";
      ref::ModelFiles& m = salutu ? salutu_ : lutg_;
      m = ref::generated_model(salutu);
      ref::write_model(folder_ / name, name, m);
      auto read = AgcmModel::read(folder_ / name);
      ASSERT_TRUE(read) << read.error().text();
      (salutu ? salutu_defs_ : lutg_defs_) = read->definitions;
    }
    blank_ = zeros(16);
  }

  // Shared storage lets the processor reach the memory through data(). Clearing it gives known
  // contents to entries a kernel does not write, such as the unused parts of four-float groups.
  std::unique_ptr<NetBuffer> zeros(std::size_t bytes) {
    auto b = NetBuffer::make(device_, bytes, nets::Storage::Shared);
    EXPECT_TRUE(b);
    std::memset((*b)->data(), 0, bytes);
    return std::move(*b);
  }
  std::unique_ptr<NetBuffer> floats(const std::vector<float>& v) {
    // At least 4 bytes are allocated, so an empty vector still yields a buffer that can be bound.
    auto b = zeros(std::max<std::size_t>(v.size() * 4, 4));
    std::memcpy(b->data(), v.data(), v.size() * 4);
    return b;
  }
  std::unique_ptr<NetBuffer> samples(const std::vector<std::uint16_t>& v) {
    auto b = zeros(std::max<std::size_t>(v.size() * 2, 4));
    std::memcpy(b->data(), v.data(), v.size() * 2);
    return b;
  }
  static std::vector<float> values(const NetBuffer& b, std::size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), b.data(), n * 4);
    return v;
  }
  static std::vector<std::uint16_t> codes(const NetBuffer& b, std::size_t n) {
    std::vector<std::uint16_t> v(n);
    std::memcpy(v.data(), b.data(), n * 2);
    return v;
  }

  // Compiles the kernel, binds the buffers, dispatches once and waits for the result, so the
  // caller may read the output right after. `x`, `y` and `z` count invocations, not groups.
  // `bound` names just the slots the kernel uses.
  void run(AgcmKernel kernel, const PassParams& p,
           std::initializer_list<std::pair<std::uint32_t, const NetBuffer*>> bound, std::uint32_t x,
           std::uint32_t y = 1, std::uint32_t z = 1, bool salutu = false) {
    auto k = make_agcm_kernel(device_, kernel, salutu ? salutu_defs_ : lutg_defs_,
                              nets::Precision::Single);
    ASSERT_TRUE(k) << k.error().text();
    std::array<const NetBuffer*, kAgcmSlots> slots;
    // Slots not named by the caller get the small blank buffer, so no entry handed to dispatch is
    // null.
    slots.fill(blank_.get());
    for (auto [slot, buffer] : bound) slots[slot] = buffer;
    auto rec = nets::Recorder::make(device_);
    ASSERT_TRUE(rec);
    ASSERT_TRUE((*rec)->begin());
    const auto g = group_size(kernel);
    // Rounds up to whole groups, and a size of 0 still gives one group. For example 17 invocations
    // in groups of 8 make (17 + 7) / 8 = 3.
    auto groups = [](std::uint32_t n, std::uint32_t per) {
      return (std::max(n, 1u) + per - 1) / per;
    };
    ASSERT_TRUE((*rec)->dispatch(**k, slots, std::as_bytes(std::span(&p, 1)), groups(x, g[0]),
                                 groups(y, g[1]), groups(z, g[2])));
    auto done = (*rec)->run();
    ASSERT_TRUE(done) << done.error().text();
  }

  static void expect_near(const std::vector<float>& got, const std::vector<float>& want,
                          double tolerance = 1e-3) {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The error is relative for expected values above 1 in size and absolute below, so values
      // near zero do not blow it up.
      const double d = std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(double(want[i])));
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    EXPECT_LE(worst, tolerance) << "at " << at << ": " << got[at] << " vs " << want[at];
  }
  // 10-bit codes within one of each other.
  static void expect_codes(const std::vector<std::uint16_t>& got,
                           const std::vector<std::uint16_t>& want, int slack = 1) {
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    }
    // Samples hold their 10-bit code times 64, hence a slack of 64 steps per code.
    EXPECT_LE(worst, slack * 64);
  }

  ref::ModelFiles lutg_, salutu_;
  std::string lutg_defs_, salutu_defs_;
  std::unique_ptr<NetBuffer> blank_;
};

TEST_F(AgcmKernelTest, MeansAverageEachBlockWithEdgesClamped) {
  for (bool bt601 : {false, true}) {
    const Picture pic = ref::test_picture(36, 20, 3);
    auto y = samples(pic.luma), c = samples(pic.chroma);
    PassParams p;
    p.w = 36;
    p.h = 20;
    // Neither 36 / 5 nor 20 / 3 is whole, so the blocks at the right and bottom edges reach past
    // the picture. The output holds three planes of 15 means.
    p.iw = 5;
    p.ih = 3;
    p.bt601 = bt601;
    auto out = zeros(3 * 15 * 4);
    run(AgcmKernel::Means, p, {{0, y.get()}, {1, c.get()}, {2, out.get()}}, 5, 3);
    expect_near(values(*out, 45), ref::means(pic, bt601));
  }
}

TEST_F(AgcmKernelTest, ShrinkAveragesBlocksOfTheOutputPicture) {
  const Picture pic = ref::test_picture(36, 24, 1);
  auto y = samples(pic.luma), c = samples(pic.chroma);
  // Luma takes 96 samples of 2 bytes. Chroma has half as many samples, Cb and Cr together, so 96
  // bytes are enough.
  auto sy = zeros(12 * 8 * 2), sc = zeros(12 * 8);
  PassParams p;
  p.w = 12;
  p.h = 8;
  p.iw = 36;
  p.ih = 24;
  p.ks = 3;
  // One invocation handles a chroma pair and its 2 x 2 luma samples: 12 x 8 becomes 6 x 4.
  run(AgcmKernel::Shrink, p, {{0, y.get()}, {1, c.get()}, {2, sy.get()}, {3, sc.get()}}, 6, 4);
  const Picture want = ref::shrink(pic, 3, 12, 8);
  const auto luma = codes(*sy, 96), chroma = codes(*sc, 48);
  for (std::size_t i = 0; i < 96; ++i)
    EXPECT_LE(std::abs(int(luma[i]) - int(want.luma[i])), 1) << i;
  // The limit here is one step of the 16-bit sample, 64 times tighter than in expect_codes.
  for (std::size_t i = 0; i < 48; ++i) {
    EXPECT_LE(std::abs(int(chroma[i]) - int(want.chroma[i])), 1) << i;
  }
}

TEST_F(AgcmKernelTest, ThumbStretchesTheMeans) {
  const auto m = seeded(3 * 5 * 3, 4, 0, 1);
  auto in = floats(m), out = zeros(3 * 240 * 135 * 4);
  PassParams p;
  p.iw = 5;
  p.ih = 3;
  run(AgcmKernel::Thumb, p, {{0, in.get()}, {1, out.get()}}, 240, 135);
  expect_near(values(*out, 3 * 240 * 135), ref::thumb(m, 5, 3));
}

TEST_F(AgcmKernelTest, BlocksPoolFirstThenConvolveWithNormalisedInputs) {
  // Block 0 on a thumbnail, then block 1 with the statistics of block 0's output.
  const auto thumbnail = seeded(3 * 240 * 135, 5, 0, 1);
  // 522240 bytes are 16 channels of 120 x 68 floats, exactly the output of block 0. Block 1 writes
  // 32 channels of 60 x 34, half as much, so the same size serves it.
  auto in = floats(thumbnail), pooled = zeros(130560 * 4), out0 = zeros(522240);
  auto wts = floats(lutg_.blob), stats = zeros(1024);
  PassParams p;
  p.ci = 3;
  p.co = 16;
  p.iw = 240;
  p.ih = 135;
  p.ow = 120;
  // The odd height rounds up here, 135 to 68, unlike the spatial layers tested further down, which
  // give 67.
  p.oh = 68;
  // Offsets count floats from the start of the weight buffer, not bytes.
  p.off_w = lutg_.arrays["cond0.weight"]["offset"].get<std::uint32_t>();
  p.off_b = lutg_.arrays["cond0.bias"]["offset"].get<std::uint32_t>();
  run(AgcmKernel::Pool9, p, {{0, in.get()}, {1, pooled.get()}, {2, stats.get()}, {3, wts.get()}},
      120, 68, 3);
  run(AgcmKernel::Block, p, {{0, pooled.get()}, {1, out0.get()}, {2, wts.get()}}, 120, 68, 16);
  const auto want0 = ref::block(thumbnail, 3, 16, 240, 135, lutg_.at("cond0.weight"),
                                lutg_.at("cond0.bias"), nullptr);
  const auto got0 = values(*out0, 16 * 120 * 68);
  expect_near(got0, want0);

  run(AgcmKernel::Stats, p, {{0, out0.get()}, {1, stats.get()}}, 16 * 256);
  auto [mean, inv] = ref::stats(want0, 16, 120 * 68);
  const auto pairs = values(*stats, 32);
  std::vector<float> want_pairs;
  // The kernel stores the mean and the inverse deviation of a channel side by side, so the two
  // lists are interleaved before comparing.
  for (int c = 0; c < 16; ++c) want_pairs.insert(want_pairs.end(), {mean[c], inv[c]});
  expect_near(pairs, want_pairs);

  PassParams q = p;
  q.ci = 16;
  q.co = 32;
  q.iw = 120;
  q.ih = 68;
  q.ow = 60;
  q.oh = 34;
  // Makes the pooling pass normalise its input with the statistics from slot 2 and with the norm0
  // scale and bias.
  q.norm_in = 1;
  q.off_w = lutg_.arrays["cond1.weight"]["offset"].get<std::uint32_t>();
  q.off_b = lutg_.arrays["cond1.bias"]["offset"].get<std::uint32_t>();
  q.off_g = lutg_.arrays["norm0.weight"]["offset"].get<std::uint32_t>();
  q.off_beta = lutg_.arrays["norm0.bias"]["offset"].get<std::uint32_t>();
  auto out1 = zeros(522240);
  run(AgcmKernel::Pool9, q, {{0, out0.get()}, {1, pooled.get()}, {2, stats.get()}, {3, wts.get()}},
      60, 34, 16);
  run(AgcmKernel::Block, q, {{0, pooled.get()}, {1, out1.get()}, {2, wts.get()}}, 60, 34, 32);
  // The reference for block 1 uses the statistics and the block 0 output as the device made them,
  // so this check covers block 1 alone.
  ref::Norm norm{std::vector<float>(pairs.size() / 2), std::vector<float>(pairs.size() / 2),
                 std::vector<float>(lutg_.at("norm0.weight"), lutg_.at("norm0.weight") + 16),
                 std::vector<float>(lutg_.at("norm0.bias"), lutg_.at("norm0.bias") + 16)};
  for (int c = 0; c < 16; ++c) {
    norm.mean[c] = pairs[2 * c];
    norm.inv[c] = pairs[2 * c + 1];
  }
  expect_near(
      values(*out1, 32 * 60 * 34),
      ref::block(got0, 16, 32, 120, 68, lutg_.at("cond1.weight"), lutg_.at("cond1.bias"), &norm));
}

TEST_F(AgcmKernelTest, TheCornerDividesByNineAndAddsFourNinthsOfTheBias) {
  // All inputs 1 and no weights: the corner's pool is 4 / 9, the block adds bias x 4 / 9.
  std::vector<float> ones(3 * 4 * 4, 1.0f);
  std::vector<float> w(16 * 3 + 16, 0.0f);
  // The buffer holds 16 x 3 weights and then 16 biases, so the biases begin at 48, the value given
  // to off_b.
  for (int o = 0; o < 16; ++o) w[48 + o] = 0.9f;
  auto in = floats(ones), pooled = zeros(3 * 4 * 4), out = zeros(16 * 4 * 4), wts = floats(w);
  PassParams p;
  p.ci = 3;
  p.co = 16;
  p.iw = p.ih = 4;
  p.ow = p.oh = 2;
  p.off_w = 0;
  p.off_b = 48;
  run(AgcmKernel::Pool9, p, {{0, in.get()}, {1, pooled.get()}, {3, wts.get()}}, 2, 2, 3);
  run(AgcmKernel::Block, p, {{0, pooled.get()}, {1, out.get()}, {2, wts.get()}}, 2, 2, 16);
  // A 3 x 3 window centred on the corner has four inputs inside the picture. Their sum of 4 is
  // still divided by 9, not by 4.
  EXPECT_NEAR(values(*pooled, 1)[0], 4.0f / 9, 1e-6);
  EXPECT_NEAR(values(*out, 1)[0], 0.9f * 4 / 9, 1e-6);
  // The far corner's window lies wholly inside a 4 x 4 input.
  EXPECT_NEAR(values(*out, 4)[3], 0.9f, 1e-6);
}

TEST_F(AgcmKernelTest, FoldAndTheBankMakeThePicturesTable) {
  const int n = 8 * 5;
  const auto last = seeded(128 * n, 6, 0, 2);
  auto in = floats(last), wts = floats(lutg_.blob), folded = zeros(64);
  PassParams p;
  p.ow = 8;
  p.oh = 5;
  // The last feature maps are 128 channels of 8 x 5 cells. They come out as the 16 numbers that
  // weight the tables, which fill the 64 bytes of `folded`.
  run(AgcmKernel::Fold, p, {{0, in.get()}, {1, wts.get()}, {2, folded.get()}}, 256);
  const auto want = ref::fold(last, n, lutg_.at("cond5.weight"), lutg_.at("cond5.bias"),
                              lutg_.at("mix.weight"), lutg_.at("mix.bias"), 16);
  const auto got = values(*folded, 16);
  expect_near(got, want);

  auto bank = zeros(33 * 33 * 33 * 16);
  // The table has 33 x 33 x 33 = 35937 points. 140 batches of 256 would stop at 35840, so 141 are
  // asked for.
  run(AgcmKernel::LutgMix, p, {{0, folded.get()}, {1, wts.get()}, {2, bank.get()}}, 141 * 256);
  const auto want_bank = ref::lutg_mix(got, lutg_.at("tables"));
  const auto got_bank = values(*bank, 33 * 33 * 33 * 4);
  expect_near(got_bank, flat(want_bank));

  // Shaped (contrast and strength both away from neutral) and raw.
  for (std::uint32_t raw : {0u, 1u}) {
    // With raw set the table must come out without contrast and strength, though both are still
    // passed in.
    PassParams t;
    t.raw = raw;
    t.contrast = 1.2f;
    t.strength = 0.8f;
    auto table = zeros(65 * 65 * 65 * 16);
    // 65 x 65 x 65 = 274625 points need 1073 batches of 256, as 1072 reach only 274432.
    run(AgcmKernel::Table, t, {{0, bank.get()}, {1, table.get()}}, 1073 * 256);
    expect_near(values(*table, 65 * 65 * 65 * 4),
                flat(ref::table(want_bank, raw == 1, 1.2f, 0.8f)));
  }
}

TEST_F(AgcmKernelTest, SpatialLayersConvolvePoolAndDropAnOddLastRow) {
  const auto thumbnail = seeded(3 * 240 * 135, 8, 0, 1);
  auto in = floats(thumbnail), out = zeros(16 * 120 * 67 * 4), wts = floats(salutu_.blob);
  PassParams p;
  p.ci = 3;
  p.co = 16;
  p.pool = 1;
  p.ks = 3;
  p.iw = 240;
  p.ih = 135;
  p.ow = 120;
  // Pooling halves 135 to 67.5 and drops the unpaired last row.
  p.oh = 67;
  p.off_w = salutu_.arrays["spatial0.weight"]["offset"].get<std::uint32_t>();
  p.off_b = salutu_.arrays["spatial0.bias"]["offset"].get<std::uint32_t>();
  run(AgcmKernel::SalutuConv, p, {{0, in.get()}, {1, out.get()}, {2, wts.get()}}, 120, 67, 16,
      true);
  expect_near(values(*out, 16 * 120 * 67),
              ref::salutu_conv(thumbnail, 3, 16, 240, 135, true, 3, salutu_.at("spatial0.weight"),
                               salutu_.at("spatial0.bias")));

  const auto x = seeded(32 * 30 * 16, 9);
  auto in4 = floats(x), maps = zeros(6 * 480 * 4);
  PassParams q;
  q.ci = 32;
  q.co = 6;
  // The last layer has a 1 x 1 kernel and no pooling, so the 30 x 16 grid is kept. It makes one
  // map for each of the six tables.
  q.ks = 1;
  q.iw = q.ow = 30;
  q.ih = q.oh = 16;
  q.off_w = salutu_.arrays["spatial4.weight"]["offset"].get<std::uint32_t>();
  q.off_b = salutu_.arrays["spatial4.bias"]["offset"].get<std::uint32_t>();
  run(AgcmKernel::SalutuConv, q, {{0, in4.get()}, {1, maps.get()}, {2, wts.get()}}, 30, 16, 6,
      true);
  expect_near(values(*maps, 6 * 480),
              ref::salutu_conv(x, 32, 6, 30, 16, false, 1, salutu_.at("spatial4.weight"),
                               salutu_.at("spatial4.bias")));
}

TEST_F(AgcmKernelTest, SalutuMixAddsThePictureWideWeightsToTheMaps) {
  const auto last = seeded(128 * 40, 10, 0, 2);
  const auto maps = seeded(6 * 480, 11);
  auto in = floats(last), m = floats(maps), wts = floats(salutu_.blob), mixed = zeros(2 * 480 * 16);
  PassParams p;
  // Two grids are in play: ow x oh is the 8 x 5 grid of the last features, and lw x lh is the 30 x
  // 16 grid of the maps.
  p.ow = 8;
  p.oh = 5;
  p.lw = 30;
  p.lh = 16;
  run(AgcmKernel::SalutuMix, p, {{0, in.get()}, {1, wts.get()}, {2, m.get()}, {3, mixed.get()}},
      256, 1, 1, true);
  const auto w = ref::fold(last, 40, salutu_.at("cond5.weight"), salutu_.at("cond5.bias"),
                           salutu_.at("mix.weight"), salutu_.at("mix.bias"), 6);
  // Six weights per cell do not fit in one group of four floats, so the buffer has two layers of
  // 480 groups. The first holds weights 0 to 3, the second weights 4 and 5 followed by two zeros.
  std::vector<float> want(2 * 480 * 4, 0.0f);
  for (int cell = 0; cell < 480; ++cell) {
    for (int k = 0; k < 4; ++k) want[cell * 4 + k] = maps[k * 480 + cell] + w[k];
    for (int k = 4; k < 6; ++k) want[(480 + cell) * 4 + k - 4] = maps[k * 480 + cell] + w[k];
  }
  expect_near(values(*mixed, 2 * 480 * 4), want);
}

TEST_F(AgcmKernelTest, ApplyGradesThroughTheTableIntoBt2020) {
  const auto bank = ref::lutg_mix(seeded(16, 12, 0, 0.2f), lutg_.at("tables"));
  // Bank and table are computed on the processor, so an error found here belongs to the Apply
  // kernel. Contrast and strength are already worked into this table, and the reference therefore
  // does no more than look colours up.
  const auto table = ref::table(bank, false, 1.1f, 0.9f);
  const Picture pic = ref::test_picture(32, 16, 2);
  auto y = samples(pic.luma), c = samples(pic.chroma), t = floats(flat(table));
  auto oy = zeros(32 * 16 * 2), oc = zeros(32 * 16);
  PassParams p;
  p.w = 16;
  p.h = 8;
  p.ow = 32;
  p.oh = 16;
  p.contrast = 1.1f;
  p.strength = 0.9f;
  run(AgcmKernel::Apply, p,
      {{0, y.get()}, {1, c.get()}, {2, oy.get()}, {3, oc.get()}, {4, t.get()}}, 16, 8);
  const Picture want =
      ref::apply(pic, false, [&](ref::Rgb rgb, float, float) { return ref::lookup(table, rgb); });
  expect_codes(codes(*oy, 512), want.luma);
  expect_codes(codes(*oc, 256), want.chroma);
}

TEST_F(AgcmKernelTest, SalutuApplyMixesSixTablesByPlaceThenShapes) {
  const auto maps = seeded(6 * 480, 13, -0.5f, 1.5f);
  // Same two-layer layout as the output of the SalutuMix kernel.
  std::vector<float> mixed(2 * 480 * 4, 0.0f);
  for (int cell = 0; cell < 480; ++cell) {
    for (int k = 0; k < 4; ++k) mixed[cell * 4 + k] = maps[k * 480 + cell];
    for (int k = 4; k < 6; ++k) mixed[(480 + cell) * 4 + k - 4] = maps[k * 480 + cell];
  }
  // The six tables as one 198 x 33 x 33 volume, table k's R' along x from 33k.
  const float* tables = salutu_.at("tables");
  const std::size_t points = 33 * 33 * 33;
  std::vector<float> volume(6 * points * 4, 0.0f);
  for (std::size_t k = 0; k < 6; ++k) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < points; ++i) {
        const std::size_t r = i % 33, g = (i / 33) % 33, b = i / (33 * 33);
        // The six tables lie next to each other along x, so a row is 6 x 33 = 198 points long. Red
        // 0 of table 1 is found at x = 33, while green moves by rows and blue by slices of 33
        // rows. The source keeps each channel of a table as a separate run of points.
        volume[((b * 33 + g) * 198 + 33 * k + r) * 4 + ch] = tables[(k * 3 + ch) * points + i];
      }
    }
  }
  const Picture pic = ref::test_picture(40, 24, 5);
  auto y = samples(pic.luma), c = samples(pic.chroma), vol = floats(volume), mm = floats(mixed);
  auto oy = zeros(40 * 24 * 2), oc = zeros(40 * 24);
  PassParams p;
  p.ow = 40;
  p.oh = 24;
  p.bt601 = 1;
  p.contrast = 0.9f;
  p.strength = 0.7f;
  // This family reads the volume from slot 5 and the mixed weights from slot 6; slot 4, the single
  // table of the other family, stays blank.
  run(AgcmKernel::Apply, p,
      {{0, y.get()}, {1, c.get()}, {2, oy.get()}, {3, oc.get()}, {5, vol.get()}, {6, mm.get()}}, 20,
      12, 1, true);
  ref::Salutu s{maps, tables};
  const Picture want = ref::apply(pic, true, [&](ref::Rgb rgb, float u, float v) {
    // Shaping follows the mix here, because the weights change from place to place and no finished
    // table could contain it.
    return ref::shaped(ref::salutu_lut(s, rgb, u, v), 0.9f, 0.7f);
  });
  expect_codes(codes(*oy, 960), want.luma);
  expect_codes(codes(*oc, 480), want.chroma);
}

TEST_F(AgcmKernelTest, BlackAndWhiteWithoutACorrection) {
  // A zero bank, neutral contrast and no compression: the plain BT.2408 conversion.
  const std::vector<ref::Rgb> bank(33 * 33 * 33);
  const auto table = ref::table(bank, false, 1.0f, 1.0f);
  Picture pic = Picture::blank(4, 2);
  for (int x = 0; x < 4; ++x) {
    // The left two columns are black at code 64 and the right two white at 940, the limits of
    // 10-bit video range. The same value goes into both rows.
    pic.luma[x] = pic.luma[4 + x] = static_cast<std::uint16_t>((x < 2 ? 64 : 940) * 64);
  }
  for (auto& s : pic.chroma) s = 512 * 64;
  auto y = samples(pic.luma), c = samples(pic.chroma), t = floats(flat(table));
  auto oy = zeros(16), oc = zeros(8);
  PassParams p;
  p.ow = 4;
  p.oh = 2;
  run(AgcmKernel::Apply, p,
      {{0, y.get()}, {1, c.get()}, {2, oy.get()}, {3, oc.get()}, {4, t.get()}}, 2, 1);
  const auto luma = codes(*oy, 8), chroma = codes(*oc, 4);
  EXPECT_EQ(luma[0] / 64, 64);
  // White maps to 0.58069 of the output signal: 64 + 876 x 0.58069 = 572.7, rounded to 573. Grey
  // chroma must stay at 512.
  EXPECT_EQ(luma[3] / 64, 573);
  EXPECT_EQ(chroma[0] / 64, 512);
  EXPECT_EQ(chroma[1] / 64, 512);
  EXPECT_EQ(chroma[2] / 64, 512);
  EXPECT_EQ(chroma[3] / 64, 512);
  EXPECT_NEAR(ref::bt2408({1, 1, 1}).r, 0.58069f, 1e-5);
  EXPECT_LT(ref::bt2408({0, 0, 0}).r, 0.000001f);
}

TEST_F(AgcmKernelTest, AMissingCompiledArrayFailsTheCompilation) {
  // The definitions name the offset of the bias alone, so the compiler meets an undeclared name
  // for the weight.
  auto k = make_agcm_kernel(device_, AgcmKernel::Fold, "#define OFF_cond5_bias 0u\n",
                            nets::Precision::Single);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().text().find("OFF_cond5_weight"), std::string::npos) << k.error().text();
  // The definitions must come straight after the preamble, so that the kernel code below can use
  // them while #version stays the first line, as GLSL requires.
  EXPECT_EQ(
      agcm_source(AgcmKernel::Fold, "#define X 1\n", nets::Precision::Single).find("#define X 1\n"),
      std::string("#version 450\n#define T float\n#define K_FOLD 1\n").size());
}

}  // namespace
}  // namespace sheenvale::hdr
