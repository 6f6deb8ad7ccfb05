#pragma once

#include <optional>
#include <string>

namespace sheenvale {

/// The worker's settings, made once at start-up from the command line and the environment.
struct ServiceOptions {
  std::string companion = "http://127.0.0.1:47800";
  /// Fixed output rate in Mbit/s; 0: automatic.
  double mbps = 0;
  int ahead = 5;
  double seg_sec = 1;
  /// The method a stream gets when it asks for the default one; empty: none.
  std::string upscaler = "auto";
  std::optional<double> neural_ms;
  std::optional<double> student_ms;
  std::optional<double> fsrcnnx_ms;
  std::optional<double> ravu_ms;
  double cost_scale = 1;
  std::optional<double> medium_ms;
  std::optional<double> high_ms;
  std::optional<double> fi_ms;
  std::string neural_fallback;
  std::optional<double> neural_hb_bpp;
  int up_max_width = 3840;
  int up_max_height = 2160;
  /// Measured ms of the bicubic upscaler, 1080p to 4K.
  std::optional<double> bicubic_ms;
};

}  // namespace sheenvale
