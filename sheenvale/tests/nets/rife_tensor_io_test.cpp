/*
 * Checks how RifeTensor finds, validates and rearranges frame interpolation weights, using small
 * generated files in place of real ones. The fixture writes a manifest and weight file whose
 * values encode their own position, and a test then loads the pair and compares the values in the
 * kernels' order with the indices they came from. Refusal tests change one thing in a good pair
 * and compare the whole error text, so a reworded message has to be changed here too. The last
 * test calls rearrange_rife directly, with no device or files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "nets/rife_files.hpp"
#include "sheenvale/nets/rife_tensor.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

using testing::RifeLayerSpec;

// The file's values count up so moves can be followed.
float counting(const RifeLayerSpec&, std::size_t i, bool bias) {
  // Half floats hold whole numbers exactly only up to 2048, so wrapping at 2000 lets the tests
  // compare with EXPECT_EQ at that precision too. Biases are negative so that they can't be
  // mistaken for weights.
  return bias ? -float(i) : float(i % 2000);
}

class RifeTensorTest : public testing::NetFolderTest {
 protected:
  // Writes the pair into `dir`; `edit` may change the manifest and `trim` drops bytes off
  // the weight file's end.
  fs::path write(const fs::path& dir, const std::vector<RifeLayerSpec>& layers,
                 std::function<void(json::Value&)> edit = {}, std::size_t trim = 0) {
    return testing::write_rife(dir, layers, counting, {16, 8, 4, 2, 1}, edit, trim);
  }
};

TEST_F(RifeTensorTest, WorkSizeIsCheckedBeforeAnyFile) {
  unsetenv("VORELAN_SHADER_DIR");
  // 1000 is 7·128 + 104 while 512 is 4·128, so one uneven side is enough for a refusal. The test
  // has written no weights, so a message about the size shows that this check answers first.
  auto odd = RifeTensor::make(device_, 1000, 512);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "Frame interpolation's work size 1000x512 is not in 128s.");
  auto missing = RifeTensor::make(device_, 256, 128, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Frame interpolation's weights rife-lite.json and .bin are missing.");
}

TEST_F(RifeTensorTest, ManifestPairBesideTheFolderIsTakenWhenTheFirstLacksWeights) {
  EXPECT_FALSE(RifeTensor::manifest_url());
  EXPECT_FALSE(RifeTensor::manifest_url(std::nullopt));
  // A manifest alone doesn't count as a pair. It stays in place below, so the search must pass
  // over it to reach the complete pair in the other directory.
  testing::write_bytes(folder_ / "rife" / "rife-lite.json", "{}");
  EXPECT_FALSE(RifeTensor::manifest_url());
  write(dir_.path() / "rife", testing::rife_specs());
  auto url = RifeTensor::manifest_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(fs::canonical(*url), fs::canonical(dir_.path() / "rife" / "rife-lite.json"));
  auto net = RifeTensor::make(device_, 256, 128);
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ((*net)->W(), 256);
  EXPECT_EQ((*net)->H(), 128);
  EXPECT_EQ((*net)->scales(), (std::array<int, 5>{16, 8, 4, 2, 1}));
  EXPECT_EQ((*net)->layers().size(), testing::rife_specs().size());
  EXPECT_EQ((*net)->layers().at("head.cnn0").stride, 2);
  EXPECT_EQ((*net)->none().size(), 16u);
}

TEST_F(RifeTensorTest, WeightsAreRearrangedForTheKernels) {
  auto net = RifeTensor::make(device_, 128, 128, write(folder_ / "rife", testing::rife_specs()));
  ASSERT_TRUE(net) << net.error().text();
  // head.cnn1: 3×3, 16 → 16; file (ci, ky, kx, co) goes to (ky, kx, ci, co).
  const auto& conv = (*net)->layers().at("head.cnn1");
  auto w = read_values(*conv.weights, conv.precision);
  for (int ci : {0, 5, 15}) {
    for (int ky : {0, 2}) {
      for (int kx : {1, 2}) {
        for (int co : {0, 9}) {
          // For ci 5, ky 2, kx 1, co 9 the file index is ((5·3 + 2)·3 + 1)·16 + 9 = 841, and the
          // value 841 must turn up at ((2·3 + 1)·16 + 5)·16 + 9 = 1881. The largest index tried is
          // 2297, which is stored as 297, hence the modulo in the expectation.
          const int from = ((ci * 3 + ky) * 3 + kx) * 16 + co;
          EXPECT_EQ(w[static_cast<std::size_t>(((ky * 3 + kx) * 16 + ci) * 16 + co)],
                    float(from % 2000));
        }
      }
    }
  }
  // block0.last: 4×4 transposed, 8 → 64, taken as four 2×2 phases.
  const auto& up = (*net)->layers().at("block0.last");
  auto t = read_values(*up.weights, up.precision);
  ASSERT_EQ(t.size(), std::size_t(16 * 8 * 64));
  // Row is the phase and column the tap within it: phase 0 takes kernel positions 3 and 1, phase 1
  // takes 2 and 0. Each of the four positions is used once per axis, in descending order.
  const int taps[2][2] = {{3, 1}, {2, 0}};
  for (int py = 0; py < 2; ++py) {
    for (int px = 0; px < 2; ++px) {
      for (int ty = 0; ty < 2; ++ty) {
        for (int tx = 0; tx < 2; ++tx) {
          const int ci = 3, co = 17;
          // With py 0, px 1, ty 1, tx 0 the kernel position is row 1, column 2: from = ((3·4 +
          // 1)·4 + 2)·64 + 17 = 3473, stored as 1473, and to = 3281.
          const int from = ((ci * 4 + taps[py][ty]) * 4 + taps[px][tx]) * 64 + co;
          const int to = ((((py * 2 + px) * 2 + ty) * 2 + tx) * 8 + ci) * 64 + co;
          EXPECT_EQ(t[static_cast<std::size_t>(to)], float(from % 2000));
        }
      }
    }
  }
  // Biases have one value per output channel and keep the file's order.
  EXPECT_EQ(read_values(*up.bias, up.precision)[5], -5.0f);
}

TEST_F(RifeTensorTest, RefusalsHaveTheirTexts) {
  // A manifest of the wrong structure gets this text, while a layer with missing or impossible
  // numbers gets the range text.
  const std::string expects = "rife-lite.json is not the network frame interpolation expects.";
  const std::string range = "rife-lite.json: a layer out of range.";
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    std::string text;
  };
  std::vector<Case> cases = {
      {"four scales",
       [](json::Value& d) {
         d["scales"] = std::vector<int>{8, 4, 2, 1};
       },
       expects},
      {"scale text", [](json::Value& d) { d["scales"][0] = "16"; }, expects},
      {"no layers", [](json::Value& d) { d.erase("layers"); }, expects},
      {"layer not an object", [](json::Value& d) { d["layers"][3] = 1; }, expects},
      {"empty layers", [](json::Value& d) { d["layers"] = json::Value::array(); },
       "rife-lite has no head.cnn0."},
      {"missing stride", [](json::Value& d) { d["layers"][2].erase("stride"); }, range},
      {"weights past the end",
       [](json::Value& d) { d["layers"][0]["weight"] = std::uint64_t{1} << 40; }, range},
      {"channels overflow",
       [](json::Value& d) {
         // 2^31 · 2^31 is 2^62, and the 9 or 16 taps of a known kernel carry the product past 64
         // bits. A wrapped count could look small enough to fit the file.
         d["layers"][0]["cin"] = std::int64_t{1} << 31;
         d["layers"][0]["cout"] = std::int64_t{1} << 31;
       },
       range},
      {"kernel 5", [](json::Value& d) { d["layers"][1]["k"] = 5; },
       "rife-lite.json: the layer head.cnn1 has a kernel of 5; only 3 and 4 are known."},
      {"odd name", [](json::Value& d) { d["layers"][1]["name"] = "head/cnn1"; },
       "rife-lite.json: a layer name holds more than letters, digits, \".\" and \"_\"."},
  };
  for (const Case& c : cases) {
    // Both files are written afresh from the specs for each case, so one case's edit doesn't reach
    // the next.
    auto net =
        RifeTensor::make(device_, 128, 128, write(folder_ / "rife", testing::rife_specs(), c.edit));
    ASSERT_FALSE(net) << c.what;
    EXPECT_EQ(net.error().text(), c.text) << c.what;
  }
  testing::write_bytes(folder_ / "rife" / "rife-lite.json", "[1]");
  auto array = RifeTensor::make(device_, 128, 128, folder_ / "rife" / "rife-lite.json");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), expects);
}

TEST_F(RifeTensorTest, BiasEndingOneBytePastTheFileIsRefused) {
  // The last layer's bias ends the file: one byte less and it no longer fits.
  const auto layers = testing::rife_specs();
  // The untrimmed pair must load first; otherwise the refusal below could have some cause other
  // than the lost byte.
  ASSERT_TRUE(RifeTensor::make(device_, 128, 128, write(folder_ / "rife", layers)));
  auto short_file = RifeTensor::make(device_, 128, 128, write(folder_ / "rife", layers, {}, 1));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text(), "rife-lite.json: a layer out of range.");
}

TEST(RifeRearrange, OnlyKnownKernelsAndWholeArrays) {
  // Each value is its own index, so a moved value tells where it came from.
  std::vector<std::uint16_t> values(9 * 2 * 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i);
  auto moved = rearrange_rife(3, 2, 3, values);
  ASSERT_TRUE(moved);
  // (ci 1, ky 2, kx 0, co 2) from ((1·3 + 2)·3 + 0)·3 + 2 = 47 to ((2·3 + 0)·2 + 1)·3 + 2 = 41.
  EXPECT_EQ((*moved)[41], 47);
  EXPECT_FALSE(rearrange_rife(3, 2, 3, std::span(values).first(values.size() - 1)));
  EXPECT_FALSE(rearrange_rife(5, 1, 1, values));
  // 9 · 2^60 values exceed the signed 64-bit limit of 2^63 − 1, so the size has to be checked
  // without trusting a plain product.
  EXPECT_FALSE(rearrange_rife(3, 1 << 30, 1 << 30, values));
}

}  // namespace
}  // namespace sheenvale::nets
