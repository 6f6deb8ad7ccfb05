#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/gpu/pipeline.hpp"
#include "sheenvale/shaders/expression.hpp"

namespace sheenvale {

/// One compute pass of a hook shader.
struct HookPass {
  std::unique_ptr<gpu::Pipeline> pipeline;
  /// Textures read at bindings 1, 2, ...
  std::vector<std::string> binds;
  std::optional<std::string> save;
  std::optional<std::string> width;
  std::optional<std::string> height;
  std::optional<std::string> when;
  gpu::PixelFormat format = gpu::PixelFormat::RGBA16Float;
  /// Block width and height, threads across and down a group.
  std::optional<std::array<int, 4>> compute;
};

/// An upscaling filter on the luma plane kept in the shader folder as "<name>.json" (the
/// passes, constant textures and licence) and "<name>.comp", GLSL holding every kernel the
/// passes name. Each kernel is a `void <kernel>()` function compiled as its pass's entry point;
/// the source declares `layout(local_size_x_id = 0, local_size_y_id = 1) in;`, writes its
/// target at binding 0 (an image2D of format r16f, or rgba16f with "components" other than 1;
/// a source whose kernels write both declares one image of each at binding 0), reads its binds
/// as sampler2D at bindings 1, 2, ... (an unknown name reads as 0) and skips threads beyond the
/// target. Used by its upscaler's one thread.
class HookShader {
 public:
  /// Loads and compiles the shader `name` of `folder`. The name is a plain file name and both
  /// files must lie inside the folder once links are resolved.
  static tl::expected<std::unique_ptr<HookShader>, EnhanceError> load(
      std::shared_ptr<gpu::Device> device, const std::filesystem::path& folder,
      const std::string& name);

  const std::string& name() const noexcept { return name_; }
  const std::string& license() const noexcept { return license_; }
  const std::string& hooked() const noexcept { return hooked_; }
  const std::vector<HookPass>& passes() const noexcept { return passes_; }
  /// The constant textures by name.
  const std::map<std::string, std::unique_ptr<gpu::Image>>& textures() const noexcept {
    return own_;
  }

  /// Records every pass for one picture whose luma is `luma`; `output` is the final size. The
  /// answer is the texture holding the result (`luma` itself when no pass replaced it), valid
  /// until the next call.
  tl::expected<const gpu::Image*, EnhanceError> encode(gpu::Commands& commands,
                                                       const gpu::Image& luma, TextureSize output);

 private:
  HookShader() = default;
  tl::expected<int, EnhanceError> pass_size(const std::optional<std::string>& expression,
                                            int running, const SizeMap& sizes, std::size_t pass,
                                            const char* what) const;

  std::shared_ptr<gpu::Device> device_;
  std::string name_;
  std::string license_ = "unknown";
  std::string hooked_ = "LUMA";
  std::vector<HookPass> passes_;
  std::map<std::string, std::unique_ptr<gpu::Image>> own_;
  std::map<std::string, std::unique_ptr<gpu::Image>> scratch_;
};

}  // namespace sheenvale
