#pragma once

#include <string>
#include <string_view>

namespace sheenvale {

/// How a picture is upscaled: a hook shader or a network by name, or plain resampling.
struct ScaleMethod {
  enum class Kind { Hook, Neural, Bilinear, Bicubic };
  Kind kind = Kind::Bicubic;
  /// The shader or network name; empty for the resampling kinds.
  std::string name;

  static ScaleMethod hook(std::string shader) { return {Kind::Hook, std::move(shader)}; }
  static ScaleMethod neural(std::string network) { return {Kind::Neural, std::move(network)}; }
  static ScaleMethod bilinear() { return {Kind::Bilinear, {}}; }
  static ScaleMethod bicubic() { return {Kind::Bicubic, {}}; }

  /// The method a user-facing name stands for; never fails (an unknown name is a hook shader
  /// of that name, which fails when it is loaded).
  static ScaleMethod parse(std::string_view name);
  /// "bilinear", "bicubic (Catmull-Rom)", the shader's name, or "<network>, Neural Engine".
  std::string description() const;

  bool operator==(const ScaleMethod&) const = default;
};

}  // namespace sheenvale
