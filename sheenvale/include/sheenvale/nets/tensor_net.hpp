#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"
#include "sheenvale/nets/tensor_layer.hpp"

namespace sheenvale::nets {

/// A bordered picture of `c` values a pixel: (w + 2)·(h + 2) pixels, channels of a pixel
/// adjacent, rows in order; interior pixel (x, y) channel n is element
/// ((y + 1)·(w + 2) + x + 1)·c + n. The border stays zero: the padding of every convolution.
struct TensorActivation {
  std::shared_ptr<NetBuffer> buffer;
  int w = 0;
  int h = 0;
  int c = 0;
};

/// The parameters of one kernel launch, passed as push constants.
struct Conv {
  std::int32_t w = 0, h = 0;
  std::int32_t in_stride = 0, in_off = 0;
  std::int32_t out_stride = 0, out_off = 0;
  std::int32_t res_stride = 0, res_off = 0;
  /// 1 bias, 2 ELU, 4 shortcut after the activation, 8 tanh, 16 shortcut before it.
  std::int32_t flags = 0;
};
static_assert(sizeof(Conv) == 36);

/// The fixed U-Net on the GPU: four encoder levels and a bottleneck, four decoder levels with
/// nearest-neighbour up-sampling convolutions joined to the encoder's features, and a 3×3 head
/// with a 1×1 projection. Built for one picture size and immutable afterwards; the caller
/// writes `input`, records the steps and reads `output`. Built and run by one thread at a
/// time; a run must finish before the next is recorded (activations are shared).
class TensorNet {
 public:
  struct Step {
    std::string kernel;
    std::array<std::uint32_t, 3> grid{};
    Conv conv;
    std::map<int, std::shared_ptr<NetBuffer>> buffers;
    std::shared_ptr<Kernel> pipeline;
  };

  /// An upscaler network from its manifest and weights in the shader folder.
  static tl::expected<std::unique_ptr<TensorNet>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device, const std::string& network, int w, int h);
  /// The automatic HDR network ("AGCM+U-Net", fold 2) from its arrays.
  static tl::expected<std::unique_ptr<TensorNet>, EnhanceError> make_agcm(
      std::shared_ptr<gpu::Device> device, const keel::core::json::Value& arrays,
      std::span<const std::byte> blob, std::span<const int> widths, int w, int h);
  /// Assembles a network from its layers; `w` and `h` are multiples of 16.
  static tl::expected<std::unique_ptr<TensorNet>, EnhanceError> build(
      std::shared_ptr<gpu::Device> device, const LayerTable& layers, const Names& names,
      const std::string& network, int w, int h, int fold);

  const TensorActivation& input() const noexcept { return input_; }
  const TensorActivation& output() const noexcept { return output_; }
  int in_channels() const noexcept { return in_channels_; }
  int out_channels() const noexcept { return out_channels_; }
  int fold() const noexcept { return fold_; }
  Precision precision() const noexcept { return precision_; }
  const std::vector<Step>& steps() const noexcept { return steps_; }
  /// Distinct pipelines made for the steps.
  std::size_t pipelines() const noexcept { return pipelines_; }
  /// Every private buffer the steps use, once each.
  std::vector<std::shared_ptr<NetBuffer>> activations() const;

  /// Records every step in order.
  tl::expected<void, EnhanceError> encode(Recorder& recorder) const;

  /// Writes `values` (w·h·in_channels floats, pixel by pixel) into the input's interior,
  /// runs the network and returns the output's interior the same way (tests, the bench).
  tl::expected<std::vector<float>, EnhanceError> run(std::span<const float> values);
  /// Device milliseconds of the last `run`.
  double last_gpu_ms() const noexcept { return gpu_ms_; }

 private:
  TensorNet() = default;
  std::shared_ptr<gpu::Device> device_;
  TensorActivation input_;
  TensorActivation output_;
  int in_channels_ = 0;
  int out_channels_ = 0;
  int fold_ = 2;
  Precision precision_ = Precision::Half;
  std::vector<Step> steps_;
  std::size_t pipelines_ = 0;
  std::unique_ptr<Recorder> recorder_;
  double gpu_ms_ = 0;
};

}  // namespace sheenvale::nets
