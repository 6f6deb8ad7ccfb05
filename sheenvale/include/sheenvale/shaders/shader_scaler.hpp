#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/scale/picture_scaler.hpp"
#include "sheenvale/scale/resampler.hpp"
#include "sheenvale/shaders/hook_shader.hpp"

namespace sheenvale {

/// Upscales 10-bit 4:2:0 pictures on the GPU: bilinear or bicubic resampling of both planes,
/// or a hook shader on the luma fitted to the output size by bicubic resampling, with the
/// chroma resampled bilinearly. One command buffer a picture: the planes go up, every pass and
/// resample runs, the planes come back. Used by one thread at a time.
class ShaderScaler final : public PictureScaler, public BenchScaler {
 public:
  /// Fails with an EnhanceError (no device, a network method, missing or refused shaders,
  /// kernels that do not compile).
  static tl::expected<std::unique_ptr<ShaderScaler>, EnhanceError> make(ScaleMethod method,
                                                                        int in_width, int in_height,
                                                                        int out_width,
                                                                        int out_height);
  ~ShaderScaler() override;

  const ScaleMethod& method() const override { return method_; }
  int in_width() const override { return in_width_; }
  int in_height() const override { return in_height_; }
  int out_width() const override { return out_width_; }
  int out_height() const override { return out_height_; }
  std::optional<std::string> license() const override;
  ScaledPicture scale(const Picture& in) override;
  ScaledPicture scale(const Picture& in, const Beside&) override { return scale(in); }
  double take_ms(bool wall) override { return timing_.take_ms(wall); }

  std::string description() const override { return method_.description(); }
  bool pipelined() const override { return pipelined_; }
  void set_pipelined(bool on) override { pipelined_ = on; }
  tl::expected<void, EnhanceError> drain() override;
  std::pair<double, double> take_both() override { return timing_.take_both(); }

  /// The device the scaler runs on.
  const std::string& device_name() const;

  /// Median device ms of one 1920×1080 ramp picture made 3840×2160 by the method `name`, over
  /// 20 runs after 5 of warm-up; nothing when the scaler cannot be made or a run fails. Two runs
  /// after the first that take over 100 ms end the timing with the shorter of them.
  static std::optional<double> median_ms(const std::string& name);
  /// The same timing at other sizes (tests keep them small).
  static std::optional<double> median_ms_at(const std::string& name, int in_width, int in_height,
                                            int out_width, int out_height);

 private:
  // The resources of one picture in flight; pipelined calls take turns between two.
  struct Slot {
    std::unique_ptr<gpu::Commands> commands;
    std::unique_ptr<gpu::Buffer> up;
    std::unique_ptr<gpu::Buffer> down;
    std::unique_ptr<gpu::Image> in_luma, in_chroma, out_luma, out_chroma;
    std::shared_ptr<Picture> out;
    std::chrono::steady_clock::time_point submitted;
  };

  ShaderScaler() = default;
  tl::expected<void, EnhanceError> ready(Slot& slot);
  /// Waits for the slot's work and copies its planes out; `timed` adds it to the counters.
  tl::expected<void, EnhanceError> collect(Slot& slot, bool timed);

  ScaleMethod method_;
  int in_width_ = 0, in_height_ = 0, out_width_ = 0, out_height_ = 0;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<Resampler> resample_;
  std::unique_ptr<HookShader> hook_;
  PicturePool pool_{6};
  std::array<Slot, 2> slots_;
  std::size_t next_slot_ = 0;
  ScaleTiming timing_;
  bool pipelined_ = false;
};

}  // namespace sheenvale
