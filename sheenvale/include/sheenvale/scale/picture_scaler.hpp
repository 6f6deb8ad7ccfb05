#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/scale/scale_method.hpp"

namespace sheenvale {

/// Work the caller may overlap with the upscaling; a scaler is free never to run it.
using Beside = std::function<tl::expected<void, EnhanceError>()>;
using ScaledPicture = tl::expected<std::shared_ptr<Picture>, EnhanceError>;

/// The upscaler the streaming pipeline runs: fixed input and output sizes, one new output
/// picture per call. Used by one thread at a time; a failed call leaves it usable.
class PictureScaler {
 public:
  virtual ~PictureScaler() = default;
  virtual const ScaleMethod& method() const = 0;
  virtual int in_width() const = 0;
  virtual int in_height() const = 0;
  virtual int out_width() const = 0;
  virtual int out_height() const = 0;
  /// The licence of what it runs, shown to the user; none for plain resampling.
  virtual std::optional<std::string> license() const = 0;
  virtual ScaledPicture scale(const Picture& in) = 0;
  /// The same; `beside` may run after the device work is submitted and before it is waited
  /// for, and its failure ends the call. Callers never rely on it having run.
  virtual ScaledPicture scale(const Picture& in, const Beside& beside) = 0;
  /// Mean ms per call since the last take (wall clock, or device time), and a new period.
  virtual double take_ms(bool wall) = 0;
};

/// The upscaler the bench times.
class BenchScaler {
 public:
  virtual ~BenchScaler() = default;
  virtual std::string description() const = 0;
  /// When set, `scale` submits and returns at once; the picture it returned is complete once
  /// `drain` (or the call after the next) has returned.
  virtual bool pipelined() const = 0;
  virtual void set_pipelined(bool on) = 0;
  virtual ScaledPicture scale(const Picture& in) = 0;
  /// Waits for the last submitted work; at once when there is none.
  virtual tl::expected<void, EnhanceError> drain() = 0;
  /// Mean device and wall-clock ms per call since the last take, and a new period.
  virtual std::pair<double, double> take_both() = 0;
};

/// The counters every scaler keeps: added to only by calls that waited for their work.
struct ScaleTiming {
  double gpu_ms = 0;
  double wall_ms = 0;
  int calls = 0;

  double take_ms(bool wall);
  std::pair<double, double> take_both();
};

}  // namespace sheenvale
