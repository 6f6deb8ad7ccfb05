/*
 * Turns GLSL compute source into SPIR-V, and SPIR-V into a Vulkan compute pipeline. compile_glsl()
 * yields words of the kind Pipeline::make() takes, and highest_binding() scans them so that make()
 * can widen the descriptor layout before it creates anything. Binding 0 is a storage image and the
 * ones after it are sampled images. A Pipeline owns its pipeline, pipeline layout and descriptor
 * set layout, and shares ownership of the device they came from.
 */
#include "sheenvale/gpu/pipeline.hpp"

#include <algorithm>
#include <array>
#include <shaderc/shaderc.hpp>

namespace sheenvale::gpu {

tl::expected<std::vector<std::uint32_t>, std::string> compile_glsl(
    const std::string& source, const std::string& file, const std::vector<Define>& defines) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetOptimizationLevel(shaderc_optimization_level_performance);
  // The target matches the 1.1 API version that Device::open() requests and requires.
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
  for (const auto& [name, value] : defines) options.AddMacroDefinition(name, value);
  auto result =
      compiler.CompileGlslToSpv(source, shaderc_glsl_compute_shader, file.c_str(), options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    std::string text = result.GetErrorMessage();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return tl::make_unexpected(text.empty() ? std::string("unknown compiler error") : text);
  }
  return std::vector<std::uint32_t>(result.cbegin(), result.cend());
}

// Returns 0 both when the highest binding is 0 and when no binding is declared.
std::uint32_t highest_binding(const std::vector<std::uint32_t>& spirv) {
  constexpr std::uint32_t kOpDecorate = 71;
  constexpr std::uint32_t kDecorationBinding = 33;
  std::uint32_t highest = 0;
  // Five header words, then instructions whose first word holds the word count and opcode.
  for (std::size_t at = 5; at < spirv.size();) {
    // Example: 0x00040047 is 4 words of opcode 71, OpDecorate. The target, decoration and value
    // follow, so 33 in the third word and 5 in the fourth raise highest to 5.
    const std::uint32_t count = spirv[at] >> 16;
    const std::uint32_t opcode = spirv[at] & 0xffff;
    // A zero count would loop forever, and an overlong one would read past the end.
    if (count == 0 || at + count > spirv.size()) break;
    if (opcode == kOpDecorate && count >= 4 && spirv[at + 2] == kDecorationBinding) {
      highest = std::max(highest, spirv[at + 3]);
    }
    at += count;
  }
  return highest;
}

tl::expected<std::unique_ptr<Pipeline>, EnhanceError> Pipeline::make(
    std::shared_ptr<Device> device, const std::vector<std::uint32_t>& spirv, Layout layout,
    std::uint32_t group_x, std::uint32_t group_y) {
  // A kernel that reads a binding its layout lacks is undefined behaviour (lavapipe crashed):
  // the layout reaches every binding the kernel declares, the extra ones bound blank.
  layout.inputs = std::max(layout.inputs, highest_binding(spirv));
  std::unique_ptr<Pipeline> p(new Pipeline());
  p->device_ = device;
  // The widened layout is the one kept: 2 inputs asked for and binding 4 declared gives 4 inputs
  // and five bindings, 0 to 4.
  p->bindings_ = layout;
  p->group_x_ = group_x;
  p->group_y_ = group_y;
  VkDevice dev = device->handle();

  std::vector<VkDescriptorSetLayoutBinding> bindings(layout.inputs + 1);
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType =
        i == 0 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set.bindingCount = static_cast<std::uint32_t>(bindings.size());
  set.pBindings = bindings.data();
  if (VkResult r = vkCreateDescriptorSetLayout(dev, &set, nullptr, &p->set_layout_);
      r != VK_SUCCESS) {
    p->set_layout_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a descriptor layout", r));
  }
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, layout.push_bytes};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &p->set_layout_;
  // Vulkan does not allow a range of size 0, so a kernel without push constants gets none.
  pl.pushConstantRangeCount = layout.push_bytes > 0 ? 1 : 0;
  pl.pPushConstantRanges = &push;
  if (VkResult r = vkCreatePipelineLayout(dev, &pl, nullptr, &p->layout_); r != VK_SUCCESS) {
    p->layout_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a pipeline layout", r));
  }

  VkShaderModuleCreateInfo mod{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mod.codeSize = spirv.size() * sizeof(std::uint32_t);
  mod.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(dev, &mod, nullptr, &module); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Making a shader module", r));
  }
  // The group size reaches the kernel as specialization constants 0 and 1, taken from bytes 0 to 3
  // and 4 to 7 of sizes. Ids that the kernel does not declare have no effect.
  std::array<std::uint32_t, 2> sizes{group_x, group_y};
  std::array<VkSpecializationMapEntry, 2> entries{
      VkSpecializationMapEntry{0, 0, sizeof(std::uint32_t)},
      VkSpecializationMapEntry{1, sizeof(std::uint32_t), sizeof(std::uint32_t)}};
  VkSpecializationInfo spec{2, entries.data(), sizeof(sizes), sizes.data()};
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &spec;
  info.layout = p->layout_;
  VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &p->pipeline_);
  // The module is needed only during creation, so it goes before the result is checked and neither
  // path leaks it.
  vkDestroyShaderModule(dev, module, nullptr);
  if (r != VK_SUCCESS) {
    p->pipeline_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a compute pipeline", r));
  }
  return p;
}

// Handles that a failed make() did not reach are null and skipped. device_ keeps the device open
// until these calls are done.
Pipeline::~Pipeline() {
  VkDevice dev = device_->handle();
  if (pipeline_) vkDestroyPipeline(dev, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(dev, layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
}

}  // namespace sheenvale::gpu
