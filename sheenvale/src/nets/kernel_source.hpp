#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheenvale/nets/compute.hpp"

namespace sheenvale::nets::detail {

using Defines = std::vector<std::pair<std::string, int>>;

/// A kernel's text: the version line, the storage type `T` of `precision`, one define per
/// entry of `defines`, then `body`.
inline std::string kernel_source(Precision precision, const Defines& defines,
                                 std::string_view body) {
  std::string s = "#version 450\n";
  if (precision == Precision::Half) {
    s += "#extension GL_EXT_shader_16bit_storage : require\n#define T float16_t\n";
  } else {
    s += "#define T float\n";
  }
  for (const auto& [name, value] : defines) {
    s += "#define " + name + " " + std::to_string(value) + "\n";
  }
  s += body;
  return s;
}

}  // namespace sheenvale::nets::detail
