/*
 * Finds a Vulkan device that can run compute kernels, opens it with one compute queue, and offers
 * memory-type lookup and queue submission to its users. Device::open() creates an instance,
 * describes the physical devices as candidates, lets choose_device() pick one by index, then reads
 * its limits and creates the logical device. Device::shared() runs open() once and hands out that
 * one result. Failures travel as EnhanceError values carrying the Vulkan result as text. The
 * destructor closes the device, so objects made from it have to be gone first.
 */
#include "sheenvale/gpu/device.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sheenvale/base/log.hpp"

namespace sheenvale::gpu {
namespace {

// Lower is better and -1 means not eligible. A Cpu device ranks 3 when allowed, so it wins only if
// no discrete, integrated or virtual device is usable.
int rank(DeviceKind kind, bool allow_cpu) {
  switch (kind) {
    case DeviceKind::Discrete:
      return 0;
    case DeviceKind::Integrated:
      return 1;
    case DeviceKind::Virtual:
      return 2;
    case DeviceKind::Cpu:
      return allow_cpu ? 3 : -1;
    case DeviceKind::Other:
      return -1;
  }
  return -1;
}

DeviceKind kind_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceKind::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceKind::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceKind::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceKind::Cpu;
    default:
      return DeviceKind::Other;
  }
}

// Takes the first family with the compute bit, which may do graphics as well. open() calls this
// once as a test and again, for the chosen device, to fetch the index.
std::optional<std::uint32_t> compute_family(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string result_text(VkResult result) {
  switch (result) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_NOT_READY:
      return "VK_NOT_READY";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
      return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INVALID_SHADER_NV:
      return "VK_ERROR_INVALID_SHADER_NV";
    default:
      // Codes without a case keep their number: VK_EVENT_SET, which is 3, reads "VkResult 3".
      return "VkResult " + std::to_string(static_cast<int>(result));
  }
}

EnhanceError vk_error(const std::string& what, VkResult result) {
  return EnhanceError(what + " failed (" + result_text(result) + ").");
}

// Returns an index into candidates, or nothing when the list is empty or no entry qualifies. The
// strict comparison keeps the earlier of two equals: ranks 1, 0, 0 pick index 1.
std::optional<std::size_t> choose_device(std::span<const DeviceCandidate> candidates,
                                         bool allow_cpu) {
  std::optional<std::size_t> best;
  int best_rank = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    int r = rank(candidates[i].kind, allow_cpu);
    if (!candidates[i].usable || r < 0) continue;
    if (!best || r < best_rank) {
      best = i;
      best_rank = r;
    }
  }
  return best;
}

bool cpu_allowed() {
  // The value must be exactly 1; unset, empty or "true" leaves processor devices out.
  const char* v = std::getenv("VORELAN_GPU_ALLOW_CPU");
  return v && std::strcmp(v, "1") == 0;
}

// A failed open() is kept as well, so later calls return the same error without trying again.
tl::expected<std::shared_ptr<Device>, EnhanceError> Device::shared() {
  // Made inside its own initialisation: destroyed at exit before the driver open() loads.
  static const tl::expected<std::shared_ptr<Device>, EnhanceError> kept = open();
  return kept;
}

