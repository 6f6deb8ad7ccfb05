#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale::gpu {

enum class DeviceKind { Discrete, Integrated, Virtual, Cpu, Other };

/// What the device choice knows of one physical device.
struct DeviceCandidate {
  std::string name;
  DeviceKind kind = DeviceKind::Other;
  /// It has a compute queue and can write 16-bit storage images.
  bool usable = false;
};

/// The device to use: a discrete GPU, else an integrated one, else a virtual one; a processor
/// device only when `allow_cpu`. The first of the best kind wins; nothing when none fits.
std::optional<std::size_t> choose_device(std::span<const DeviceCandidate> candidates,
                                         bool allow_cpu);

/// VORELAN_GPU_ALLOW_CPU is exactly "1".
bool cpu_allowed();

/// A Vulkan instance, the chosen device and its one compute queue. Shared by every GPU stage of
/// the process; `submit` serialises the queue, everything else is thread-safe by being read only.
class Device {
 public:
  /// The process's device, opened at the first call; the answer (also a failure) is kept.
  static tl::expected<std::shared_ptr<Device>, EnhanceError> shared();
  /// A device of its own (tests and the bench compare with it).
  static tl::expected<std::shared_ptr<Device>, EnhanceError> open();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const noexcept { return name_; }
  DeviceKind kind() const noexcept { return kind_; }
  VkDevice handle() const noexcept { return device_; }
  VkPhysicalDevice physical() const noexcept { return physical_; }
  std::uint32_t queue_family() const noexcept { return family_; }
  /// Threads that run in lock-step (the subgroup size) and the most threads of one group.
  std::uint32_t execution_width() const noexcept { return execution_width_; }
  std::uint32_t max_group_threads() const noexcept { return max_group_threads_; }
  /// Nanoseconds a timestamp tick; 0 when the queue has no timestamps.
  double timestamp_ns() const noexcept { return timestamp_ns_; }
  /// Storage buffers may hold 16-bit values (enabled when the device has the feature).
  bool storage16() const noexcept { return storage16_; }
  /// A memory type with `wanted` properties among `allowed` types, if any.
  std::optional<std::uint32_t> memory_type(std::uint32_t allowed,
                                           VkMemoryPropertyFlags wanted) const;

  /// Submits one command buffer on the queue, signalling `fence`.
  VkResult submit(VkCommandBuffer commands, VkFence fence);

 private:
  Device() = default;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::uint32_t family_ = 0;
  std::string name_;
  DeviceKind kind_ = DeviceKind::Other;
  std::uint32_t execution_width_ = 1;
  std::uint32_t max_group_threads_ = 128;
  double timestamp_ns_ = 0;
  bool storage16_ = false;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::mutex queue_lock_;
};

/// The name of a Vulkan result ("VK_ERROR_DEVICE_LOST").
std::string result_text(VkResult result);
/// "<what> failed (<result>)": the device's error for a failed call.
EnhanceError vk_error(const std::string& what, VkResult result);

}  // namespace sheenvale::gpu
