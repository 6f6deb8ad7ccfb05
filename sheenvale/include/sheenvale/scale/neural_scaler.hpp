#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"
#include "sheenvale/nets/tensor_net.hpp"
#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {

/// Where an upscaler network runs. The Neural Engine (Core ML) does not exist on this system:
/// that unit reports itself unavailable and is never chosen by the timing.
enum class NeuralUnit { NeuralEngine, TensorGpu };

/// "the Neural Engine", "the GPU (Metal 4)".
const char* unit_text(NeuralUnit unit) noexcept;

/// Upscales pictures with an AI network of the upscaler family: the network predicts a
/// residual over a fixed bicubic doubling, and a Catmull-Rom resampling reaches any output
/// size other than twice the input. On the GPU unit the picture is packed, run through the
/// `TensorNet`, finished and converted back in one command buffer. Used by one thread at a
/// time; a failed call leaves it usable.
class NeuralScaler final : public PictureScaler, public BenchScaler {
 public:
  /// Fails with an EnhanceError: a picture larger than the networks take, the unit that does
  /// not exist here, no device, missing or refused network files, kernels that do not build.
  static tl::expected<std::unique_ptr<NeuralScaler>, EnhanceError> make(
      const std::string& network, int in_width, int in_height, int out_width, int out_height,
      std::optional<NeuralUnit> unit = std::nullopt);
  ~NeuralScaler() override;

  const ScaleMethod& method() const override { return method_; }
  int in_width() const override { return in_width_; }
  int in_height() const override { return in_height_; }
  int out_width() const override { return out_width_; }
  int out_height() const override { return out_height_; }
  std::optional<std::string> license() const override;
  ScaledPicture scale(const Picture& in) override;
  /// `beside` never runs here: the GPU unit does the whole picture in one submission.
  ScaledPicture scale(const Picture& in, const Beside&) override { return scale(in); }
  double take_ms(bool wall) override { return timing_.take_ms(wall); }

  /// The network and where it runs: "<network>, GPU (Metal 4)".
  std::string description() const override;
  /// The same text for a network not made yet, on the unit `unit_for` gives it.
  static std::string description_for(const std::string& network);
  /// The colour of the pictures it will be given: their YCbCr matrix and chroma location
  /// names (absent: BT.709, left-sited). The network sees R'G'B' made with them and its
  /// output goes back the same way.
  void set_colour(const std::optional<std::string>& matrix,
                  const std::optional<std::string>& chroma_location);
  bool pipelined() const override { return pipelined_; }
  void set_pipelined(bool on) override { pipelined_ = on; }
  tl::expected<void, EnhanceError> drain() override { return {}; }
  std::pair<double, double> take_both() override { return timing_.take_both(); }

  NeuralUnit unit() const noexcept { return unit_; }
  const std::string& network() const noexcept { return network_; }
  int model_width() const noexcept { return model_width_; }
  int model_height() const noexcept { return model_height_; }
  int fold() const noexcept { return fold_; }
  const std::string& device_name() const;

  /// The fixed model size that holds a picture: 1280×736, 1920×832, 1920×1088, 2560×1440,
  /// 3072×1728; nothing for larger pictures.
  static std::optional<std::pair<int, int>> model_size(int width, int height);
  /// Where `network` runs: as forced by VORELAN_ENHANCE_NEURAL_UNITS, else as timed (the
  /// high-bitrate variants follow their base network), else the GPU.
  static NeuralUnit unit_for(const std::string& network);
  /// Median wall ms of one 1080p picture made 4K on the faster unit, which it records;
  /// nothing when the network runs nowhere. Never fails.
  static std::optional<double> median_ms(const std::string& network);
  /// The same timing at other sizes (tests keep them small).
  static std::optional<double> median_ms_at(const std::string& network, int in_width, int in_height,
                                            int out_width, int out_height);
  /// The GPU unit can run here (a device opens).
  static bool accelerated();
  /// A picture whose samples rise along every row, both planes.
  static Picture grey_ramp(int width, int height);
  /// (kr, kb) of a YCbCr matrix name ("ITU_R_601_4", "ITU_R_2020"; else BT.709).
  static std::pair<float, float> coefficients(std::string_view matrix);
  /// Chroma siting (sx, sy) of a chroma location name; left-sited when unknown.
  static std::pair<float, float> siting(std::string_view location);
  /// Forgets every timed unit (tests).
  static void forget_units();

 private:
  NeuralScaler() = default;

  ScaleMethod method_;
  NeuralUnit unit_ = NeuralUnit::TensorGpu;
  std::string network_;
  int in_width_ = 0, in_height_ = 0, out_width_ = 0, out_height_ = 0;
  int model_width_ = 0, model_height_ = 0, fold_ = 2;
  bool pipelined_ = false;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<nets::TensorNet> tensor_;
  std::unique_ptr<nets::Kernel> pack_, finish_, encode_;
  std::unique_ptr<nets::Recorder> recorder_;
  std::unique_ptr<nets::NetBuffer> luma_in_, chroma_in_, base_, up_, luma_out_, chroma_out_;
  PicturePool pool_{6};
  ScaleTiming timing_;
  float kr_ = 0.2126f, kb_ = 0.0722f;
  float sx_ = -0.5f, sy_ = 0.0f;
};

}  // namespace sheenvale
