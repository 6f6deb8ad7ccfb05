#pragma once

#include <optional>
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

  /// What the worker has measured of one frame on this computer (its frame-costs file), which
  /// its plan for a stream rests on: the factor of the rest of a frame over 8 ms, the
  /// encoder's milliseconds a megapixel of output, and the milliseconds its lightest upscaler
  /// takes for a 1080p picture. Absent where it has measured nothing.
  struct Costs {
    std::optional<double> other_factor;
    std::optional<double> encoder_ms_per_mp;
    std::optional<double> upscaler_ms_1080p;

    friend bool operator==(const Costs&, const Costs&) = default;
  };

  Kind kind = Kind::Off;
  /// Read only when `kind` is `Shader`.
  ShaderFlags shader;
  /// Read only when `kind` is `Shader`.
  Costs costs;

  static EnhanceLevel off() { return {}; }
  static EnhanceLevel rtx() { return {Kind::Rtx, {}}; }
  static EnhanceLevel shader_path(ShaderFlags flags) { return {Kind::Shader, flags}; }

  bool is_off() const noexcept { return kind == Kind::Off; }
  bool is_shader() const noexcept { return kind == Kind::Shader; }
  bool is_rtx() const noexcept { return kind == Kind::Rtx; }

  /// Whether the worker's plan can keep a `width` x `height` picture upscaled to `out_width` x
  /// `out_height` at `fps` frames a second: an upscaled frame costs the upscaler (by the
  /// picture's size; nothing while unmeasured) with the rest of a frame, or its encoding if
  /// that is more, each as measured (else as the worker assumes: 8 ms, 12 ms a megapixel), and
  /// the worker takes a rung only within its frame budget (1000 / (fps x 1.15) ms). True for
  /// an unknown rate: nothing says it cannot.
  bool upscale_keeps_up(std::optional<double> fps, double width, double height, double out_width,
                        double out_height) const;

  /// "Off", "Rtx" or "Shader { tv: true, hdr: ..., interpolate: ... }" for logs.
  std::string debug() const;

  friend bool operator==(const EnhanceLevel&, const EnhanceLevel&) = default;
};

}  // namespace keel::server::enhancer
