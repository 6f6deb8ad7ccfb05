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

/// The convolution kernels' parameters (eight 32-bit integers): output size without border,
/// input size, the first output channel and channels a pixel of a frame's first stage, and
/// the values from one eye's input (output) to the next.
struct RifeConv {
  std::int32_t w = 0, h = 0, iw = 0, ih = 0;
  std::int32_t out_off = 0, out_stride = 0, in_eye = 0, out_eye = 0;
};
static_assert(sizeof(RifeConv) == 32);

/// The other kernels' parameters (56 bytes): work size, this kernel's output size, the block's
/// scale, how many earlier blocks' outputs exist, channels a pixel of the block input, the
/// in-between picture's time fraction and the five scales.
struct RifePlain {
  std::int32_t W = 0, H = 0, w = 0, h = 0, s = 1, nprev = 0, cin = 0;
  float time = 0.5f;
  std::int32_t unused = 0;
  std::array<std::int32_t, 5> scales{};
};
static_assert(sizeof(RifePlain) == 56);

/// Both, as one block of push constants (every kernel declares the same block).
struct RifeParams {
  RifeConv conv;
  RifePlain plain;
};
static_assert(sizeof(RifeParams) == 88);

/// One step of a net: a kernel instantiation, its grid and parameters and its own buffers
/// (by binding index). `Conv` and `Fused` grids count groups of 4 × the execution width
/// threads; `Plain` grids count threads, in groups of 16 × 16.
struct RifeStep {
  enum class Kind { Conv, Plain, Fused };
  Kind kind = Kind::Conv;
  std::string kernel;
  std::shared_ptr<Kernel> pipeline;
  std::array<std::uint32_t, 3> grid{};
  RifeParams params;
  std::map<int, std::shared_ptr<NetBuffer>> buffers;
};

/// The activations and ordered steps of the network for `eyes` eyes; every buffer holds the
/// eyes one after another. Frame slots are bordered W × H pictures of 8 channels: R', G', B',
/// 0 written by the caller, then the first stage the slot's head writes. Used by one thread
/// at a time; its buffers carry pictures from one call to the next.
struct RifeNet {
  int eyes = 1;
  std::array<std::shared_ptr<NetBuffer>, 2> frames;
  /// Bytes of one eye in a frame slot: (W + 2)(H + 2) × 8 values.
  std::size_t frame_bytes = 0;
  std::array<std::vector<RifeStep>, 2> heads;
  std::vector<RifeStep> blocks;
  /// Every activation buffer, once each (zeroed when the net is made).
  std::vector<std::shared_ptr<NetBuffer>> activations;
  Precision precision = Precision::Half;
};

/// Tile width, tile height and channel group of a convolution step: for a 3×3 convolution
/// `w`, `h` are its output size, for a transposed one its input size.
struct RifeTiles {
  int tw = 8, th = 4, ct = 1;
};
RifeTiles rife_tiles(int cout, int w, int h, bool transposed);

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
    /// Of the weights and biases; single when `uniform`.
    Precision precision = Precision::Half;
    /// The weights are read as a uniform buffer (processor devices, where they fit).
    bool uniform = false;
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

  /// Makes a net of `eyes` eyes: its buffers (zeroed) and steps. With `compile` the missing
  /// kernels are compiled and their pipelines made; without, every pipeline must exist from
  /// an earlier compiling net ("No pipeline <name>."). Not called from two threads at once.
  tl::expected<std::unique_ptr<RifeNet>, EnhanceError> make_net(int eyes, bool compile);
  /// Records one step. `buffers` are the caller's (binding index → buffer), used where the
  /// step has none of its own; `time` replaces the step's time fraction.
  tl::expected<void, EnhanceError> run(Recorder& recorder, const RifeStep& step,
                                       const std::map<int, const NetBuffer*>& buffers,
                                       float time) const;
  /// The instantiation lines the nets made so far need, and the kernels made into pipelines.
  const std::set<std::string>& lines() const noexcept { return lines_; }
  std::size_t pipeline_count() const noexcept { return pipelines_.size(); }
  const std::shared_ptr<gpu::Device>& device() const noexcept { return device_; }
  Precision precision() const noexcept { return precision_; }

 private:
  RifeTensor() = default;
  std::shared_ptr<gpu::Device> device_;
  int w_ = 0;
  int h_ = 0;
  std::array<int, 5> scales_{};
  std::map<std::string, Layer> layers_;
  std::unique_ptr<NetBuffer> none_;
  Precision precision_ = Precision::Half;
  std::set<std::string> lines_;
  /// Kernel name → the source text of its instantiation, and its pipeline.
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::shared_ptr<Kernel>> pipelines_;
  /// Kernel name → its uniform-buffer bindings; the most bytes a uniform buffer may hold (0:
  /// weights stay in storage buffers).
  std::map<std::string, std::uint32_t> uniforms_;
  std::uint32_t uniform_limit_ = 0;
  bool fits_uniform(std::size_t values) const noexcept;
};

/// Rearranges a layer's weights from the file's order [input][row][column][output] into the
/// kernels': k 3 gives [row][column][input][output]; k 4 (a transposed convolution of stride 2,
/// padding 1) gives [phase][tap row][tap column][input][output], 2 × 2 taps a phase. Values are
/// moved unchanged (any element type). Nothing for another k or a short `from`.
std::optional<std::vector<std::uint16_t>> rearrange_rife(int k, int cin, int cout,
                                                         std::span<const std::uint16_t> from);

}  // namespace sheenvale::nets
