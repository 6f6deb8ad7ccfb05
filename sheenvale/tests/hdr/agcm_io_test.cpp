/*
 * Tests the complete SDR-to-HDR grading object on the device against a reference computed on the
 * processor from the same generated model. Each test writes a model folder, builds an Agcm from it
 * and then calls begin() and apply(): begin() starts the first half on a source picture, and
 * apply() finishes it on the output picture. The tests cover both model families, reuse of a
 * pending first half, a first half read from the shrunken output, refused set-ups and the optional
 * U-Net. Results may differ from the reference by one 10-bit code.
 */
#include <gtest/gtest.h>

#include <limits>

#include "hdr/agcm_reference.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/hdr/agcm.hpp"

namespace sheenvale {
namespace {

namespace ref = sheenvale::testing;
namespace json = keel::core::json;

ToneParams bench_tone() { return ToneParams{.peak = 1000, .strength = 100}; }

// Samples keep a 10-bit code in the upper bits of 16, so one code is 64 steps. The division rounds
// down: a difference of 127 still counts as 1. `b` must be at least as long as `a`.
int worst_code(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst / 64;
}

class AgcmTest : public ref::NetFolderTest {
 protected:
  // The network name doubles as the folder name, so a second call with the same name writes to the
  // same folder. `edit` can change the JSON description to produce a damaged or unusual model.
  std::filesystem::path model(const std::string& network, const ref::ModelFiles& m,
                              const std::function<void(json::Value&)>& edit = {}) {
    ref::write_model(folder_ / network, network, m, edit);
    return folder_ / network;
  }
  // `sw` and `sh` give the size of the first-half picture; left empty, the tests pass one of the
  // output's size. A `shrink` value makes the first half read the output picture instead.
  tl::expected<std::unique_ptr<Agcm>, EnhanceError> make(const std::filesystem::path& dir, int w,
                                                         int h, std::optional<int> sw,
                                                         std::optional<int> sh,
                                                         std::optional<int> shrink = std::nullopt,
                                                         ToneParams tone = bench_tone()) {
    return Agcm::make(AgcmSetup{w, h, sw, sh, shrink, tone, dir, nullptr});
  }
  // The device's picture against the processor's for `source` graded from `half`.
  void expect_reference(Agcm& agcm, const ref::ModelFiles& m, const Picture& picture,
                        const Picture& half) {
    auto got = agcm.apply(picture, half);
    ASSERT_TRUE(got) << got.error().text();
    // The reference takes contrast and strength as the object itself reports them, so this
    // compares the picture arithmetic and not the conversion of user controls into shaping values.
    const Shaping s = agcm.shaping();
    const Picture want = ref::reference_hdr(m, agcm.salutu(), agcm.params().bt601, s.contrast,
                                            s.strength, picture, half);
    EXPECT_LE(worst_code((*got)->luma, want.luma), 1);
    EXPECT_LE(worst_code((*got)->chroma, want.chroma), 1);
    // The grading does something: not the plain conversion of a zero model.
    EXPECT_NE((*got)->luma, picture.luma);
  }
};

TEST_F(AgcmTest, BothFamiliesMatchTheFormulasEndToEnd) {
  for (bool salutu : {false, true}) {
    const std::string name = salutu ? "salutu" : "lutg";
    SCOPED_TRACE(name);
    const ref::ModelFiles m = ref::generated_model(salutu, salutu ? 21 : 22);
    ToneParams tone = bench_tone();
    // Contrast, strength and, for one family, the BT.601 matrix are moved off the bench settings
    // so that their paths take part in the result.
    tone.contrast = 130;
    tone.strength = 40;
    tone.bt601 = salutu;
    auto agcm = make(model(name, m), 64, 32, 32, 16, std::nullopt, tone);
    ASSERT_TRUE(agcm) << agcm.error().text();
    EXPECT_EQ((*agcm)->salutu(), salutu);
    EXPECT_EQ((*agcm)->lutg(), !salutu);
    EXPECT_FALSE((*agcm)->from_output());
    EXPECT_EQ((*agcm)->folder(), name);
    EXPECT_FALSE((*agcm)->has_unet());
    const Picture source = ref::test_picture(32, 16, 1);
    const Picture picture = ref::test_picture(64, 32, 2);
    ASSERT_TRUE((*agcm)->begin(source));
    expect_reference(**agcm, m, picture, source);
    // begin() followed by apply() counts as one call.
    EXPECT_EQ((*agcm)->calls(), 1);
    EXPECT_GE((*agcm)->gpu_ms(), 0);
    (*agcm)->take_ms();
    // take_ms() clears the call count together with the time.
    EXPECT_EQ((*agcm)->calls(), 0);
    EXPECT_EQ((*agcm)->gpu_ms(), 0);
  }
}

TEST_F(AgcmTest, ApplyStartsTheFirstHalfItselfWhenNoneIsPendingForItsSource) {
  const ref::ModelFiles m = ref::generated_model(false);
  auto agcm = make(model("lutg", m), 32, 16, std::nullopt, std::nullopt);
  ASSERT_TRUE(agcm) << agcm.error().text();
  const Picture a = ref::test_picture(32, 16, 1), b = ref::test_picture(32, 16, 7);
  // No begin() came before this, so apply() has to run the first half itself. The result serves as
  // the yardstick for the variants below.
  auto direct = (*agcm)->apply(a, a);
  ASSERT_TRUE(direct);
  ASSERT_TRUE((*agcm)->begin(a));
  auto after_begin = (*agcm)->apply(a, a);
  ASSERT_TRUE(after_begin);
  EXPECT_EQ((*direct)->luma, (*after_begin)->luma);
  EXPECT_EQ((*direct)->chroma, (*after_begin)->chroma);
  // Two begins: the second replaces the first; another source starts anew.
  ASSERT_TRUE((*agcm)->begin(b));
  ASSERT_TRUE((*agcm)->begin(a));
  auto second = (*agcm)->apply(a, a);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->luma, (*direct)->luma);
  // The pending first half belongs to `b`, but the next apply names `a`. Using the pending one
  // would grade with the wrong picture's weights and miss the reference.
  ASSERT_TRUE((*agcm)->begin(b));
  expect_reference(**agcm, m, a, a);
  // Four applies ran: direct, after_begin, second and the one inside expect_reference. The five
  // pictures passed to begin() or left to apply() do not count separately.
  EXPECT_EQ((*agcm)->calls(), 4);
}

TEST_F(AgcmTest, TheFirstHalfMayReadTheOutputPictureShrunk) {
  const ref::ModelFiles m = ref::generated_model(false, 5);
  // 64 x 32 shrunk by 2 gives exactly the 32 x 16 asked for the first half.
  auto agcm = make(model("lutg", m), 64, 32, 32, 16, 2);
  ASSERT_TRUE(agcm) << agcm.error().text();
  EXPECT_TRUE((*agcm)->from_output());
  EXPECT_EQ((*agcm)->shrink(), 2);
  const Picture out = ref::test_picture(64, 32, 3);
  // The output picture is passed for both arguments, and the reference shrinks it by itself before
  // the first half.
  auto got = (*agcm)->apply(out, out);
  ASSERT_TRUE(got) << got.error().text();
  const Shaping s = (*agcm)->shaping();
  const Picture want =
      ref::reference_hdr(m, false, false, s.contrast, s.strength, out, ref::shrink(out, 2, 32, 16));
  EXPECT_LE(worst_code((*got)->luma, want.luma), 1);
  EXPECT_LE(worst_code((*got)->chroma, want.chroma), 1);

  // Reuses the folder written above. A factor of 1 still counts as reading from the output, unlike
  // leaving the factor empty.
  auto one = make(folder_ / "lutg", 32, 16, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE((*one)->from_output());
  EXPECT_EQ((*one)->shrink(), 1);
}

TEST_F(AgcmTest, AFirstHalfPictureOfAnotherSizeIsNamed) {
  auto agcm = make(model("lutg", ref::generated_model(false)), 64, 32, 32, 18);
  ASSERT_TRUE(agcm) << agcm.error().text();
  const Picture wrong = ref::test_picture(32, 16);
  auto b = (*agcm)->begin(wrong);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "Vorelan Auto HDR was made for a 32x18 first-half picture, not 32x16.");
  // apply() must run into the same size check when it would start the first half itself, and a
  // refused call must not be counted.
  auto a = (*agcm)->apply(ref::test_picture(64, 32), wrong);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), b.error().text());
  EXPECT_EQ((*agcm)->calls(), 0);
  // Still usable.
  EXPECT_TRUE((*agcm)->apply(ref::test_picture(64, 32), ref::test_picture(32, 18)));
}

