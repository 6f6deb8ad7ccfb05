/*
 * Runs network compute shaders on Vulkan, from value buffers to timed submission. library() turns
 * shader text into SPIR-V, looking in a process-wide map, then in an optional disk cache, and
 * compiling last; Kernel::make builds a pipeline from the words. A Recorder works in rounds:
 * begin(), then dispatch, copy or zero, then run(), or submit() with a later wait(). Buffers,
 * kernels and recorders share ownership of the device, so it outlives their handles, and a
 * half-built one is cleaned up by its destructor.
 */
#include "sheenvale/nets/compute.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "sheenvale/gpu/pipeline.hpp"
#include "sheenvale/nets/half.hpp"

namespace sheenvale::nets {
namespace {

using gpu::vk_error;

// Each dispatch takes one descriptor set, and the recorder moves to another pool after this many.
constexpr std::uint32_t kSetsPerPool = 64;

// The mask has one bit per binding: a mask of 4 makes binding 2 uniform and the others storage.
// Kernel::make and Recorder::dispatch both go through this, since the type written to a set must
// match its layout.
VkDescriptorType descriptor_type(std::uint32_t uniforms, std::uint32_t binding) {
  return (uniforms >> binding) & 1u ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                    : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// The lock guards both the map and the counter. Entries are never removed, and shared pointers let
// callers use the words after the lock is released.
struct Libraries {
  std::mutex lock;
  // Keyed by the full shader text, so any difference in the source, even a space, makes a separate
  // entry.
  std::map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> compiled;
  std::size_t compiles = 0;
};

Libraries& libraries() {
  // A local static is built on first use, and exactly once even if several threads get here
  // together.
  static Libraries kept;
  return kept;
}

}  // namespace

// Works on the float's bits and rounds to the nearest half, with ties going to the even one.
// Values too large become infinity and the sign is kept throughout.
std::uint16_t to_half(float value) noexcept {
  std::uint32_t f = 0;
  std::memcpy(&f, &value, 4);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t exp = (f >> 23) & 0xffu;
  std::uint32_t mant = f & 0x7fffffu;
  // Infinity keeps an empty mantissa while NaN gets one set bit, so a NaN can't turn into
  // infinity; its payload is lost.
  if (exp == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0u));
  // Moves the exponent from a bias of 127 to one of 15. For 1.0, exp is 127, so e is 15 and the
  // result 0x3c00.
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (e <= 0) {
    // The magnitude is under 2^-25, half of the smallest subnormal, so it rounds to a signed zero.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    // A subnormal half has no implied leading 1, so that bit is made explicit and shifted into
    // place. For 2^-24, e is -9 and the shift 23, which leaves exactly 1; 2^-25 is a tie at shift
    // 24 and goes to the even 0.
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // The 13 dropped bits decide the rounding, with 0x1000 as the midpoint. 65520 gives half 0x7bff
  // and rest 0x1000, and as that half is odd it goes up to 0x7c00, which is infinity.
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  // A carry out of the mantissa moves into the exponent, up to infinity: still correct.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float from_half(std::uint16_t bits) noexcept {
  const std::uint32_t sign = (bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1fu;
  std::uint32_t mant = bits & 0x3ffu;
  std::uint32_t f = 0;
  if (exp == 0) {
    if (mant == 0) {
      f = sign;
    } else {
      // A single float can hold each subnormal half as a normal number. The loop shifts until the
      // leading 1 reaches bit 10, and e ends at one less than the number of shifts. An input of 1
      // takes ten shifts, so e is 9 and the exponent field 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      f = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    f = sign | 0x7f800000u | (mant << 13);
  } else {
    f = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float out = 0;
  std::memcpy(&out, &f, 4);
  return out;
}

Precision storage_precision(const gpu::Device& device) noexcept {
  return device.storage16() ? Precision::Half : Precision::Single;
}

std::size_t value_bytes(Precision precision) noexcept {
  return precision == Precision::Half ? 2 : 4;
}

tl::expected<std::unique_ptr<NetBuffer>, EnhanceError> NetBuffer::make(
    std::shared_ptr<gpu::Device> device, std::size_t bytes, Storage storage) {
  const EnhanceError none("No " + std::to_string(bytes) + "-byte Metal buffer.");
  std::unique_ptr<NetBuffer> b(new NetBuffer());
  b->device_ = device;
  // Keeps the size asked for, so it stays 0 for a zero-byte request although the Vulkan buffer
  // behind it has 16 bytes.
  b->size_ = bytes;
  VkDevice dev = device->handle();
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan refuses empty buffers; a zero-channel layer still gets a buffer to bind.
  info.size = bytes == 0 ? 16 : bytes;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(dev, &info, nullptr, &b->buffer_) != VK_SUCCESS) {
    // A failed create call leaves the handle undefined, so it is set to null for the destructor
    // that runs on this return.
    b->buffer_ = VK_NULL_HANDLE;
    return tl::make_unexpected(none);
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(dev, b->buffer_, &req);
  const VkMemoryPropertyFlags visible =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  std::optional<std::uint32_t> type;
  // Private storage prefers device memory that the processor can also see, then plain device
  // memory, and falls through to any host-visible type if the device offers neither for this
  // buffer.
  if (storage == Storage::Private) {
    type = device->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | visible);
    if (!type) type = device->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  }
  if (!type) type = device->memory_type(req.memoryTypeBits, visible);
  if (!type) return tl::make_unexpected(none);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  if (vkAllocateMemory(dev, &alloc, nullptr, &b->memory_) != VK_SUCCESS) {
    b->memory_ = VK_NULL_HANDLE;
    return tl::make_unexpected(none);
  }
  if (vkBindBufferMemory(dev, b->buffer_, b->memory_, 0) != VK_SUCCESS) {
    return tl::make_unexpected(none);
  }
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(device->physical(), &props);
  // Memory is mapped whenever its type allows, whatever storage was asked for, so a private buffer
  // can have a pointer too; read_buffer and write_buffer then skip staging. Shared storage must be
  // mapped, because shared_values writes through data() without a check.
  if ((props.memoryTypes[*type].propertyFlags & visible) == visible) {
    void* mapped = nullptr;
    if (vkMapMemory(dev, b->memory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
      return tl::make_unexpected(none);
    }
    b->mapped_ = static_cast<std::byte*>(mapped);
  } else if (storage == Storage::Shared) {
    return tl::make_unexpected(none);
  }
  return b;
}

NetBuffer::~NetBuffer() {
  if (!device_) return;
  VkDevice dev = device_->handle();
  // The buffer goes before the memory bound to it. Freeing the memory also ends its mapping.
  if (buffer_) vkDestroyBuffer(dev, buffer_, nullptr);
  if (memory_) vkFreeMemory(dev, memory_, nullptr);
}

tl::expected<std::unique_ptr<NetBuffer>, EnhanceError> shared_values(
    std::shared_ptr<gpu::Device> device, std::span<const float> values, Precision precision) {
  auto made =
      NetBuffer::make(std::move(device), values.size() * value_bytes(precision), Storage::Shared);
  if (!made) return tl::make_unexpected(EnhanceError("No Metal buffer."));
  std::byte* out = (*made)->data();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (precision == Precision::Half) {
      std::uint16_t h = to_half(values[i]);
      std::memcpy(out + 2 * i, &h, 2);
    } else {
      std::memcpy(out + 4 * i, &values[i], 4);
    }
  }
  return made;
}

std::vector<float> read_values(const NetBuffer& buffer, Precision precision) {
  // Rounds down to whole values, so leftover bytes at the end are not read. The precision must be
  // the one the buffer was written with, as the buffer does not record it.
  const std::size_t n = buffer.size() / value_bytes(precision);
  std::vector<float> out(n);
  const std::byte* in = buffer.data();
  // A buffer that isn't mapped gives an empty result; read_buffer can fetch the bytes of such a
  // buffer through staging.
  if (!in) return {};
  for (std::size_t i = 0; i < n; ++i) {
    if (precision == Precision::Half) {
      std::uint16_t h = 0;
      std::memcpy(&h, in + 2 * i, 2);
      out[i] = from_half(h);
    } else {
      std::memcpy(&out[i], in + 4 * i, 4);
    }
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

// The folder VORELAN_ENHANCE_KERNEL_CACHE names, if any: compiled kernels kept between
// processes (compiling is most of a network's set-up on a processor device).
std::optional<fs::path> kernel_cache() {
  const char* v = std::getenv("VORELAN_ENHANCE_KERNEL_CACHE");
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

}  // namespace

fs::path kernel_cache_file(const fs::path& folder, const std::string& source) {
  // A 64-bit FNV-1a hash of the text becomes the file name, as 16 hex digits. Two sources could
  // share a name, which is why read_cached also compares the stored text.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : source) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.spv", static_cast<unsigned long long>(h));
  return folder / name;
}

namespace {

// The file: the text's length (8 bytes), the text, then the SPIR-V words.
std::optional<std::vector<std::uint32_t>> read_cached(const fs::path& file,
                                                      const std::string& source) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string all = bytes.str();
  std::uint64_t length = 0;
  if (all.size() < 8) return std::nullopt;
  std::memcpy(&length, all.data(), 8);
  // A different text under the same hash counts as a miss. length is checked against source.size()
  // first, so the sum 8 + length rests on a known size and not on the file's claim.
  if (length != source.size() || all.size() < 8 + length || all.compare(8, length, source) != 0) {
    return std::nullopt;
  }
  const std::size_t words = (all.size() - 8 - length) / 4;
  // A SPIR-V module has a header of five words, the first being its magic number. A shorter or
  // ragged file, or one in another byte order, is a miss and leads to a fresh compile.
  if (words < 5 || (all.size() - 8 - length) % 4 != 0) return std::nullopt;
  std::vector<std::uint32_t> spirv(words);
  std::memcpy(spirv.data(), all.data() + 8 + length, words * 4);
  if (spirv[0] != 0x07230203u) return std::nullopt;
  return spirv;
}

// Written beside and renamed, so a reader never sees half a file; a failure only costs the
// next process a compile.
void write_cached(const fs::path& file, const std::string& source,
                  const std::vector<std::uint32_t>& spirv) {
  static std::atomic<unsigned> serial{0};
  // The error_code overloads report file system errors here instead of throwing them out of
  // library().
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The process id and the counter keep two writers from sharing a temporary file. It lies in the
  // same folder as the target, so the rename stays within one directory.
  const fs::path part =
      file.string() + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    const std::uint64_t length = source.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.write(reinterpret_cast<const char*>(spirv.data()),
              static_cast<std::streamsize>(spirv.size() * 4));
    if (!out) {
      out.close();
      fs::remove(part, ec);
      return;
    }
  }
  // The inner block has closed the stream by now, so buffered bytes are written out before the
  // file gets its final name.
  fs::rename(part, file, ec);
  if (ec) fs::remove(part, ec);
}

}  // namespace

tl::expected<std::shared_ptr<const std::vector<std::uint32_t>>, EnhanceError> library(
    const std::string& source) {
  Libraries& libs = libraries();
  // Held through the compile as well, so threads that ask for the same text at once compile it a
  // single time. The price is that lookups of other texts wait too.
  std::lock_guard guard(libs.lock);
  if (auto it = libs.compiled.find(source); it != libs.compiled.end()) return it->second;
  const auto folder = kernel_cache();
  if (folder) {
    if (auto cached = read_cached(kernel_cache_file(*folder, source), source)) {
      // A disk hit goes into the map, so the file is read once per process, but it does not raise
      // the compile counter.
      auto kept = std::make_shared<const std::vector<std::uint32_t>>(std::move(*cached));
      libs.compiled.emplace(source, kept);
      return kept;
    }
  }
  auto spirv = gpu::compile_glsl(source, "network.comp");
  // A failed compile is neither counted nor remembered, so the next call with the same text tries
  // again.
  if (!spirv) return tl::make_unexpected(EnhanceError(spirv.error()));
  ++libs.compiles;
  if (folder) write_cached(kernel_cache_file(*folder, source), source, *spirv);
  auto kept = std::make_shared<const std::vector<std::uint32_t>>(std::move(*spirv));
  libs.compiled.emplace(source, kept);
  return kept;
}

std::size_t library_compiles() {
  Libraries& libs = libraries();
  std::lock_guard guard(libs.lock);
  return libs.compiles;
}

// Gives 0 unless the device is a processor; then it is the most bytes that one uniform binding may
// cover on that driver.
std::uint32_t uniform_weight_bytes(const gpu::Device& device) {
  if (device.kind() != gpu::DeviceKind::Cpu) return 0;
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(device.physical(), &props);
  return props.limits.maxUniformBufferRange;
}

// Bindings run from 0 to slots - 1, and uniforms marks the uniform ones by bit. Both layouts and
// the pipeline are stored in the object as soon as they exist, so an early return frees what was
// made.
tl::expected<std::unique_ptr<Kernel>, EnhanceError> Kernel::make(
    std::shared_ptr<gpu::Device> device, const std::vector<std::uint32_t>& spirv,
    std::uint32_t slots, std::uint32_t push_bytes, std::uint32_t group_x, std::uint32_t group_y,
    std::uint32_t group_z, std::uint32_t uniforms) {
  std::unique_ptr<Kernel> k(new Kernel());
  k->device_ = device;
  k->slots_ = slots;
  k->push_bytes_ = push_bytes;
  k->uniforms_ = uniforms;
  VkDevice dev = device->handle();
  std::vector<VkDescriptorSetLayoutBinding> bindings(slots);
  for (std::uint32_t i = 0; i < slots; ++i) {
    bindings[i] = VkDescriptorSetLayoutBinding{i, descriptor_type(uniforms, i), 1,
                                               VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  }
  VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set.bindingCount = slots;
  set.pBindings = bindings.data();
  if (VkResult r = vkCreateDescriptorSetLayout(dev, &set, nullptr, &k->set_layout_);
      r != VK_SUCCESS) {
    k->set_layout_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a descriptor layout", r));
  }
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.setLayoutCount = 1;
  layout.pSetLayouts = &k->set_layout_;
  // Vulkan does not accept a push constant range of size 0, so a kernel without push data declares
  // none.
  layout.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
  layout.pPushConstantRanges = &range;
  if (VkResult r = vkCreatePipelineLayout(dev, &layout, nullptr, &k->layout_); r != VK_SUCCESS) {
    k->layout_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a pipeline layout", r));
  }
  VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module.codeSize = spirv.size() * 4;
  module.pCode = spirv.data();
  VkShaderModule shader = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(dev, &module, nullptr, &shader); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Making a shader module", r));
  }
  // The work group size is passed as specialization constants with ids 0, 1 and 2, read from this
  // array at byte offsets 0, 4 and 8. A shader has to tie its local size to these ids for the
  // values to take effect.
  const std::array<std::uint32_t, 3> sizes{group_x, group_y, group_z};
  const std::array<VkSpecializationMapEntry, 3> entries{VkSpecializationMapEntry{0, 0, 4},
                                                        VkSpecializationMapEntry{1, 4, 4},
                                                        VkSpecializationMapEntry{2, 8, 4}};
  VkSpecializationInfo spec{3, entries.data(), sizeof(sizes), sizes.data()};
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = VkPipelineShaderStageCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = shader;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &spec;
  info.layout = k->layout_;
  VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &k->pipeline_);
  // A finished pipeline no longer needs the module. Destroying it before the result is checked
  // covers the failure path too.
  vkDestroyShaderModule(dev, shader, nullptr);
  if (r != VK_SUCCESS) {
    k->pipeline_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a compute pipeline", r));
  }
  return k;
}

Kernel::~Kernel() {
  if (!device_) return;
  VkDevice dev = device_->handle();
  if (pipeline_) vkDestroyPipeline(dev, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(dev, layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
}

tl::expected<std::unique_ptr<Recorder>, EnhanceError> Recorder::make(
    std::shared_ptr<gpu::Device> device) {
  const EnhanceError none("No Metal command buffer.");
  std::unique_ptr<Recorder> c(new Recorder());
  c->device_ = device;
  VkDevice dev = device->handle();
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without this flag, begin() could not reset the single command buffer on its own for the next
  // round.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device->queue_family();
  if (vkCreateCommandPool(dev, &pool, nullptr, &c->pool_) != VK_SUCCESS) {
    c->pool_ = VK_NULL_HANDLE;
    return tl::make_unexpected(none);
  }
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = c->pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(dev, &alloc, &c->buffer_) != VK_SUCCESS) {
    return tl::make_unexpected(none);
  }
  VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(dev, &fence, nullptr, &c->fence_) != VK_SUCCESS) {
    c->fence_ = VK_NULL_HANDLE;
    return tl::make_unexpected(none);
  }
  // Timing is optional: without timestamps or a query pool, recording works the same and wait()
  // sets gpu_ms_ to 0.
  if (device->timestamp_ns() > 0) {
    VkQueryPoolCreateInfo q{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    q.queryType = VK_QUERY_TYPE_TIMESTAMP;
    q.queryCount = 2;
    if (vkCreateQueryPool(dev, &q, nullptr, &c->queries_) != VK_SUCCESS) {
      c->queries_ = VK_NULL_HANDLE;
    }
  }
  return c;
}

Recorder::~Recorder() {
  if (!device_) return;
  VkDevice dev = device_->handle();
  // Work still running must end before its command buffer and pools go.
  if (submitted_ && fence_) vkWaitForFences(dev, 1, &fence_, VK_TRUE, UINT64_MAX);
  for (VkDescriptorPool p : descriptor_pools_) vkDestroyDescriptorPool(dev, p, nullptr);
  if (queries_) vkDestroyQueryPool(dev, queries_, nullptr);
  if (fence_) vkDestroyFence(dev, fence_, nullptr);
  // Destroying the pool also frees the command buffer allocated from it.
  if (pool_) vkDestroyCommandPool(dev, pool_, nullptr);
}

tl::expected<void, EnhanceError> Recorder::begin() {
  // Earlier work may still be using the descriptor sets and the command buffer that are reset
  // next.
  if (auto w = wait(); !w) return w;
  VkDevice dev = device_->handle();
  // Resetting gives back the sets but keeps the pools, so a recorder that repeats the same work
  // creates pools in its first round and reuses them afterwards.
  for (VkDescriptorPool p : descriptor_pools_) vkResetDescriptorPool(dev, p, 0);
  pools_used_ = 0;
  sets_in_pool_ = 0;
  vkResetCommandBuffer(buffer_, 0);
  VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(buffer_, &info); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Recording network work", r));
  }
  if (queries_) {
    // A query must be reset before it is written again. Slot 0 takes the start time here, and
    // submit() writes the end time to slot 1.
    vkCmdResetQueryPool(buffer_, queries_, 0, 2);
    vkCmdWriteTimestamp(buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries_, 0);
  }
  recording_ = true;
  return {};
}

// Makes the writes of earlier shaders and copies visible to later ones. dispatch, zero and copy
// all end with it, so commands take effect in recorded order and callers need not track which
// buffers depend on each other.
void Recorder::barrier() {
  VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                    VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags stages =
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  vkCmdPipelineBarrier(buffer_, stages, stages, 0, 1, &b, 0, nullptr, 0, nullptr);
}

tl::expected<void, EnhanceError> Recorder::dispatch(const Kernel& kernel,
                                                    std::span<const NetBuffer* const> buffers,
                                                    std::span<const std::byte> push,
                                                    std::uint32_t gx, std::uint32_t gy,
                                                    std::uint32_t gz) {
  VkDevice dev = device_->handle();
  // Moves on at the first dispatch of a round and whenever 64 sets are taken, so dispatch 65 uses
  // the second pool. A pool kept from an earlier round is used before a new one is made.
  if (pools_used_ == 0 || sets_in_pool_ == kSetsPerPool) {
    if (pools_used_ == descriptor_pools_.size()) {
      // Room for an average of 8 storage and 2 uniform buffers per set. The counts are for the
      // whole pool, so one kernel may take more if others take fewer.
      const std::array<VkDescriptorPoolSize, 2> sizes{
          VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * 8},
          VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerPool * 2}};
      VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      info.maxSets = kSetsPerPool;
      info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
      info.pPoolSizes = sizes.data();
      VkDescriptorPool pool = VK_NULL_HANDLE;
      if (VkResult r = vkCreateDescriptorPool(dev, &info, nullptr, &pool); r != VK_SUCCESS) {
        return tl::make_unexpected(vk_error("Making a descriptor pool", r));
      }
      descriptor_pools_.push_back(pool);
    }
    ++pools_used_;
    sets_in_pool_ = 0;
  }
  VkDescriptorSetLayout layout = kernel.set_layout();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = descriptor_pools_[pools_used_ - 1];
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateDescriptorSets(dev, &alloc, &set); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Allocating descriptors", r));
  }
  ++sets_in_pool_;
  // Buffers bind by position, and those beyond the kernel's slots are ignored. Both vectors get
  // their full size up front because writes holds pointers into infos, which growing would break.
  const std::size_t n = std::min<std::size_t>(buffers.size(), kernel.slots());
  std::vector<VkDescriptorBufferInfo> infos(n);
  std::vector<VkWriteDescriptorSet> writes(n);
  for (std::size_t i = 0; i < n; ++i) {
    infos[i] = VkDescriptorBufferInfo{buffers[i]->handle(), 0, VK_WHOLE_SIZE};
    writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = static_cast<std::uint32_t>(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = descriptor_type(kernel.uniforms(), static_cast<std::uint32_t>(i));
    writes[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(dev, static_cast<std::uint32_t>(n), writes.data(), 0, nullptr);
  vkCmdBindPipeline(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.handle());
  vkCmdBindDescriptorSets(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.layout(), 0, 1, &set, 0,
                          nullptr);
  // The data must fit in the push_bytes given to Kernel::make, since that is the range the
  // pipeline layout declares.
  if (!push.empty()) {
    vkCmdPushConstants(buffer_, kernel.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<std::uint32_t>(push.size()), push.data());
  }
  // These are counts of work groups, not of single invocations, which also depend on the shader's
  // local size.
  vkCmdDispatch(buffer_, gx, gy, gz);
  barrier();
  return {};
}

void Recorder::zero(const NetBuffer& buffer) {
  vkCmdFillBuffer(buffer_, buffer.handle(), 0, VK_WHOLE_SIZE, 0);
  barrier();
}

void Recorder::copy(const NetBuffer& from, const NetBuffer& to, std::size_t bytes) {
  VkBufferCopy region{0, 0, bytes};
  // Vulkan does not accept a copy region of 0 bytes, so an empty copy records just the barrier.
  if (bytes > 0) vkCmdCopyBuffer(buffer_, from.handle(), to.handle(), 1, &region);
  barrier();
}

tl::expected<void, EnhanceError> Recorder::run() {
  if (auto s = submit(); !s) return s;
  return wait();
}

tl::expected<void, EnhanceError> Recorder::submit() {
  // With nothing being recorded this succeeds and does nothing, as for a second submit() without a
  // begin() between.
  if (!recording_) return {};
  recording_ = false;
  if (queries_) vkCmdWriteTimestamp(buffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries_, 1);
  if (VkResult r = vkEndCommandBuffer(buffer_); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Recording network work", r));
  }
  VkDevice dev = device_->handle();
  // The fence may still be signalled from the previous round, which would let wait() return before
  // the new work is done.
  vkResetFences(dev, 1, &fence_);
  if (VkResult r = device_->submit(buffer_, fence_); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Submitting network work", r));
  }
  // Set after the queue has taken the work. The fence was just reset, so waiting on it after a
  // failed submit would block forever.
  submitted_ = true;
  return {};
}

tl::expected<void, EnhanceError> Recorder::wait() {
  if (!submitted_) return {};
  submitted_ = false;
  VkDevice dev = device_->handle();
  if (VkResult r = vkWaitForFences(dev, 1, &fence_, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Waiting for network work", r));
  }
  gpu_ms_ = 0;
  if (queries_) {
    std::array<std::uint64_t, 2> ticks{};
    if (vkGetQueryPoolResults(dev, queries_, 0, 2, sizeof(ticks), ticks.data(),
                              sizeof(std::uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS &&
        ticks[1] >= ticks[0]) {
      // timestamp_ns is the length of a tick, so 2000000 ticks of 1 ns make 2 ms. The test above
      // leaves 0 when the end lies before the start, where the unsigned difference would be huge.
      gpu_ms_ = static_cast<double>(ticks[1] - ticks[0]) * device_->timestamp_ns() / 1e6;
    }
  }
  return {};
}

tl::expected<std::vector<std::byte>, EnhanceError> read_buffer(std::shared_ptr<gpu::Device> device,
                                                               const NetBuffer& buffer) {
  // Mapped memory is read at once, without waiting for the device, so work that writes to the
  // buffer must have ended before this call.
  if (buffer.data()) return std::vector<std::byte>(buffer.data(), buffer.data() + buffer.size());
  auto staging = NetBuffer::make(device, buffer.size(), Storage::Shared);
  if (!staging) return tl::make_unexpected(staging.error());
  auto rec = Recorder::make(device);
  if (!rec) return tl::make_unexpected(rec.error());
  if (auto b = (*rec)->begin(); !b) return tl::make_unexpected(b.error());
  (*rec)->copy(buffer, **staging, buffer.size());
  // run() returns after the fence wait, so the copy has ended by the time staging is read.
  if (auto r = (*rec)->run(); !r) return tl::make_unexpected(r.error());
  return std::vector<std::byte>((*staging)->data(), (*staging)->data() + buffer.size());
}

tl::expected<void, EnhanceError> write_buffer(std::shared_ptr<gpu::Device> device,
                                              const NetBuffer& buffer,
                                              std::span<const std::byte> bytes) {
  // The shorter length counts: extra input is dropped, and a short input leaves the rest of the
  // buffer as it was.
  const std::size_t n = std::min(bytes.size(), buffer.size());
  if (buffer.data()) {
    std::memcpy(buffer.data(), bytes.data(), n);
    return {};
  }
  auto staging = NetBuffer::make(device, n, Storage::Shared);
  if (!staging) return tl::make_unexpected(staging.error());
  std::memcpy((*staging)->data(), bytes.data(), n);
  auto rec = Recorder::make(device);
  if (!rec) return tl::make_unexpected(rec.error());
  if (auto b = (*rec)->begin(); !b) return tl::make_unexpected(b.error());
  (*rec)->copy(**staging, buffer, n);
  // Waiting here matters because staging is freed on return, and the copy must not still be
  // reading from it.
  return (*rec)->run();
}

}  // namespace sheenvale::nets
