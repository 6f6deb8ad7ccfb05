#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sheenvale::testing {

/// The luma made twice as large, each texel copied into a 2 × 2 block.
inline constexpr const char* kNearestJson = R"({
  "license": "test licence",
  "passes": [{"hook": "LUMA", "kernel": "nearest2x", "binds": ["HOOKED"],
              "width": "HOOKED.w 2 *", "height": "HOOKED.h 2 *", "components": 1}]
})";

inline constexpr const char* kNearestComp = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, r16f) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D src;

void nearest2x() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  imageStore(dst, p, texelFetch(src, p / 2, 0));
}
)";

/// Half the luma saved, a pass its condition skips, and a last pass that adds the saved half,
/// the never-made texture (an empty binding), and a constant texture of 0.25: luma / 2 + 1/4.
inline constexpr const char* kSavedJson = R"({
  "passes": [
    {"hook": "LUMA", "kernel": "halve", "binds": ["HOOKED"], "save": "half", "components": 1},
    {"kernel": "halve", "binds": ["HOOKED"], "save": "never", "when": "HOOKED.w 10000 >",
     "components": 1},
    {"kernel": "combine", "binds": ["half", "never", "tex"], "when": "1 2 /"}
  ],
  "textures": [
    {"name": "tex", "width": 1, "height": 1, "data": "ADQANAA0ADQ="},
    {"name": "short", "width": 2, "height": 1, "data": "ADQANAA0ADQ="},
    {"name": "bad", "width": 1, "height": 1, "data": "not base64!"},
    {"name": "partial", "width": 1}
  ]
})";

inline constexpr const char* kSavedComp = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, r16f) uniform writeonly image2D one;
layout(binding = 0, rgba16f) uniform writeonly image2D four;
layout(binding = 1) uniform sampler2D a;
layout(binding = 2) uniform sampler2D b;
layout(binding = 3) uniform sampler2D c;

void halve() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(one)))) return;
  imageStore(one, p, texelFetch(a, p, 0) * 0.5);
}

void combine() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(four)))) return;
  float v = texelFetch(a, p, 0).r + texelFetch(b, p, 0).r + texelFetch(c, ivec2(0), 0).r;
  imageStore(four, p, vec4(v));
}
)";

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

/// A shader's two files in `folder`.
inline void write_shader(const std::filesystem::path& folder, const std::string& name,
                         const std::string& json, const std::string& comp) {
  std::filesystem::create_directories(folder);
  write_text(folder / (name + ".json"), json);
  write_text(folder / (name + ".comp"), comp);
}

/// Tests run on the processor's Vulkan device.
inline void allow_cpu_device() { setenv("VORELAN_GPU_ALLOW_CPU", "1", 1); }

}  // namespace sheenvale::testing
