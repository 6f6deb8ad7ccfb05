#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"

namespace sheenvale::gpu {

/// A macro given to the compiler: `name` is defined as `value`.
using Define = std::pair<std::string, std::string>;

/// SPIR-V of a GLSL compute source, or the compiler's error text. `file` names the source in
/// messages.
tl::expected<std::vector<std::uint32_t>, std::string> compile_glsl(
    const std::string& source, const std::string& file, const std::vector<Define>& defines = {});

/// The binding layout every kernel shares: binding 0 is the storage image written, bindings 1
/// to `inputs` are sampled images read (linear filter, clamp to edge, normalised coordinates;
/// texelFetch reads exact texels), and `push_bytes` bytes of push constants. The group size is
/// given by the specialisation constants 0 and 1 (local_size_x_id, local_size_y_id).
struct Layout {
  std::uint32_t inputs = 1;
  std::uint32_t push_bytes = 0;
};

/// The highest descriptor binding a SPIR-V module declares (0 when none).
std::uint32_t highest_binding(const std::vector<std::uint32_t>& spirv);

class Pipeline {
 public:
  /// `layout.inputs` is raised to the highest binding `spirv` declares.
  static tl::expected<std::unique_ptr<Pipeline>, EnhanceError> make(
      std::shared_ptr<Device> device, const std::vector<std::uint32_t>& spirv, Layout layout,
      std::uint32_t group_x, std::uint32_t group_y);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  VkPipeline handle() const noexcept { return pipeline_; }
  VkPipelineLayout layout() const noexcept { return layout_; }
  VkDescriptorSetLayout set_layout() const noexcept { return set_layout_; }
  const Layout& bindings() const noexcept { return bindings_; }
  std::uint32_t group_x() const noexcept { return group_x_; }
  std::uint32_t group_y() const noexcept { return group_y_; }

 private:
  Pipeline() = default;
  std::shared_ptr<Device> device_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  Layout bindings_;
  std::uint32_t group_x_ = 16;
  std::uint32_t group_y_ = 16;
};

}  // namespace sheenvale::gpu
