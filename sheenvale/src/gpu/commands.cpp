#include "sheenvale/gpu/commands.hpp"

#include <array>
#include <limits>

namespace sheenvale::gpu {
namespace {

constexpr std::uint32_t kSetsPerPool = 64;

VkBufferImageCopy whole(const Image& image, std::size_t offset) {
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {static_cast<std::uint32_t>(image.width()),
                      static_cast<std::uint32_t>(image.height()), 1};
  return copy;
}

}  // namespace

std::uint32_t groups_for(int size, std::uint32_t group) noexcept {
  if (size < 1 || group < 1) return 1;
  return (static_cast<std::uint32_t>(size) + group - 1) / group;
}

tl::expected<std::unique_ptr<Commands>, EnhanceError> Commands::make(
    std::shared_ptr<Device> device) {
  std::unique_ptr<Commands> c(new Commands());
  c->device_ = device;
  VkDevice dev = device->handle();
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device->queue_family();
  if (VkResult r = vkCreateCommandPool(dev, &pool, nullptr, &c->pool_); r != VK_SUCCESS) {
    c->pool_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a command pool", r));
  }
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = c->pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (VkResult r = vkAllocateCommandBuffers(dev, &alloc, &c->buffer_); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Making a command buffer", r));
  }
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (VkResult r = vkCreateFence(dev, &fence, nullptr, &c->fence_); r != VK_SUCCESS) {
    c->fence_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a fence", r));
  }
  if (device->timestamp_ns() > 0) {
    VkQueryPoolCreateInfo q{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    q.queryType = VK_QUERY_TYPE_TIMESTAMP;
    q.queryCount = 2;
    if (vkCreateQueryPool(dev, &q, nullptr, &c->queries_) != VK_SUCCESS) {
      c->queries_ = VK_NULL_HANDLE;
    }
  }
  VkSamplerCreateInfo s{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  s.magFilter = VK_FILTER_LINEAR;
  s.minFilter = VK_FILTER_LINEAR;
  s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  s.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  s.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  s.maxLod = 0;
  if (VkResult r = vkCreateSampler(dev, &s, nullptr, &c->sampler_); r != VK_SUCCESS) {
    c->sampler_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a sampler", r));
  }
  return c;
}

Commands::~Commands() {
  VkDevice dev = device_->handle();
  if (pending_)
    vkWaitForFences(dev, 1, &fence_, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
  for (VkDescriptorPool p : descriptor_pools_) vkDestroyDescriptorPool(dev, p, nullptr);
  if (sampler_) vkDestroySampler(dev, sampler_, nullptr);
  if (queries_) vkDestroyQueryPool(dev, queries_, nullptr);
  if (fence_) vkDestroyFence(dev, fence_, nullptr);
  if (pool_) vkDestroyCommandPool(dev, pool_, nullptr);
}

tl::expected<void, EnhanceError> Commands::begin() {
  if (auto waited = wait(); !waited) return waited;
  VkDevice dev = device_->handle();
  for (VkDescriptorPool p : descriptor_pools_) vkResetDescriptorPool(dev, p, 0);
  pools_used_ = 0;
  vkResetCommandBuffer(buffer_, 0);
  VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(buffer_, &info); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Recording GPU commands", r));
  }
  if (queries_) {
    vkCmdResetQueryPool(buffer_, queries_, 0, 2);
    vkCmdWriteTimestamp(buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries_, 0);
  }
  recording_ = true;
  return {};
}

void Commands::barrier() {
  VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(buffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
}

void Commands::clear(const Image& image) {
  VkImageMemoryBarrier to{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  to.srcAccessMask = 0;
  to.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  to.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  to.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to.image = image.handle();
  to.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &to);
  VkClearColorValue zero{};
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(buffer_, image.handle(), VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  barrier();
}

void Commands::upload(const Buffer& from, std::size_t offset, const Image& to) {
  barrier();
  VkBufferImageCopy copy = whole(to, offset);
  vkCmdCopyBufferToImage(buffer_, from.handle(), to.handle(), VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
  barrier();
}

void Commands::download(const Image& from, Buffer& to, std::size_t offset) {
  barrier();
  VkBufferImageCopy copy = whole(from, offset);
  vkCmdCopyImageToBuffer(buffer_, from.handle(), VK_IMAGE_LAYOUT_GENERAL, to.handle(), 1, &copy);
  barrier();
}

tl::expected<VkDescriptorSet, EnhanceError> Commands::descriptors(const Pipeline& pipeline) {
  VkDevice dev = device_->handle();
  const std::uint32_t inputs = pipeline.bindings().inputs;
  for (;;) {
    if (pools_used_ == 0 || pools_used_ > descriptor_pools_.size()) {
      if (pools_used_ == 0) pools_used_ = 1;
      if (pools_used_ > descriptor_pools_.size()) {
        std::array<VkDescriptorPoolSize, 2> sizes{
            VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kSetsPerPool},
            VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetsPerPool * 8}};
        VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        info.maxSets = kSetsPerPool;
        info.poolSizeCount = 2;
        info.pPoolSizes = sizes.data();
        VkDescriptorPool pool = VK_NULL_HANDLE;
        if (VkResult r = vkCreateDescriptorPool(dev, &info, nullptr, &pool); r != VK_SUCCESS) {
          return tl::make_unexpected(vk_error("Making a descriptor pool", r));
        }
        descriptor_pools_.push_back(pool);
      }
    }
    VkDescriptorSetLayout layout = pipeline.set_layout();
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = descriptor_pools_[pools_used_ - 1];
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(dev, &alloc, &set);
    if (r == VK_SUCCESS) return set;
    // A full pool: the next one (made when missing). A kernel reading more than a pool
    // holds can never fit.
    if ((r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) ||
        inputs > 8 * kSetsPerPool) {
      return tl::make_unexpected(vk_error("Allocating descriptors", r));
    }
    pools_used_ += 1;
  }
}

tl::expected<void, EnhanceError> Commands::dispatch(const Pipeline& pipeline, const Image& target,
                                                    std::span<const Image* const> inputs,
                                                    std::span<const std::byte> push,
                                                    std::uint32_t groups_x,
                                                    std::uint32_t groups_y) {
  const std::uint32_t count = pipeline.bindings().inputs;
  bool needs_blank = inputs.size() < count;
  for (const Image* i : inputs) needs_blank = needs_blank || i == nullptr;
  if (needs_blank && !blank_) {
    auto made = Image::make(device_, PixelFormat::RGBA16Float, 1, 1);
    if (!made) return tl::make_unexpected(made.error());
    blank_ = std::move(*made);
  }
  auto set = descriptors(pipeline);
  if (!set) return tl::make_unexpected(set.error());
  std::vector<VkDescriptorImageInfo> images(count + 1);
  std::vector<VkWriteDescriptorSet> writes(count + 1);
  for (std::uint32_t i = 0; i <= count; ++i) {
    const Image* image = &target;
    if (i > 0) image = i - 1 < inputs.size() && inputs[i - 1] ? inputs[i - 1] : blank_.get();
    images[i] = VkDescriptorImageInfo{i == 0 ? VK_NULL_HANDLE : sampler_, image->view(),
                                      VK_IMAGE_LAYOUT_GENERAL};
    writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = *set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType =
        i == 0 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = &images[i];
  }
  vkUpdateDescriptorSets(device_->handle(), static_cast<std::uint32_t>(writes.size()),
                         writes.data(), 0, nullptr);
  barrier();
  vkCmdBindPipeline(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.handle());
  VkDescriptorSet bound = *set;
  vkCmdBindDescriptorSets(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout(), 0, 1, &bound,
                          0, nullptr);
  if (!push.empty() && pipeline.bindings().push_bytes >= push.size()) {
    vkCmdPushConstants(buffer_, pipeline.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<std::uint32_t>(push.size()), push.data());
  }
  vkCmdDispatch(buffer_, groups_x, groups_y, 1);
  return {};
}

tl::expected<void, EnhanceError> Commands::submit() {
  if (!recording_) return tl::make_unexpected(EnhanceError("No GPU commands were recorded."));
  recording_ = false;
  if (queries_) vkCmdWriteTimestamp(buffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries_, 1);
  VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  host.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(buffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                       1, &host, 0, nullptr, 0, nullptr);
  if (VkResult r = vkEndCommandBuffer(buffer_); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Recording GPU commands", r));
  }
  vkResetFences(device_->handle(), 1, &fence_);
  if (VkResult r = device_->submit(buffer_, fence_); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Submitting GPU work", r));
  }
  pending_ = true;
  return {};
}

tl::expected<void, EnhanceError> Commands::wait() {
  if (!pending_) return {};
  pending_ = false;
  VkDevice dev = device_->handle();
  VkResult r = vkWaitForFences(dev, 1, &fence_, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
  if (r != VK_SUCCESS) return tl::make_unexpected(vk_error("The GPU work", r));
  gpu_ms_ = 0;
  if (queries_) {
    std::array<std::uint64_t, 2> ticks{};
    if (vkGetQueryPoolResults(dev, queries_, 0, 2, sizeof(ticks), ticks.data(),
                              sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT) == VK_SUCCESS &&
        ticks[1] >= ticks[0]) {
      gpu_ms_ = static_cast<double>(ticks[1] - ticks[0]) * device_->timestamp_ns() / 1e6;
    }
  }
  return {};
}

}  // namespace sheenvale::gpu
