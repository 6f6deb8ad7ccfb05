#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"

namespace sheenvale::nets {

/// How network values are stored on the device: half floats where 16-bit storage exists,
/// single floats otherwise. Arithmetic is single precision either way.
enum class Precision { Half, Single };

/// The precision the device can store.
Precision storage_precision(const gpu::Device& device) noexcept;
std::size_t value_bytes(Precision precision) noexcept;

/// Where a buffer lives: `Shared` is mapped for the processor for the whole of its life;
/// `Private` prefers device memory (mapped too when that memory is visible to the processor).
enum class Storage { Shared, Private };

/// A storage buffer of the network kernels.
class NetBuffer {
 public:
  /// Fails with "No <bytes>-byte Metal buffer." when it cannot be made.
  static tl::expected<std::unique_ptr<NetBuffer>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device, std::size_t bytes, Storage storage);
  ~NetBuffer();
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;

  VkBuffer handle() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return size_; }
  /// The mapped bytes, or null when the processor cannot see the memory.
  std::byte* data() const noexcept { return mapped_; }

 private:
  NetBuffer() = default;
  std::shared_ptr<gpu::Device> device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  std::byte* mapped_ = nullptr;
  std::size_t size_ = 0;
};

/// A buffer of `values` floats stored in `precision`, filled from them.
tl::expected<std::unique_ptr<NetBuffer>, EnhanceError> shared_values(
    std::shared_ptr<gpu::Device> device, std::span<const float> values, Precision precision);
/// The floats of a mapped buffer stored in `precision`.
std::vector<float> read_values(const NetBuffer& buffer, Precision precision);

/// SPIR-V of a kernel source, compiled once per process for each distinct text (the cache is
/// guarded by a lock of its own). A compilation failure is not kept. With
/// VORELAN_ENHANCE_KERNEL_CACHE naming a folder, compiled texts are kept there for later
/// processes too.
tl::expected<std::shared_ptr<const std::vector<std::uint32_t>>, EnhanceError> library(
    const std::string& source);
/// The file of a cache folder that keeps `source`'s SPIR-V: named by a hash of the text, it
/// holds the text's length (8 bytes), the text and the SPIR-V words, and is used only for
/// exactly that text.
std::filesystem::path kernel_cache_file(const std::filesystem::path& folder,
                                        const std::string& source);
/// How many sources `library` compiled so far in this process (texts read from the folder
/// are not compiled).
std::size_t library_compiles();

/// The most bytes of weights a kernel reads from a uniform buffer instead of a storage buffer:
/// on a processor device a storage read is a loop over the lanes, a uniform read one load. 0 on
/// other devices, whose kernels keep storage buffers.
std::uint32_t uniform_weight_bytes(const gpu::Device& device);

/// A compute kernel over storage buffers at bindings 0 to `slots` − 1 and `push_bytes` of
/// push constants; its group size is the specialisation constants 0, 1 and 2. The bindings
/// whose bits are set in `uniforms` are uniform buffers instead.
class Kernel {
 public:
  static tl::expected<std::unique_ptr<Kernel>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device, const std::vector<std::uint32_t>& spirv,
      std::uint32_t slots, std::uint32_t push_bytes, std::uint32_t group_x, std::uint32_t group_y,
      std::uint32_t group_z, std::uint32_t uniforms = 0);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  VkPipeline handle() const noexcept { return pipeline_; }
  VkPipelineLayout layout() const noexcept { return layout_; }
  VkDescriptorSetLayout set_layout() const noexcept { return set_layout_; }
  std::uint32_t slots() const noexcept { return slots_; }
  std::uint32_t push_bytes() const noexcept { return push_bytes_; }
  std::uint32_t uniforms() const noexcept { return uniforms_; }

 private:
  Kernel() = default;
  std::shared_ptr<gpu::Device> device_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  std::uint32_t slots_ = 0;
  std::uint32_t push_bytes_ = 0;
  std::uint32_t uniforms_ = 0;
};

/// One reusable command buffer for network work, with a fence and two timestamps. Every
/// recorded step is ordered after the ones before it. Used by one thread at a time.
class Recorder {
 public:
  static tl::expected<std::unique_ptr<Recorder>, EnhanceError> make(
      std::shared_ptr<gpu::Device> device);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  tl::expected<void, EnhanceError> begin();
  /// Runs `kernel` over the groups; `buffers[i]` fills binding i (none may be null).
  tl::expected<void, EnhanceError> dispatch(const Kernel& kernel,
                                            std::span<const NetBuffer* const> buffers,
                                            std::span<const std::byte> push, std::uint32_t gx,
                                            std::uint32_t gy, std::uint32_t gz);
  /// Fills the whole buffer with zero bytes.
  void zero(const NetBuffer& buffer);
  void copy(const NetBuffer& from, const NetBuffer& to, std::size_t bytes);
  /// Submits and waits; fails with "<what> failed (<result>)." texts of the device.
  tl::expected<void, EnhanceError> run();
  /// Submits without waiting; `wait` (or the next `begin`) waits for it.
  tl::expected<void, EnhanceError> submit();
  /// Waits for the submitted work; nothing submitted is success.
  tl::expected<void, EnhanceError> wait();
  /// Device milliseconds of the last run (0 without timestamps).
  double gpu_ms() const noexcept { return gpu_ms_; }

 private:
  Recorder() = default;
  void barrier();

  std::shared_ptr<gpu::Device> device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkQueryPool queries_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> descriptor_pools_;
  std::size_t pools_used_ = 0;
  std::uint32_t sets_in_pool_ = 0;
  bool recording_ = false;
  bool submitted_ = false;
  double gpu_ms_ = 0;
};

/// Copies a buffer's bytes out through a mapped staging buffer when it is not mapped itself.
tl::expected<std::vector<std::byte>, EnhanceError> read_buffer(std::shared_ptr<gpu::Device> device,
                                                               const NetBuffer& buffer);
/// Writes `bytes` at the start of the buffer, through a staging buffer when needed.
tl::expected<void, EnhanceError> write_buffer(std::shared_ptr<gpu::Device> device,
                                              const NetBuffer& buffer,
                                              std::span<const std::byte> bytes);

}  // namespace sheenvale::nets
