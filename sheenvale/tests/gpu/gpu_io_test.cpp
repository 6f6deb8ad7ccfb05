/*
 * Runs the GPU layer on a real or software Vulkan device: shader compilation, image upload and
 * read-back, and a compute kernel from source text to checked pixels. The kernel test goes through
 * the whole chain of device, SPIR-V, pipeline, images and recorded commands. Most tests set the
 * environment variable that admits a processor device before opening one, so they also run on
 * machines without a GPU. That variable is shared by the whole process, which is why the last test
 * sets it again after removing it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/gpu/pipeline.hpp"

namespace sheenvale::gpu {
namespace {

TEST(Compile, ReportsTheCompilersError) {
  auto bad = compile_glsl("#version 450\nvoid main() { nope(); }\n", "bad.comp");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("bad.comp"), std::string::npos) << bad.error();
  // The source has no main of its own, so it compiles only if the KERNEL definition is applied.
  auto good = compile_glsl("#version 450\nvoid KERNEL() {}\n", "k.comp", {{"KERNEL", "main"}});
  EXPECT_TRUE(good) << good.error();
}

// A kernel with its group size from specialisation constants writes 2x each input texel
// plus a push-constant offset; the upload, dispatch and read-back round trip is exact.
TEST(Gpu, RunsAKernelOverAnImage) {
  setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
  auto device = Device::open();
  ASSERT_TRUE(device) << device.error().description;
  EXPECT_FALSE((*device)->name().empty());
  const char* source = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, r16) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D src;
layout(push_constant) uniform Push { float add; } push;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  imageStore(dst, p, vec4(texelFetch(src, p, 0).r * 2.0 + push.add));
}
)";
  auto spirv = compile_glsl(source, "double.comp");
  ASSERT_TRUE(spirv) << spirv.error();
  EXPECT_EQ(highest_binding(*spirv), 1u);
  // The layout matches the shader's one sampled input and its 4-byte push constant. 4 and 2 fill
  // the two group-size constants.
  auto pipeline = Pipeline::make(*device, *spirv, Layout{1, 4}, 4, 2);
  ASSERT_TRUE(pipeline) << pipeline.error().description;
  const int w = 7, h = 5;
  auto in = Image::make(*device, PixelFormat::R16Unorm, w, h);
  auto out = Image::make(*device, PixelFormat::R16Unorm, w, h);
  ASSERT_TRUE(in && out);
  std::vector<std::uint16_t> texels(w * h);
  // The largest texel is 34 x 500 = 17000. Doubled and with 1000 added it is 35000, well below
  // 65535, so no result is clipped.
  for (int i = 0; i < w * h; ++i) texels[i] = static_cast<std::uint16_t>(i * 500);
  ASSERT_TRUE(upload_now(**in, texels.data()));

  auto commands = Commands::make(*device);
  ASSERT_TRUE(commands);
  // The second round reuses the same commands object and images, with only the offset changed.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE((*commands)->begin());
    const Image* inputs[] = {in->get()};
    // The shader sees texels scaled to 0..1, so 1000 / 65535 adds 1000 to the stored integer.
    float add = round == 0 ? 0.0f : 1000.0f / 65535.0f;
    std::array<std::byte, 4> push;
    std::memcpy(push.data(), &add, 4);
    // Group counts round up: 7 x 5 texels in groups of 4 x 2 need 2 x 3 groups, which cover 8 x 6.
    // The shader's bounds test drops the surplus.
    ASSERT_TRUE(
        (*commands)->dispatch(**pipeline, **out, inputs, push, groups_for(w, 4), groups_for(h, 2)));
    ASSERT_TRUE((*commands)->submit());
    ASSERT_TRUE((*commands)->wait());
    EXPECT_GE((*commands)->gpu_ms(), 0.0);
    auto back = read_now(**out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), texels.size() * 2);
    for (int i = 0; i < w * h; ++i) {
      std::uint16_t v;
      std::memcpy(&v, back->data() + 2 * i, 2);
      EXPECT_EQ(v, std::min(65535, i * 1000 + (round == 0 ? 0 : 1000))) << i;
    }
  }
}

TEST(Gpu, ImagesInEveryFormatAndSizeLimits) {
  setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
  auto device = Device::shared();
  ASSERT_TRUE(device) << device.error().description;
  for (PixelFormat f : {PixelFormat::R16Unorm, PixelFormat::RG16Unorm, PixelFormat::R16Float,
                        PixelFormat::RGBA16Float, PixelFormat::R8Unorm, PixelFormat::RG8Unorm}) {
    auto image = Image::make(*device, f, 3, 2);
    ASSERT_TRUE(image) << format_name(f) << ": " << image.error().description;
    std::vector<std::byte> bytes((*image)->bytes());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 7 + 1);
    ASSERT_TRUE(upload_now(**image, bytes.data()));
    auto back = read_now(**image);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes) << format_name(f);
  }
  EXPECT_FALSE(Image::make(*device, PixelFormat::R16Unorm, 0, 4));
  // An empty side is refused above, and here a width one past 16384.
  EXPECT_FALSE(Image::make(*device, PixelFormat::R16Unorm, 16385, 4));
}

// Without the processor rule a CPU device is never taken: either a real GPU opens or the
// failure says why.
TEST(Gpu, AProcessorDeviceNeedsTheRule) {
  unsetenv("VORELAN_GPU_ALLOW_CPU");
  auto device = Device::open();
  if (device) {
    EXPECT_NE((*device)->kind(), DeviceKind::Cpu);
  } else {
    // rfind with start 0 can match only at the front, so this tests for a prefix.
    EXPECT_EQ(device.error().description.rfind("No Vulkan GPU", 0), 0u)
        << device.error().description;
  }
  setenv("VORELAN_GPU_ALLOW_CPU", "1", 1);
  EXPECT_TRUE(Device::open());
}

}  // namespace
}  // namespace sheenvale::gpu
