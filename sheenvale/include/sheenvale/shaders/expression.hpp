#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sheenvale {

struct TextureSize {
  int width = 0;
  int height = 0;
};

/// Texture sizes by name, as the expressions of a hook shader's passes see them.
using SizeMap = std::map<std::string, TextureSize, std::less<>>;

/// A size or condition expression in reverse Polish notation: numbers, "NAME.w", "NAME.h",
/// "NAME.width", "NAME.height" (0 for a name not in `sizes`), "!" and the operators + - * / > <
/// = (a missing operand is 0, division by 0 gives 0, any other token gives 0). The top of the
/// stack, 0 when it is empty.
double evaluate(std::string_view expression, const SizeMap& sizes);

}  // namespace sheenvale
