/*
 * Builds small networks from generated weights and checks what TensorNet does with them: the sizes
 * and layers it refuses, the steps it records, when kernels are compiled or read from the cache
 * folder, and the values a run gives. Upscaler layers are written to files and loaded back through
 * the manifest, while the AGCM arrays are handed over in memory. Output is judged against
 * reference_forward, which needs the same layers, names, size, input and precision as the network.
 * Compiles are counted for the whole process, so tests compare the count before and after a step.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/nets/reference.hpp"
#include "sheenvale/nets/tensor_net.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;
using testing::LayerSpec;

class TensorNetTest : public testing::NetFolderTest {
 protected:
  // Without a precision the choice is left to the loader, and a test that needs to know it asks
  // the built network. A failed load is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value; the caller then goes on with an empty UpscalerLayers.
  UpscalerLayers layers(const std::vector<LayerSpec>& specs, const testing::Fill& fill,
                        std::optional<Precision> precision = std::nullopt) {
    auto manifest = testing::write_upscaler(folder_ / "vsr", "net", specs, fill);
    auto loaded = load_upscaler_manifest(device_, manifest, precision);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? std::move(*loaded) : UpscalerLayers{};
  }

  // The generator is made anew with the same seed on each call, so equal sizes give equal inputs
  // and a failure can be repeated.
  static std::vector<float> seeded_input(std::size_t n) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
  }

  // The largest difference over the largest magnitude of the reference.
  static double relative(const std::vector<float>& got, const std::vector<float>& want) {
    // The scale starts just above zero so that an all-zero reference does not divide by zero. For
    // want {2, -4} and got {2.1, -4} the result is 0.1 / 4, about 0.025. The loop runs over want,
    // so got must be at least as long.
    double diff = 0, scale = 1e-6;
    for (std::size_t i = 0; i < want.size(); ++i) {
      diff = std::max(diff, std::abs(double(got[i]) - want[i]));
      scale = std::max(scale, std::abs(double(want[i])));
    }
    return diff / scale;
  }
};

// 16 channels in and 48 out. Level 0 is 4 wide and the deeper ones 8, so the deeper levels repeat
// the same shapes; the kernel names and the pipeline count checked below depend on these widths.
const std::vector<LayerSpec> kSmall = testing::unet_specs(16, {4, 8, 8, 8, 8}, 8, 48);

TEST_F(TensorNetTest, SizesMustBeSixteens) {
  UpscalerLayers l = layers(kSmall, testing::zero_fill());
  // 1920 is 120 x 16 but 1080 is 67.5 x 16, so one bad side is enough for a refusal. The 32x16
  // build below shows that a side of exactly 16 is accepted.
  auto odd = TensorNet::build(device_, l.table, Names::upscaler(), "net", 1920, 1080, 2);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "The GPU network takes multiples of 16, not 1920x1080.");
  EXPECT_TRUE(TensorNet::build(device_, l.table, Names::upscaler(), "net", 32, 16, 2));
}

TEST_F(TensorNetTest, MissingAndMisshapenLayersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<LayerSpec>&)> edit;
    std::string text;
  };
  // Returns a reference so that an edit reaches the case's own list. The result of the search is
  // used unchecked: a name given here must exist in kSmall.
  auto find = [](std::vector<LayerSpec>& s, const std::string& name) -> LayerSpec& {
    return *std::find_if(s.begin(), s.end(), [&](const LayerSpec& l) { return l.name == name; });
  };
  // Each case breaks one thing and expects the message that names it. Renaming the shortcut keeps
  // the number of layers the same, so only a lookup by name can notice it.
  std::vector<Case> cases = {
      {"no first layer", [](std::vector<LayerSpec>& s) { s.erase(s.begin()); },
       "net has no encoder0.conv0."},
      {"no shortcut",
       [&](std::vector<LayerSpec>& s) { find(s, "decoder2.shortcut").name = "decoder2.other"; },
       "net has no decoder2.shortcut."},
      {"1x1 first convolution", [&](std::vector<LayerSpec>& s) { find(s, "encoder2.conv0").k = 1; },
       "net's encoder2 is not NVIDIA's block."},
      {"wrong input channels",
       [&](std::vector<LayerSpec>& s) { find(s, "encoder1.conv1").cin = 5; },
       "net's encoder1.conv1 does not fit the network."},
      {"1x1 head", [&](std::vector<LayerSpec>& s) { find(s, "output.conv").k = 1; },
       "net's output.conv does not fit the network."},
      {"up-sampling too wide",
       [&](std::vector<LayerSpec>& s) { find(s, "decoder0.upsample").cin = 4; },
       "net's decoder0.upsample does not fit the network."},
  };
  for (const Case& c : cases) {
    std::vector<LayerSpec> specs = kSmall;
    c.edit(specs);
    // The damaged layers must still load, since layers() reports a failed load as a test failure;
    // the refusal has to come from build.
    UpscalerLayers l = layers(specs, testing::zero_fill());
    auto net = TensorNet::build(device_, l.table, Names::upscaler(), "net", 32, 16, 2);
    ASSERT_FALSE(net) << c.what;
    EXPECT_EQ(net.error().text(), c.text) << c.what;
  }
}

TEST_F(TensorNetTest, RecordsTwentyThreeStepsAndClearsEveryActivation) {
  UpscalerLayers l = layers(kSmall, testing::seeded_fill(3, 0.2f));
  auto net = TensorNet::build(device_, l.table, Names::upscaler(), "net", 32, 16, 2);
  ASSERT_TRUE(net) << net.error().text();
  // The indices used below fit two steps for each of levels 0 to 3 and the bottleneck (0 to 9),
  // three for each of the four decoder levels (10 to 21), and the head at 22.
  EXPECT_EQ((*net)->steps().size(), 23u);
  EXPECT_EQ((*net)->in_channels(), 16);
  EXPECT_EQ((*net)->out_channels(), 48);
  EXPECT_EQ((*net)->fold(), 2);
  // Levels 1 to 3 and the bottleneck share shapes: fewer pipelines than steps.
  EXPECT_LT((*net)->pipelines(), (*net)->steps().size());
  // Nothing has run yet, so the zeros must come from the build itself.
  for (const auto& buffer : (*net)->activations()) {
    auto bytes = read_buffer(device_, *buffer);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(
        std::all_of(bytes->begin(), bytes->end(), [](std::byte b) { return b == std::byte{0}; }));
  }
  // Without the shortcut first the second convolution finishes with bias and ELU (the
  // kernel adds the shortcut after); with it, bias, shortcut, ELU.
  EXPECT_EQ((*net)->steps()[1].conv.flags, 3);
  EXPECT_EQ((*net)->steps()[1].kernel, "conv_4_4_16_1");
  EXPECT_EQ((*net)->steps()[10].kernel, "upconv_8_8");
  EXPECT_EQ((*net)->steps()[10].conv.flags, 3);
  EXPECT_EQ((*net)->steps().back().kernel, "head_4_8_48");
  // The same table is built again with other names settings. shortcut_first moves the second
  // convolution from 3 to 19, which is 3 + 16, and up_flags is carried by the up-sampling step as
  // given, 1 in place of 3.
  Names first = Names::upscaler();
  first.shortcut_first = true;
  first.up_flags = 1;
  auto other = TensorNet::build(device_, l.table, first, "net", 32, 16, 2);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->steps()[1].conv.flags, 19);
  EXPECT_EQ((*other)->steps()[10].conv.flags, 1);
}

TEST_F(TensorNetTest, SameShapesCompileOnce) {
  UpscalerLayers a = layers(kSmall, testing::seeded_fill(1, 0.2f));
  ASSERT_TRUE(TensorNet::build(device_, a.table, Names::upscaler(), "net", 32, 16, 2));
  // Counted after the first build, because that one may or may not compile, depending on what ran
  // earlier in this process.
  const std::size_t compiled = library_compiles();
  UpscalerLayers b = layers(kSmall, testing::seeded_fill(2, 0.2f));
  // Other weights and another height, yet no new compile: neither may become part of a kernel's
  // text.
  ASSERT_TRUE(TensorNet::build(device_, b.table, Names::upscaler(), "net", 32, 32, 2));
  EXPECT_EQ(library_compiles(), compiled);
}

TEST_F(TensorNetTest, CacheFolderKeepsCompiledKernelsAndServesOnlyTheirOwnText) {
  keel::core::testing::TempDir cache;
  setenv("VORELAN_ENHANCE_KERNEL_CACHE", cache.path().c_str(), 1);
  // Texts no other test compiles, so this process has none of them in memory.
  auto kernel = [](const std::string& value) {
    return "#version 450\nlayout(local_size_x = 1) in;\n"
           "layout(std430, binding = 0) buffer B { float v[]; } b;\n"
           "void main() { b.v[0] = " +
           value + "; }\n";
  };
  // The layout of a cache file: the text's length in 8 bytes of the machine's own order, the text,
  // then the SPIR-V words at 4 bytes each. A text of 100 bytes with 50 words makes 8 + 100 + 200 =
  // 308 bytes.
  auto file_of = [](const std::string& text, const std::vector<std::uint32_t>& spirv) {
    const std::uint64_t length = text.size();
    std::string bytes(reinterpret_cast<const char*>(&length), 8);
    bytes += text;
    bytes.append(reinterpret_cast<const char*>(spirv.data()), spirv.size() * 4);
    return bytes;
  };
  const std::string a = kernel("1.25"), b = kernel("2.5"), c = kernel("5.0");
  std::size_t compiled = library_compiles();
  auto made = library(a);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(library_compiles(), compiled + 1);
  // Kept for later processes: the file holds exactly the text and its SPIR-V.
  std::ifstream kept(kernel_cache_file(cache.path(), a), std::ios::binary);
  std::stringstream kept_bytes;
  kept_bytes << kept.rdbuf();
  EXPECT_EQ(kept_bytes.str(), file_of(a, **made));

  // A file for b's text is taken as it is, without compiling.
  testing::write_bytes(kernel_cache_file(cache.path(), b), file_of(b, **made));
  compiled = library_compiles();
  // The file for b holds the SPIR-V of a on purpose. Getting a's words back shows that they came
  // from the file, as compiling b would give others.
  auto read = library(b);
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, **made);
  EXPECT_EQ(library_compiles(), compiled);
  // A file under c's name that holds another text, or is cut short, is compiled over.
  testing::write_bytes(kernel_cache_file(cache.path(), c), file_of(b, **made));
  // Here the file's name fits c but the text inside is b's, so the stored text has to be compared
  // and not just the name.
  auto own = library(c);
  ASSERT_TRUE(own);
  EXPECT_NE(**own, **made);
  EXPECT_EQ(library_compiles(), compiled + 1);
  const std::string d = kernel("7.0");
  // 30 bytes are the 8 of the length and the first 22 of the text, so the file ends before the
  // text its length promises.
  testing::write_bytes(kernel_cache_file(cache.path(), d), file_of(d, **made).substr(0, 30));
  ASSERT_TRUE(library(d));
  // Both refused files count: one compile for c and one for d since the counter was last read.
  EXPECT_EQ(library_compiles(), compiled + 2);
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // temporary folder.
  unsetenv("VORELAN_ENHANCE_KERNEL_CACHE");
}

TEST_F(TensorNetTest, SeededNetworkMatchesTheProcessorInSinglePrecision) {
  UpscalerLayers l = layers(kSmall, testing::seeded_fill(11, 0.3f), Precision::Single);
  auto net = TensorNet::build(device_, l.table, Names::upscaler(), "net", 32, 16, 2);
  ASSERT_TRUE(net) << net.error().text();
  // Width x height x 16 input channels, 8192 values.
  const auto input = seeded_input(32 * 16 * 16);
  auto got = (*net)->run(input);
  ASSERT_TRUE(got) << got.error().text();
  auto want =
      reference_forward(l.table, Names::upscaler(), "net", 32, 16, input, Precision::Single);
  ASSERT_TRUE(want);
  // Checked before relative(), which indexes got by the length of want.
  ASSERT_EQ(got->size(), want->size());
  EXPECT_LT(relative(*got, *want), 1e-3);
  // A second run of the same picture gives the same values: nothing leaks between runs.
  auto again = (*net)->run(input);
  ASSERT_TRUE(again);
  // Exact equality, with no tolerance.
  EXPECT_EQ(*again, *got);
}

TEST_F(TensorNetTest, SeededNetworkMatchesTheProcessorInTheDevicesPrecision) {
  UpscalerLayers l = layers(kSmall, testing::seeded_fill(12, 0.3f));
  auto net = TensorNet::build(device_, l.table, Names::upscaler(), "net", 48, 32, 2);
  ASSERT_TRUE(net) << net.error().text();
  const auto input = seeded_input(48 * 32 * 16);
  auto got = (*net)->run(input);
  ASSERT_TRUE(got) << got.error().text();
  // The reference takes the precision the network reports, since this test did not choose one.
  auto want =
      reference_forward(l.table, Names::upscaler(), "net", 48, 32, input, (*net)->precision());
  ASSERT_TRUE(want);
  // Half storage rounds every stored value; the reference rounds the same values, so only
  // the order of the sums and the rounded phase weights of the up-sampling differ.
  EXPECT_LT(relative(*got, *want), (*net)->precision() == Precision::Half ? 1e-2 : 1e-3);
}

TEST_F(TensorNetTest, AgcmNetworkRunsLikeTheProcessor) {
  // The automatic HDR family: padded groups, shortcut first, bias folded into conv1.
  json::Value arrays = json::Value::object();
  std::vector<float> blob;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  // Adds a weight and a bias to the blob. Offsets count floats, not bytes, and are noted before
  // the values are pushed: the first weight has 16 x 32 x 3 x 3 = 4608 values at 0, its bias 16
  // values at 4608, and the next weight starts at 4624.
  auto conv = [&](const std::string& l, int cout, int cin, int k) {
    for (const auto& [suffix, shape] : std::vector<std::pair<std::string, std::vector<int>>>{
             {".weight", {cout, cin, k, k}}, {".bias", {cout}}}) {
      json::Value e = json::Value::object();
      e["offset"] = blob.size();
      e["shape"] = shape;
      arrays[l + suffix] = e;
      std::size_t n = 1;
      for (int s : shape) n *= static_cast<std::size_t>(s);
      for (std::size_t i = 0; i < n; ++i) blob.push_back(d(gen));
    }
  };
  const int w = 16;
  conv("unet.enc.0.conv0", w, 32, 3);
  conv("unet.enc.0.shortcut", w, 32, 1);
  conv("unet.enc.0.conv1", w, w, 3);
  for (int lv = 1; lv <= 4; ++lv) {
    const std::string e = "unet.enc." + std::to_string(lv);
    conv(e + ".conv0", w, w, 3);
    conv(e + ".shortcut", w, w, 1);
    conv(e + ".conv1", w, w, 3);
  }
  for (int i = 0; i <= 3; ++i) {
    const std::string dn = "unet.dec." + std::to_string(i);
    conv("unet.ups." + std::to_string(i), w, w, 3);
    // Decoder blocks take 32 channels although the up-sampling before them gives 16.
    conv(dn + ".conv0", w, 2 * w, 3);
    conv(dn + ".shortcut", w, 2 * w, 1);
    conv(dn + ".conv1", w, w, 3);
  }
  conv("unet.out_conv", 2 * w, w, 3);
  conv("unet.project", 16, 2 * w, 1);
  const std::vector<int> widths = {w, w, w, w, w};
  // A view into blob, read by both make_agcm and load_agcm_layers below, so blob must not grow or
  // go away after this line.
  const auto bytes = std::as_bytes(std::span(blob));
  auto net = TensorNet::make_agcm(device_, arrays, bytes, widths, 32, 16);
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ((*net)->in_channels(), 32);
  EXPECT_EQ((*net)->steps()[1].conv.flags, 19);
  // The reference needs a layer table of its own, loaded from the same arrays and bytes that
  // make_agcm was given.
  auto table = load_agcm_layers(device_, arrays, bytes, widths);
  ASSERT_TRUE(table);
  const auto input = seeded_input(32 * 16 * 32);
  auto got = (*net)->run(input);
  ASSERT_TRUE(got) << got.error().text();
  auto want =
      reference_forward(*table, Names::agcm(), "AGCM+U-Net", 32, 16, input, (*net)->precision());
  ASSERT_TRUE(want);
  EXPECT_LT(relative(*got, *want), (*net)->precision() == Precision::Half ? 1e-2 : 1e-3);
}

}  // namespace
}  // namespace sheenvale::nets
