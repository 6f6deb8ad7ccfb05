#pragma once

#include <string>

namespace keel::server::enhancer {

/// What the enhancer can do on this computer, as the worker's probe tells it.
struct EnhanceLevel {
  enum class Kind {
    /// Nothing can be enhanced.
    Off,
    /// The local shader path, with the flags below.
    Shader,
    /// The worker's full path: every screen class, always upscaled, HDR, Dolby Vision and AV1.
    Rtx,
  };
  /// The flags of the shader path.
  struct ShaderFlags {
    /// May enhance flat titles and screens that are no headset.
    bool tv = false;
    /// May add HDR.
    bool hdr = false;
    bool upscale = false;
    /// The upscaler is a neural network.
    bool neural = false;
    bool interpolate = false;

    friend bool operator==(const ShaderFlags&, const ShaderFlags&) = default;
  };

  Kind kind = Kind::Off;
  /// Read only when `kind` is `Shader`.
  ShaderFlags shader;

  static EnhanceLevel off() { return {}; }
  static EnhanceLevel rtx() { return {Kind::Rtx, {}}; }
  static EnhanceLevel shader_path(ShaderFlags flags) { return {Kind::Shader, flags}; }

  bool is_off() const noexcept { return kind == Kind::Off; }
  bool is_shader() const noexcept { return kind == Kind::Shader; }
  bool is_rtx() const noexcept { return kind == Kind::Rtx; }

  /// "Off", "Rtx" or "Shader { tv: true, hdr: ..., interpolate: ... }" for logs.
  std::string debug() const;

  friend bool operator==(const EnhanceLevel&, const EnhanceLevel&) = default;
};

}  // namespace keel::server::enhancer
