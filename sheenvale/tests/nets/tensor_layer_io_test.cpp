/*
 * Tests the loading of convolution layers for two network families: the upscaler, read from a
 * manifest and weight file on disk, and the automatic HDR network, read from named arrays in
 * memory. Both loaders give a table of layers by name, with weights reordered so that the output
 * channel varies fastest. The tests recompute each source index by hand and compare it with what
 * the layer holds. For the HDR network they also follow zero padding to multiples of 16 and the
 * merging of shortcut biases. Bad input must be refused with an exact text, including sizes whose
 * product would wrap in 64 bits.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/nets/half.hpp"
#include "sheenvale/nets/tensor_layer.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;
using testing::LayerSpec;

class TensorLayerTest : public testing::NetFolderTest {
 protected:
  // One 3x3 layer "a.conv0" of 2 → 3 channels whose weights count up in the file's order.
  fs::path one_layer(const std::string& name, std::function<void(json::Value&)> edit = {}) {
    // The 54 weights hold 0 to 53 and the biases 100 to 102, so the two ranges don't overlap and a
    // value read from the wrong array shows. Each call rewrites the pair, with `edit` applied to
    // the manifest.
    return testing::write_upscaler(
        folder_ / "vsr", name, {LayerSpec{"a.conv0", 3, 2, 3}},
        [](std::size_t, std::size_t i, bool bias) { return bias ? 100.0f + i : float(i); },
        std::move(edit));
  }
};

TEST(TensorLayerNames, FamiliesNameTheirBlocks) {
  Names up = Names::upscaler();
  EXPECT_EQ(up.encoder(2), "encoder2");
  EXPECT_EQ(up.upsample(1), "decoder1.upsample");
  EXPECT_EQ(up.decoder(3), "decoder3");
  EXPECT_EQ(up.head, "output.conv");
  EXPECT_EQ(up.project, "output.project");
  EXPECT_FALSE(up.shortcut_first);
  EXPECT_EQ(up.up_flags, 3);
  // These prefixes are the ones AgcmFiles::net writes its array names with, so a change here has
  // to be matched there.
  Names hdr = Names::agcm();
  EXPECT_EQ(hdr.encoder(0), "unet.enc.0");
  EXPECT_EQ(hdr.upsample(2), "unet.ups.2");
  EXPECT_EQ(hdr.decoder(1), "unet.dec.1");
  EXPECT_EQ(hdr.head, "unet.out_conv");
  EXPECT_EQ(hdr.project, "unet.project");
  EXPECT_TRUE(hdr.shortcut_first);
  EXPECT_EQ(hdr.up_flags, 1);
}

TEST(TensorLayerNames, OnlyPlainNamesPass) {
  for (const char* good : {"encoder2.conv0", "unet.out_conv", "A_b.9"}) {
    EXPECT_TRUE(plain_layer_name(good)) << good;
  }
  // "../x" fails for its slash, since dots alone are allowed. Letters outside ASCII arrive as
  // bytes above 127 and are refused as well.
  for (const char* bad : {"", "a/b", "a b", "a-b", "../x", "na\xc3\xafve", "a\nb"}) {
    EXPECT_FALSE(plain_layer_name(bad)) << bad;
  }
}

TEST_F(TensorLayerTest, ManifestNeedsItsWeightsBesideIt) {
  EXPECT_FALSE(manifest_url("neural-low"));
  testing::write_bytes(folder_ / "vsr" / "neural-low.json", "{}");
  EXPECT_FALSE(manifest_url("neural-low"));
  // The pair beside the shader folder is taken when the first lacks its weights.
  testing::write_bytes(dir_.path() / "vsr" / "neural-low.json", "{}");
  // An empty weight file is enough here: the search looks for the file's presence and leaves its
  // contents to the loader.
  testing::write_bytes(dir_.path() / "vsr" / "neural-low.bin", "");
  auto url = manifest_url("neural-low");
  ASSERT_TRUE(url);
  EXPECT_EQ(fs::canonical(*url), fs::canonical(dir_.path() / "vsr" / "neural-low.json"));
  // Now both pairs are complete, and the one in the shader folder goes first.
  testing::write_bytes(folder_ / "vsr" / "neural-low.bin", "");
  EXPECT_EQ(fs::canonical(*manifest_url("neural-low")),
            fs::canonical(folder_ / "vsr" / "neural-low.json"));
  // Given nullopt, the search finds nothing although both pairs exist.
  EXPECT_FALSE(manifest_url("neural-low", std::nullopt));
  // This path would lead back to an existing manifest, so it is the name itself that is turned
  // down.
  EXPECT_FALSE(manifest_url("../vsr/neural-low"));
}

TEST_F(TensorLayerTest, FoldIsReadOrTwo) {
  auto missing = fold("neural-low");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The AI upscaler's weights for neural-low are missing.");
  struct Case {
    std::string manifest;
    int fold;
  };
  // An absent fold, text, a fraction or a manifest that isn't an object gives the default of 2 and
  // no error.
  for (const Case& c : std::vector<Case>{{R"({})", 2},
                                         {R"({"fold": 1})", 1},
                                         {R"({"fold": 2.0})", 2},
                                         {R"({"fold": "1"})", 2},
                                         {R"({"fold": 1.5})", 2},
                                         {R"([1, 2])", 2}}) {
    testing::write_bytes(folder_ / "vsr" / "n.json", c.manifest);
    // The weights must exist for fold to answer, but it succeeds with an empty file.
    testing::write_bytes(folder_ / "vsr" / "n.bin", "");
    auto f = fold("n");
    ASSERT_TRUE(f) << c.manifest << ": " << f.error().text();
    EXPECT_EQ(*f, c.fold) << c.manifest;
  }
  // A whole number that isn't supported is an error and doesn't fall back to 2.
  testing::write_bytes(folder_ / "vsr" / "n.json", R"({"fold": 3})");
  auto three = fold("n");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(), "n packs 3x3; the GPU network takes NVIDIA's own networks only.");
  // JSON that ends too early is an error as well; the default applies only once the manifest has
  // been parsed.
  testing::write_bytes(folder_ / "vsr" / "n.json", R"({"fold": )");
  EXPECT_FALSE(fold("n"));
}

TEST_F(TensorLayerTest, WeightsAreReorderedOutputFastest) {
  one_layer("net");
  auto loaded = load_upscaler_layers(device_, "net");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->fold, 2);
  const TensorLayer& l = loaded->table.at("a.conv0");
  EXPECT_EQ(l.cout, 3);
  EXPECT_EQ(l.cin, 2);
  EXPECT_EQ(l.k, 3);
  auto w = l.weight_values();
  // 3 outputs · 2 inputs · 9 taps. The size is asserted before the loops index into the values.
  ASSERT_EQ(w.size(), 54u);
  for (int co = 0; co < 3; ++co) {
    for (int ci = 0; ci < 2; ++ci) {
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          // The file's order is (co, ci, ky, kx) and the layer's is (ky, kx, ci, co). For co 2, ci
          // 1, ky 0, kx 2 the stored value is ((2·2 + 1)·3 + 0)·3 + 2 = 47, expected at ((0·3 +
          // 2)·2 + 1)·3 + 2 = 17.
          const float stored = float(((co * 2 + ci) * 3 + ky) * 3 + kx);
          EXPECT_EQ(w[((ky * 3 + kx) * 2 + ci) * 3 + co], stored);
        }
      }
    }
  }
  EXPECT_EQ(l.bias_values(), (std::vector<float>{100, 101, 102}));
}

TEST_F(TensorLayerTest, LaterLayerOfTheSameNameWins) {
  // The two layers differ in their output count, 1 and then 2, which tells below which one the
  // table kept.
  testing::write_upscaler(folder_ / "vsr", "net",
                          {LayerSpec{"x", 1, 1, 1}, LayerSpec{"x", 2, 1, 1}}, testing::zero_fill());
  auto loaded = load_upscaler_layers(device_, "net");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->table.at("x").cout, 2);
}

TEST_F(TensorLayerTest, LayerEndingAtTheFileEndLoadsOneByteLessDoesNot) {
  const fs::path manifest = one_layer("net");
  const fs::path bin = folder_ / "vsr" / "net.bin";
  ASSERT_TRUE(load_upscaler_manifest(device_, manifest));
  // Only the file's length changes between the two loads, so the refusal comes from the missing
  // byte.
  fs::resize_file(bin, fs::file_size(bin) - 1);
  auto short_file = load_upscaler_manifest(device_, manifest);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text(), "net.json: a layer out of range.");
}

TEST_F(TensorLayerTest, BadLayersAreRefusedWithTheirText) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    std::string text;
  };
  // Missing fields, wrong types and ranges outside the file share this one text.
  const std::string range = "net.json: a layer out of range.";
  std::vector<Case> cases = {
      {"no bias", [](json::Value& d) { d["layers"][0].erase("bias"); }, range},
      {"text cout", [](json::Value& d) { d["layers"][0]["cout"] = "3"; }, range},
      {"negative offset", [](json::Value& d) { d["layers"][0]["weight"] = -2; }, range},
      {"fractional k", [](json::Value& d) { d["layers"][0]["k"] = 2.5; }, range},
      // 2^32 × 2^32 channels wrap to zero in 64 bits: refused, not read.
      {"product overflows",
       [](json::Value& d) {
         d["layers"][0]["cout"] = std::int64_t{1} << 32;
         d["layers"][0]["cin"] = std::int64_t{1} << 32;
         d["layers"][0]["k"] = 1;
       },
       range},
      {"offset past the end",
       [](json::Value& d) { d["layers"][0]["weight"] = std::uint64_t{1} << 62; }, range},
      {"layers not a list", [](json::Value& d) { d["layers"] = json::Value::object(); },
       "net.json has no layers."},
      {"layer not an object", [](json::Value& d) { d["layers"].push_back(3); },
       "net.json has no layers."},
      {"fold 4", [](json::Value& d) { d["fold"] = 4; },
       "net packs 4x4; the GPU network takes NVIDIA's own networks only."},
      {"name with a slash", [](json::Value& d) { d["layers"][0]["name"] = "a/../b"; },
       "net.json: a layer name holds more than letters, digits, \".\" and \"_\"."},
      {"name with a space", [](json::Value& d) { d["layers"][0]["name"] = "a b"; },
       "net.json: a layer name holds more than letters, digits, \".\" and \"_\"."},
  };
  for (const Case& c : cases) {
    // The pair is rebuilt for each case, so the edits don't add up.
    const fs::path manifest = one_layer("net", c.edit);
    auto loaded = load_upscaler_manifest(device_, manifest);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().text(), c.text) << c.what;
  }
  // A top-level array parses as JSON but can't hold layers, and it gets the same text as a
  // manifest without them.
  testing::write_bytes(folder_ / "vsr" / "net.json", "[]");
  auto array = load_upscaler_manifest(device_, folder_ / "vsr" / "net.json");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), "net.json has no layers.");
}

// The automatic HDR arrays of a whole network with widths w, the output convolution giving
// `head_out` channels; every value distinct.
struct AgcmFiles {
  // Maps an array's name to its shape and its offset into `blob`, counted in floats and not in
  // bytes.
  json::Value arrays = json::Value::object();
  std::vector<float> blob;

  void add(const std::string& name, std::vector<std::int64_t> shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    json::Value e = json::Value::object();
    // The offset must be taken before the values are appended, while the blob's length is still
    // the array's start.
    e["offset"] = blob.size();
    e["shape"] = shape;
    arrays[name] = e;
    // The value follows from the place in the whole blob, not in the array: blob index 1234 holds
    // about 0.234. Arrays at different offsets therefore usually start with different values.
    for (std::int64_t i = 0; i < n; ++i) blob.push_back(0.001f * float(blob.size() % 1000));
  }
  // Weights are stored as (cout, cin, k, k) with the output channel slowest; the index sums in the
  // tests rely on this order.
  void conv(const std::string& l, std::int64_t cout, std::int64_t cin, std::int64_t k) {
    add(l + ".weight", {cout, cin, k, k});
    add(l + ".bias", {cout});
  }
  // The span looks into `blob` without copying, so it must not be used after another add or after
  // the object is gone.
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(blob)); }

  static AgcmFiles net(std::array<int, 5> w, int head_out) {
    AgcmFiles f;
    f.conv("unet.enc.0.conv0", w[0], 32, 3);
    f.conv("unet.enc.0.shortcut", w[0], 32, 1);
    f.conv("unet.enc.0.conv1", w[0], w[0], 3);
    // Each later encoder block goes from the width of the block before it to its own; block 0
    // above starts from 32 channels.
    for (int l = 1; l <= 4; ++l) {
      const std::string e = "unet.enc." + std::to_string(l);
      f.conv(e + ".conv0", w[l], w[l - 1], 3);
      f.conv(e + ".shortcut", w[l], w[l - 1], 1);
      f.conv(e + ".conv1", w[l], w[l], 3);
    }
    for (int i = 0; i <= 3; ++i) {
      const std::string d = "unet.dec." + std::to_string(i);
      // Decoder blocks run back up the widths. For i = 3 the upsampling goes from w[1] to w[0],
      // and the block after it reads 2 · w[0] channels, which are two groups of equal width.
      f.conv("unet.ups." + std::to_string(i), w[3 - i], w[4 - i], 3);
      f.conv(d + ".conv0", w[3 - i], 2 * w[3 - i], 3);
      f.conv(d + ".shortcut", w[3 - i], 2 * w[3 - i], 1);
      f.conv(d + ".conv1", w[3 - i], w[3 - i], 3);
    }
    f.conv("unet.out_conv", head_out, w[0], 3);
    f.conv("unet.project", 3, 2 * w[0], 1);
    return f;
  }
};

TEST_F(TensorLayerTest, AgcmGroupsAndOutputsArePaddedToSixteens) {
  // The width 20 and the 24 head outputs aren't multiples of 16, so both must grow to 32; the
  // widths of 16 stay as they are.
  AgcmFiles files = AgcmFiles::net({20, 16, 16, 16, 16}, 24);
  const std::vector<int> widths = {20, 16, 16, 16, 16};
  auto table = load_agcm_layers(device_, files.arrays, files.bytes(), widths);
  ASSERT_TRUE(table) << table.error().text();
  // The decoder's first convolution reads two groups of 20: padded to 32 each.
  const TensorLayer& d = table->at("unet.dec.3.conv0");
  EXPECT_EQ(d.cin, 64);
  EXPECT_EQ(d.cout, 32);
  auto w = d.weight_values();
  ASSERT_EQ(w.size(), std::size_t(9 * 64 * 32));
  // The expected values are read straight from the blob, starting at this offset in floats.
  const std::size_t wo = files.arrays["unet.dec.3.conv0.weight"]["offset"].get<std::size_t>();
  for (int p = 0; p < 64; ++p) {
    // Positions 0 to 19 hold the first group, 20 to 31 zeros, 32 to 51 the second group and 52 to
    // 63 zeros again. Padding each group by itself makes the second one start at 32 and not at 20.
    const bool padding = (p >= 20 && p < 32) || p >= 52;
    // Takes the 12 padding channels back out: position 32 is file channel 20, and position 51 is
    // channel 39.
    const int ci = p < 32 ? p : p - 12;
    for (int co = 0; co < 32; ++co) {
      // One tap, row 1 and column 2, is compared for all 64 inputs and 32 outputs.
      const float got = w[static_cast<std::size_t>((1 * 3 + 2) * 64 + p) * 32 + co];
      if (padding || co >= 20) {
        EXPECT_EQ(got, 0.0f) << p << " " << co;
      } else {
        const float want =
            files.blob[wo + static_cast<std::size_t>(((co * 40 + ci) * 3 + 1) * 3 + 2)];
        // The layer's values have been through half precision, so the expected float must be
        // rounded the same way before an exact comparison.
        EXPECT_EQ(got, round_half(want)) << p << " " << co;
      }
    }
  }
  const TensorLayer& head = table->at("unet.out_conv");
  EXPECT_EQ(head.cout, 32);
  auto bias = head.bias_values();
  // The outputs added by padding need zero biases too, or they would carry a constant.
  for (int co = 24; co < 32; ++co) EXPECT_EQ(bias[static_cast<std::size_t>(co)], 0.0f);
  // The shortcut's bias is folded into the block's second convolution.
  const std::size_t b1 = files.arrays["unet.enc.1.conv1.bias"]["offset"].get<std::size_t>();
  const std::size_t bs = files.arrays["unet.enc.1.shortcut.bias"]["offset"].get<std::size_t>();
  // The two biases are added as floats and rounded once. Rounding each before the sum could give a
  // different half.
  EXPECT_EQ(table->at("unet.enc.1.conv1").bias_values()[3],
            round_half(files.blob[b1 + 3] + files.blob[bs + 3]));
}

TEST_F(TensorLayerTest, AgcmRefusalsNameTheArray) {
  const std::vector<int> widths = {16, 16, 16, 16, 16};
  struct Case {
    const char* what;
    std::function<void(AgcmFiles&)> edit;
    std::string text;
  };
  std::vector<Case> cases = {
      {"missing", [](AgcmFiles& f) { f.arrays.erase("unet.enc.2.conv1.bias"); },
       "agcm.json has no unet.enc.2.conv1.bias."},
      {"past the blob",
       [](AgcmFiles& f) { f.arrays["unet.project.weight"]["offset"] = f.blob.size(); },
       "agcm.json has no unet.project.weight."},
      {"negative offset", [](AgcmFiles& f) { f.arrays["unet.enc.0.conv0.weight"]["offset"] = -1; },
       "agcm.json has no unet.enc.0.conv0.weight."},
      {"three dimensions",
       [](AgcmFiles& f) {
         // The dimension count is refused with its own text, apart from an array that is absent or
         // doesn't fit.
         f.arrays["unet.enc.0.conv0.weight"]["shape"] = std::vector<int>{8, 3, 3};
       },
       "agcm.json's unet.enc.0.conv0 is not a convolution."},
      {"wrong channels",
       [](AgcmFiles& f) {
         // This shape needs fewer values than the real one, so it still fits the blob and only the
         // channel count is wrong.
         f.arrays["unet.enc.0.conv0.weight"]["shape"] = std::vector<int>{16, 16, 3, 3};
       },
       "agcm.json's unet.enc.0.conv0 takes 16 channels, not 32."},
      {"shape product overflows",
       [](AgcmFiles& f) {
         // 2^40 · 2^40 is 2^80, which wraps to zero in 64 bits. An unchecked product would make
         // the array look empty and therefore within the blob.
         f.arrays["unet.enc.0.conv0.weight"]["shape"] =
             std::vector<std::int64_t>{std::int64_t{1} << 40, std::int64_t{1} << 40, 3, 3};
       },
       "agcm.json has no unet.enc.0.conv0.weight."},
      {"not square",
       [](AgcmFiles& f) {
         f.arrays["unet.enc.0.conv0.weight"]["shape"] = std::vector<int>{16, 32, 3, 1};
       },
       "agcm.json's unet.enc.0.conv0 has a kernel that is not square."},
  };
  for (const Case& c : cases) {
    AgcmFiles files = AgcmFiles::net({16, 16, 16, 16, 16}, 32);
    // Edits are made to a complete network just before loading, and `bytes()` is taken afterwards.
    c.edit(files);
    auto table = load_agcm_layers(device_, files.arrays, files.bytes(), widths);
    ASSERT_FALSE(table) << c.what;
    EXPECT_EQ(table.error().text(), c.text) << c.what;
  }
  AgcmFiles files = AgcmFiles::net({16, 16, 16, 16, 16}, 32);
  // The arrays are intact here; four widths in place of the network's five are reason enough to
  // refuse.
  const std::vector<int> four = {16, 16, 16, 16};
  EXPECT_FALSE(load_agcm_layers(device_, files.arrays, files.bytes(), four));
}

TEST(TensorLayerChecks, RangesAreCheckedWithoutOverflow) {
  // Five items of 2 fill a limit of 10 exactly, which is allowed; starting at 1 runs past it.
  EXPECT_TRUE(detail::inside(0, 5, 2, 10));
  EXPECT_FALSE(detail::inside(1, 5, 2, 10));
  // 2^63 · 2 wraps to 0 in 64 bits, which would pass a plain comparison with the limit.
  EXPECT_FALSE(detail::inside(0, std::uint64_t{1} << 63, 2, 10));
  // Here it is the sum that would wrap: the largest 64-bit value plus 1 is 0.
  EXPECT_FALSE(detail::inside(~std::uint64_t{0}, 1, 1, ~std::uint64_t{0}));
  // A number written as a float counts as an integer when it has no fraction.
  EXPECT_EQ(detail::exact_integer(json::Value(2.0)), 2);
  EXPECT_EQ(detail::exact_integer(json::Value(-3)), -3);
  // 1e30 is whole but far outside 64 bits, where converting the double would be undefined
  // behaviour, so the range has to be tested before the cast.
  EXPECT_FALSE(detail::exact_integer(json::Value(1e30)));
  EXPECT_FALSE(detail::exact_integer(json::Value("2")));
}

}  // namespace
}  // namespace sheenvale::nets