tl::expected<std::shared_ptr<Device>, EnhanceError> Device::open() {
  std::shared_ptr<Device> d(new Device());
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Sheenvale";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  if (VkResult r = vkCreateInstance(&info, nullptr, &d->instance_); r != VK_SUCCESS) {
    // Vulkan does not define the handle after a failed create, and ~Device() tests it when d is
    // released on this return.
    d->instance_ = VK_NULL_HANDLE;
    return tl::make_unexpected(
        EnhanceError("No Vulkan device (the Vulkan instance failed: " + result_text(r) + ")."));
  }
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(d->instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(d->instance_, &count, physicals.data());
  physicals.resize(count);
  std::vector<DeviceCandidate> candidates;
  for (VkPhysicalDevice p : physicals) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(p, &props);
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(p, &features);
    // Version 1.1 is required because the Properties2 and Features2 calls below are core from
    // there on. The extended storage formats are switched on at device creation, which fails for
    // an unsupported feature.
    bool usable = compute_family(p).has_value() && features.shaderStorageImageExtendedFormats &&
                  props.apiVersion >= VK_API_VERSION_1_1;
    candidates.push_back({props.deviceName, kind_of(props.deviceType), usable});
  }
  const bool allow_cpu = cpu_allowed();
  auto chosen = choose_device(candidates, allow_cpu);
  if (!chosen) {
    bool cpu_seen = false;
    for (const auto& c : candidates) cpu_seen = cpu_seen || c.kind == DeviceKind::Cpu;
    return tl::make_unexpected(EnhanceError(
        cpu_seen && !allow_cpu
            ? "No Vulkan GPU (only a processor device, used when VORELAN_GPU_ALLOW_CPU=1)."
            : "No Vulkan GPU."));
  }
  // candidates was filled in the order of physicals, so one index serves both. A usable candidate
  // has a compute family, so the dereference below finds a value.
  d->physical_ = physicals[*chosen];
  d->name_ = candidates[*chosen].name;
  d->kind_ = candidates[*chosen].kind;
  d->family_ = *compute_family(d->physical_);

  VkPhysicalDeviceSubgroupProperties subgroup{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  props2.pNext = &subgroup;
  vkGetPhysicalDeviceProperties2(d->physical_, &props2);
  d->execution_width_ = std::max<std::uint32_t>(subgroup.subgroupSize, 1);
  d->max_group_threads_ = props2.properties.limits.maxComputeWorkGroupInvocations;
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d->physical_, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(d->physical_, &family_count, families.data());
  // Zero valid bits means the family cannot write timestamps, and timestamp_ns_ keeps its initial
  // value. Otherwise it holds the nanoseconds per tick.
  if (families[d->family_].timestampValidBits > 0) {
    d->timestamp_ns_ = props2.properties.limits.timestampPeriod;
  }
  vkGetPhysicalDeviceMemoryProperties(d->physical_, &d->memory_);

  float priority = 1;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = d->family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures enabled{};
  enabled.shaderStorageImageExtendedFormats = VK_TRUE;
  // Network weights and activations are kept in half precision where the device can store it.
  VkPhysicalDevice16BitStorageFeatures storage16{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  features2.pNext = &storage16;
  vkGetPhysicalDeviceFeatures2(d->physical_, &features2);
  d->storage16_ = storage16.storageBuffer16BitAccess == VK_TRUE;
  VkPhysicalDevice16BitStorageFeatures storage16_on{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
  storage16_on.storageBuffer16BitAccess = d->storage16_ ? VK_TRUE : VK_FALSE;
  VkDeviceCreateInfo dev{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The 16-bit struct is chained by itself, so the core features may go through pEnabledFeatures;
  // Vulkan forbids that pointer when a VkPhysicalDeviceFeatures2 is in the chain.
  dev.pNext = &storage16_on;
  dev.queueCreateInfoCount = 1;
  dev.pQueueCreateInfos = &queue;
  dev.pEnabledFeatures = &enabled;
  if (VkResult r = vkCreateDevice(d->physical_, &dev, nullptr, &d->device_); r != VK_SUCCESS) {
    d->device_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Opening the Vulkan device " + d->name_, r));
  }
  vkGetDeviceQueue(d->device_, d->family_, 0, &d->queue_);
  logf("gpu: using " + d->name_);
  return d;
}

// The wait lets submitted work finish before its device disappears. The device goes before the
// instance it came from, and either handle may be null after a failed open().
Device::~Device() {
  if (device_) {
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
  }
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

// Bit i of allowed stands for memory type i, as in memoryTypeBits. Returns the first allowed type
// that has all wanted flags: allowed 0b110 skips type 0 even if its flags match. With wanted 0 the
// first allowed type is taken.
std::optional<std::uint32_t> Device::memory_type(std::uint32_t allowed,
                                                 VkMemoryPropertyFlags wanted) const {
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return i;
    }
  }
  return std::nullopt;
}

VkResult Device::submit(VkCommandBuffer commands, VkFence fence) {
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  info.commandBufferCount = 1;
  info.pCommandBuffers = &commands;
  // Vulkan requires access to a queue to be serialised. The lock covers the hand-over, not the
  // execution, so completion has to be followed through the fence.
  std::lock_guard guard(queue_lock_);
  return vkQueueSubmit(queue_, 1, &info, fence);
}

}  // namespace sheenvale::gpu
