#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"

namespace sheenvale::gpu {

/// The pixel formats of the picture stages; unorm formats read and write 0 to 1 in kernels.
enum class PixelFormat { R16Unorm, RG16Unorm, R16Float, RGBA16Float, R8Unorm, RG8Unorm };

std::size_t bytes_per_texel(PixelFormat format) noexcept;
VkFormat vk_format(PixelFormat format) noexcept;
const char* format_name(PixelFormat format) noexcept;

/// A buffer the processor maps for the whole of its life: uploads and read-backs go through it.
class Buffer {
 public:
  static tl::expected<std::unique_ptr<Buffer>, EnhanceError> make(std::shared_ptr<Device> device,
                                                                  std::size_t bytes);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  VkBuffer handle() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return size_; }
  std::byte* data() noexcept { return mapped_; }

 private:
  Buffer() = default;
  std::shared_ptr<Device> device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  std::byte* mapped_ = nullptr;
  std::size_t size_ = 0;
};

/// A 2-D image in device memory, one mip level, usable as a storage image, a sampled image and
/// a copy source and target. It stays in the general layout from its creation on, cleared to 0.
class Image {
 public:
  static tl::expected<std::unique_ptr<Image>, EnhanceError> make(std::shared_ptr<Device> device,
                                                                 PixelFormat format, int width,
                                                                 int height);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  VkImage handle() const noexcept { return image_; }
  VkImageView view() const noexcept { return view_; }
  PixelFormat format() const noexcept { return format_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  const std::shared_ptr<Device>& device() const noexcept { return device_; }
  /// Bytes of the tightly packed texels.
  std::size_t bytes() const noexcept;

 private:
  Image() = default;
  std::shared_ptr<Device> device_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  PixelFormat format_ = PixelFormat::R16Unorm;
  int width_ = 0;
  int height_ = 0;
};

/// Writes `bytes` tightly packed texels into `image` and waits (constant textures, tests).
tl::expected<void, EnhanceError> upload_now(Image& image, const void* bytes);
/// The image's tightly packed texels, waited for (tests).
tl::expected<std::vector<std::byte>, EnhanceError> read_now(const Image& image);

}  // namespace sheenvale::gpu
