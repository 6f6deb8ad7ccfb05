#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/gpu/pipeline.hpp"

namespace sheenvale::gpu {

/// One reusable command buffer with its descriptors, fence and two timestamps. Record with
/// `begin`, the steps and `submit`; `wait` ends the work and tells its GPU time. Every step is
/// ordered after the steps before it. Used by one thread at a time.
class Commands {
 public:
  static tl::expected<std::unique_ptr<Commands>, EnhanceError> make(std::shared_ptr<Device> device);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  /// Starts recording; waits first for work still running from the last submit.
  tl::expected<void, EnhanceError> begin();
  /// Brings a new image into the general layout, cleared to 0.
  void clear(const Image& image);
  /// Copies tightly packed texels at `offset` in `from` into `to`.
  void upload(const Buffer& from, std::size_t offset, const Image& to);
  /// Copies `from`'s texels, tightly packed, to `offset` in `to`.
  void download(const Image& from, Buffer& to, std::size_t offset);
  /// Runs `pipeline` over `groups_x` × `groups_y` groups writing `target`; `inputs` fill
  /// bindings 1, 2, ... (a null entry binds a blank texel).
  tl::expected<void, EnhanceError> dispatch(const Pipeline& pipeline, const Image& target,
                                            std::span<const Image* const> inputs,
                                            std::span<const std::byte> push, std::uint32_t groups_x,
                                            std::uint32_t groups_y);
  tl::expected<void, EnhanceError> submit();
  /// Waits for the submitted work; nothing to wait for is success.
  tl::expected<void, EnhanceError> wait();
  bool pending() const noexcept { return pending_; }
  /// Device milliseconds of the last finished work (0 when the queue has no timestamps).
  double gpu_ms() const noexcept { return gpu_ms_; }

 private:
  Commands() = default;
  void barrier();
  tl::expected<VkDescriptorSet, EnhanceError> descriptors(const Pipeline& pipeline);

  std::shared_ptr<Device> device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkQueryPool queries_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> descriptor_pools_;
  std::size_t pools_used_ = 0;
  std::unique_ptr<Image> blank_;
  bool recording_ = false;
  bool pending_ = false;
  double gpu_ms_ = 0;
};

/// Groups of `group` threads that cover `size` texels (at least one group).
std::uint32_t groups_for(int size, std::uint32_t group) noexcept;

}  // namespace sheenvale::gpu