TEST_F(AgcmTest, SetUpRefusesBrokenModelsAndControls) {
  const ref::ModelFiles salutu = ref::generated_model(true);
  // The six tables one byte short.
  ref::ModelFiles short_tables = salutu;
  // 35937 is 33 x 33 x 33, the points of one table channel; six tables of three channels follow
  // each other. The offset lies one past the last position from which they would all still fit.
  auto dir = model("salutu", short_tables, [&](json::Value& d) {
    // Move the tables to the end so the file can end inside them.
    d["arrays"]["tables"]["offset"] = salutu.blob.size() - 6 * 3 * 35937 + 1;
    d["arrays"]["tables"]["shape"] = {0};
  });
  auto a = make(dir, 32, 16, std::nullopt, std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "agcm.json has no tables.");

  auto no_tables = model("salutu", salutu, [](json::Value& d) { d["arrays"].erase("tables"); });
  auto b = make(no_tables, 32, 16, std::nullopt, std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "agcm.json has no tables.");

  // A compiled-in array missing: the kernels do not compile.
  auto no_mix = model("lutg", ref::generated_model(false),
                      [](json::Value& d) { d["arrays"].erase("mix.weight"); });
  // The array name turns into a macro name, mix.weight into OFF_mix_weight, so the compiler's
  // message tells which array is absent.
  auto c = make(no_mix, 32, 16, std::nullopt, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("OFF_mix_weight"), std::string::npos) << c.error().text();

  auto good = model("lutg", ref::generated_model(false));
  // Both values must be caught at set-up, before a picture is graded with them.
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    ToneParams tone = bench_tone();
    tone.peak = bad;
    auto d = make(good, 32, 16, std::nullopt, std::nullopt, std::nullopt, tone);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Vorelan Auto HDR's picture controls must be finite numbers.");
  }
  auto odd = make(good, 33, 16, std::nullopt, std::nullopt);
  EXPECT_FALSE(odd);
  // A shrink factor of 1 leaves 64 x 32, which contradicts the 32 x 16 requested for the first
  // half.
  auto unshrunk = make(good, 64, 32, 32, 16, 1);
  EXPECT_FALSE(unshrunk);
  auto missing = make(folder_ / "none", 32, 16, std::nullopt, std::nullopt);
  EXPECT_FALSE(missing);
}

