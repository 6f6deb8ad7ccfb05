#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale {

/// A per-frame step of the worker that the benchmark times, in the order a frame meets them:
/// decoding, the decoder's picture to the worker's two-plane form, upscaling, the two-plane
/// picture to the encoder's planes, encoding (which includes that conversion).
enum class BenchStep { Decode, FromDecoder, Upscale, ToEncoder, Encode };

/// The picture sizes a step is timed at: 1920x1080, 3840x2160 and 7680x4320. The upscaler is
/// timed doubling into that size.
enum class BenchSize { P1080, P2160, P8k };

/// Pictures of one measurement: the warm-up ones are not counted, the median of the others is
/// the result.
inline constexpr int kBenchWarmup = 1;
inline constexpr int kBenchFrames = 5;
/// A size above 1080p is measured only when the guess of what its measurement takes (the one
/// at the size below, times the pixel ratio) stays within this, and within what is left of
/// the whole run's time.
inline constexpr double kBenchSizeLimitMs = 8000;
inline constexpr double kBenchRunLimitMs = 40000;

/// One measurement: the median milliseconds of a frame, and how long the whole measurement
/// took (set-up and warm-up included).
struct BenchTime {
  double ms = 0;
  double wall_ms = 0;
};

/// Times one step at one size. The machine's measurer runs the worker's own code on pictures
/// made in memory; tests give fixed figures.
class BenchMeasurer {
 public:
  virtual ~BenchMeasurer() = default;
  /// The time of one frame of `step` at `size`, or why the step cannot run there. Decode at a
  /// size is asked only after encode at that size gave a time (it decodes the encoder's
  /// pictures), the decoder's conversion only after decode.
  virtual tl::expected<BenchTime, EnhanceError> measure(BenchStep step, BenchSize size) = 0;
};

/// One measured step: its group ("decode", "convert", "upscale", "encode"), its method name and
/// milliseconds a frame at each size; a size that was not measured is absent.
struct BenchItem {
  std::string group;
  std::string name;
  double p1080 = 0;
  std::optional<double> p2160;
  std::optional<double> p8k;
  bool operator==(const BenchItem&) const = default;
};

/// The plan the worker would fit for one typical stream from the measured costs.
struct BenchPlan {
  std::string title;
  std::string screen;
  /// The chosen rung's name ("bicubic", "no upscaling").
  std::string upscaler;
  /// The HDR network, or "SDR".
  std::string hdr;
  /// Output size, "WxH".
  std::string size;
  /// Output frame rate.
  double fps = 0;
  bool interpolated = false;
  /// Estimated ms of one output frame, and the frame time there is.
  double ms = 0;
  double budget = 0;
  std::string why;
  bool operator==(const BenchPlan&) const = default;
};

struct BenchReport {
  std::string gpu;
  std::string driver = "?";
  /// Absent: unknown.
  std::optional<std::int64_t> vram_mb;
  std::vector<BenchItem> items;
  std::vector<BenchPlan> plans;
};

/// Receives one line of progress at a time.
using BenchProgress = std::function<void(const std::string&)>;

/// Times every step at each size that fits, then fits the plans of a few typical streams to
/// the measured costs. Steps that cannot run are left out; fails only when nothing could be
/// measured, with the first step's reason. `chip` names the processor.
tl::expected<BenchReport, EnhanceError> run_benchmark(BenchMeasurer& measurer,
                                                      const std::string& chip,
                                                      const BenchProgress& progress = {});

/// The report as one line of compact JSON (no line feed): "gpu", "driver", "vram_mb" when
/// known, "items", "plans"; milliseconds rounded to hundredths.
std::string report_json(const BenchReport& report);
/// {"error":message}.
std::string error_json(std::string_view message);

/// The measurer of this machine: libavcodec's HEVC decoder, libswscale's conversion to the
/// two-plane 10-bit form, the bicubic upscaler, the encoder's plane conversion and the HEVC
/// Main 10 encoder with the run's settings, on moving test pictures made in memory. Used from
/// one thread.
std::unique_ptr<BenchMeasurer> machine_measurer();

/// The "--benchmark" mode: measures this machine, writes the report line (or the error line)
/// to `out` and progress lines to `progress`. Returns the exit status: 0, or 1 when nothing
/// could be measured.
int benchmark_mode(std::FILE* out, std::FILE* progress);

}  // namespace sheenvale
