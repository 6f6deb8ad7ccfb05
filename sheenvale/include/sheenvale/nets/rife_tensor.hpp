#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"

namespace sheenvale::nets {

/// The frame-interpolation network ("rife-lite") on the GPU for one work size: its layers,
/// loaded from "rife-lite.json" and its ".bin" and rearranged into the layouts the kernels
/// read. Immutable after loading; nets of different interpolators share it.
class RifeTensor {
 public:
  struct Layer {
    int cin = 0;
    int cout = 0;
    int stride = 1;
    int k = 3;
    std::shared_ptr<NetBuffer> weights;
    std::shared_ptr<NetBuffer> bias;
    Precision precision = Precision::Half;
  };

  /// "rife/rife-lite.json" in the shader folder, else "../rife/rife-lite.json" beside it: the
  /// first with its ".bin"; nothing without a shader folder.
  static std::optional<std::filesystem::path> manifest_url();
  static std::optional<std::filesystem::path> manifest_url(
      const std::optional<std::filesystem::path>& folder);

  /// Loads the network for a work size (multiples of 128) from the shader folder.
  static tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device, int W, int H);
  /// The same from a given manifest (nothing: "Frame interpolation's weights ... missing").
  static tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device, int W, int H,
      const std::optional<std::filesystem::path>& manifest);

  int W() const noexcept { return w_; }
  int H() const noexcept { return h_; }
  const std::array<int, 5>& scales() const noexcept { return scales_; }
  const std::map<std::string, Layer>& layers() const noexcept { return layers_; }
  const NetBuffer& none() const noexcept { return *none_; }

  /// The layer names the nets read, in the order they are looked for.
  static std::vector<std::string> required_layers();

 private:
  RifeTensor() = default;
  std::shared_ptr<gpu::Device> device_;
  int w_ = 0;
  int h_ = 0;
  std::array<int, 5> scales_{};
  std::map<std::string, Layer> layers_;
  std::unique_ptr<NetBuffer> none_;
};

/// Rearranges a layer's weights from the file's order [input][row][column][output] into the
/// kernels': k 3 gives [row][column][input][output]; k 4 (a transposed convolution of stride 2,
/// padding 1) gives [phase][tap row][tap column][input][output], 2 × 2 taps a phase. Values are
/// moved unchanged (any element type). Nothing for another k or a short `from`.
std::optional<std::vector<std::uint16_t>> rearrange_rife(int k, int cin, int cout,
                                                         std::span<const std::uint16_t> from);

}  // namespace sheenvale::nets
