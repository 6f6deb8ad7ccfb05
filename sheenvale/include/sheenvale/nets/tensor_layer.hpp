#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"

namespace sheenvale::nets {

/// One convolution layer on the device. `weights` holds k·k·cin·cout values in the order
/// kernel row, kernel column, input channel, output channel (output fastest); `bias` cout
/// values; both in `precision`, in mapped buffers.
struct TensorLayer {
  int cout = 0;
  int cin = 0;
  int k = 0;
  std::shared_ptr<NetBuffer> weights;
  std::shared_ptr<NetBuffer> bias;
  Precision precision = Precision::Half;

  std::vector<float> weight_values() const { return read_values(*weights, precision); }
  std::vector<float> bias_values() const { return read_values(*bias, precision); }
};

/// Layers by name; a later entry of a name replaces the earlier one.
using LayerTable = std::map<std::string, TensorLayer>;

/// How a network family names the layers of its blocks, and how its blocks finish.
struct Names {
  std::function<std::string(int)> encoder;
  std::function<std::string(int)> upsample;
  std::function<std::string(int)> decoder;
  std::string head;
  std::string project;
  bool shortcut_first = false;
  int up_flags = 3;

  /// "encoder2", "decoder1.upsample", "decoder1", "output.conv", "output.project".
  static Names upscaler();
  /// "unet.enc.2", "unet.ups.1", "unet.dec.1", "unet.out_conv", "unet.project".
  static Names agcm();
};

/// Layer names hold letters, digits, "." and "_" only.
bool plain_layer_name(std::string_view name);

/// "<folder>/vsr/<name>.json", else "<folder>/../vsr/<name>.json": the first with a ".bin"
/// beside it; nothing without a shader folder.
std::optional<std::filesystem::path> manifest_url(
    const std::string& network, const std::optional<std::filesystem::path>& folder);
/// The same in the process's shader folder.
std::optional<std::filesystem::path> manifest_url(const std::string& network);

/// The network's input folding (1 or 2, default 2).
tl::expected<int, EnhanceError> fold(const std::string& network);

struct UpscalerLayers {
  LayerTable table;
  int fold = 2;
};

/// Reads an upscaler network's manifest and weights into device layers (half-precision weights
/// stored output channel, input channel, kernel row, kernel column; reordered here).
tl::expected<UpscalerLayers, EnhanceError> load_upscaler_layers(std::shared_ptr<gpu::Device> device,
                                                                const std::string& network);
/// The same from a manifest path (its weights beside it with the extension "bin"), stored in
/// `precision` (the device's own when not given).
tl::expected<UpscalerLayers, EnhanceError> load_upscaler_manifest(
    std::shared_ptr<gpu::Device> device, const std::filesystem::path& manifest,
    std::optional<Precision> precision = std::nullopt);

/// The automatic HDR network's layers from its array table (name → {"offset", "shape"}, offsets
/// in floats) over `blob` (little-endian floats), input groups and outputs padded to 16s.
/// `widths` holds the channel widths of levels 0 to 4.
tl::expected<LayerTable, EnhanceError> load_agcm_layers(std::shared_ptr<gpu::Device> device,
                                                        const keel::core::json::Value& arrays,
                                                        std::span<const std::byte> blob,
                                                        std::span<const int> widths);

namespace detail {
/// A JSON number that is exactly an integer (2 and 2.0 alike), else nothing.
std::optional<std::int64_t> exact_integer(const keel::core::json::Value& v);
/// The file's bytes, at most `limit`; the failure's text names the problem.
tl::expected<std::string, EnhanceError> read_file(const std::filesystem::path& path,
                                                  std::uintmax_t limit);
/// The first candidate that is a file with a file of the same path ending ".bin" beside it.
std::optional<std::filesystem::path> paired_manifest(
    std::initializer_list<std::filesystem::path> candidates);
/// `start` + `count` × `size` bytes lies inside `length`, computed without overflow.
bool inside(std::uint64_t start, std::uint64_t count, std::uint64_t size, std::uint64_t length);
}  // namespace detail

}  // namespace sheenvale::nets