TEST_F(AgcmTest, TheUnetAddsItsResidualWhenItsArraysAreThere) {
  ref::ModelFiles m = ref::generated_model(false, 30);
  // The U-Net's arrays, channel widths 8, 16, 16, 32, 32, in the order (out, in, row, col).
  std::mt19937 gen(31);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  auto value = [&] { return d(gen); };
  // Adds a layer's weights and then its biases, all drawn from one generator, so the order of the
  // calls fixes every value. The small range of 0.05 keeps the residual small.
  auto conv = [&](const std::string& l, int cout, int cin, int k) {
    m.add(l + ".weight", {cout, cin, k, k}, value);
    m.add(l + ".bias", {cout}, value);
  };
  const int w[5] = {8, 16, 16, 32, 32};
  // The first level takes 32 channels; after that each level takes the width of the one before.
  // The 1 x 1 shortcut changes the channel count as conv0 does, so the two results can be added.
  int cx = 32;
  for (int lv = 0; lv < 5; ++lv) {
    const std::string e = "unet.enc." + std::to_string(lv);
    conv(e + ".conv0", w[lv], cx, 3);
    conv(e + ".shortcut", w[lv], cx, 1);
    conv(e + ".conv1", w[lv], w[lv], 3);
    cx = w[lv];
  }
  // The decoder walks the widths backwards: 32, 16, 16, 8. Each `ups` layer brings the channels to
  // the width of the matching encoder level, and the next layers take twice that width, enough for
  // the upsampled maps joined with the encoder's.
  int cy = w[4];
  for (int i = 0; i <= 3; ++i) {
    const int skip = w[3 - i];
    const std::string dn = "unet.dec." + std::to_string(i);
    conv("unet.ups." + std::to_string(i), skip, cy, 3);
    conv(dn + ".conv0", skip, 2 * skip, 3);
    conv(dn + ".shortcut", skip, 2 * skip, 1);
    conv(dn + ".conv1", skip, skip, 3);
    cy = skip;
  }
  conv("unet.out_conv", 2 * w[0], w[0], 3);
  conv("unet.project", 16, 2 * w[0], 1);
  auto with = make(model("lutg", m), 64, 32, std::nullopt, std::nullopt);
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_TRUE((*with)->has_unet());
  // With a U-Net the passes run with raw set, and on a grid of 32 x 16, half the picture each way.
  EXPECT_EQ((*with)->pass_params().raw, 1u);
  EXPECT_EQ((*with)->pass_params().lw, 32u);
  EXPECT_EQ((*with)->pass_params().lh, 16u);
  const Picture pic = ref::test_picture(64, 32, 4);
  auto lifted = (*with)->apply(pic, pic);
  ASSERT_TRUE(lifted) << lifted.error().text();
  // The same tables without the U-Net: the residual moves the picture, but only a little.
  ref::ModelFiles plain = ref::generated_model(false, 30);
  // model() uses its first argument for both folder and network, so the edit puts the network name
  // back to lutg. A separate folder keeps the U-Net model's files as they are.
  auto without = make(model("plain", plain, [](json::Value& d) { d["network"] = "lutg"; }), 64, 32,
                      std::nullopt, std::nullopt);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_FALSE((*without)->has_unet());
  auto tables_only = (*without)->apply(pic, pic);
  ASSERT_TRUE(tables_only);
  // Seed 30 gives both models the same tables, so a difference can come only from the U-Net. Its
  // limit is 40 of the 10-bit codes.
  EXPECT_NE((*lifted)->luma, (*tables_only)->luma);
  EXPECT_LE(worst_code((*lifted)->luma, (*tables_only)->luma), 40);
}

}  // namespace
}  // namespace sheenvale
