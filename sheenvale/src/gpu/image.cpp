/*
 * Makes host-mapped buffers and 2D images on the GPU and moves pixels between them. Buffer::make()
 * and Image::make() build into an object that already holds its device, so an early return lets
 * the destructor release whatever exists so far. An image leaves make() cleared and in the general
 * layout. upload_now() and read_now() go through a temporary staging Buffer and a Commands object,
 * and on success they return after waiting for the GPU. Texel sizes, Vulkan formats and names come
 * from one table indexed by PixelFormat.
 */
#include "sheenvale/gpu/image.hpp"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "sheenvale/gpu/commands.hpp"

namespace sheenvale::gpu {
namespace {

struct FormatRow {
  PixelFormat format;
  VkFormat vk;
  std::size_t bytes;
  const char* name;
};

// row() indexes by the enumerator's numeric value without looking at the format column, so rows
// must stand in the order of PixelFormat, and a new format needs its row at the matching place.
constexpr FormatRow kFormats[] = {
    {PixelFormat::R16Unorm, VK_FORMAT_R16_UNORM, 2, "R16Unorm"},
    {PixelFormat::RG16Unorm, VK_FORMAT_R16G16_UNORM, 4, "RG16Unorm"},
    {PixelFormat::R16Float, VK_FORMAT_R16_SFLOAT, 2, "R16Float"},
    {PixelFormat::RGBA16Float, VK_FORMAT_R16G16B16A16_SFLOAT, 8, "RGBA16Float"},
    {PixelFormat::R8Unorm, VK_FORMAT_R8_UNORM, 1, "R8Unorm"},
    {PixelFormat::RG8Unorm, VK_FORMAT_R8G8_UNORM, 2, "RG8Unorm"},
};

const FormatRow& row(PixelFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

// Memory for `req` of the first kind in `kinds` the device has.
tl::expected<VkDeviceMemory, EnhanceError> allocate(
    const Device& device, const VkMemoryRequirements& req,
    std::initializer_list<VkMemoryPropertyFlags> kinds, const char* what) {
  std::optional<std::uint32_t> type;
  // The first match sticks, so kinds go from preferred to acceptable. Only a missing type moves on
  // to the next kind; a failed allocation is returned as an error.
  for (VkMemoryPropertyFlags kind : kinds) {
    if (!type) type = device.memory_type(req.memoryTypeBits, kind);
  }
  if (!type)
    return tl::make_unexpected(
        EnhanceError(std::string("The GPU has no memory for ") + what + "."));
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateMemory(device.handle(), &alloc, nullptr, &memory); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error(std::string("Allocating memory for ") + what, r));
  }
  // The caller owns this memory and has to store it where a destructor will free it.
  return memory;
}

}  // namespace

std::size_t bytes_per_texel(PixelFormat format) noexcept { return row(format).bytes; }
VkFormat vk_format(PixelFormat format) noexcept { return row(format).vk; }
const char* format_name(PixelFormat format) noexcept { return row(format).name; }

tl::expected<std::unique_ptr<Buffer>, EnhanceError> Buffer::make(std::shared_ptr<Device> device,
                                                                 std::size_t bytes) {
  std::unique_ptr<Buffer> b(new Buffer());
  // Set before the first return, since ~Buffer() goes through device_.
  b->device_ = device;
  b->size_ = bytes;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan refuses a buffer of size 0. size_ keeps the size asked for, so a request for 0 bytes
  // reserves 4 while size_ stays 0.
  info.size = std::max<std::size_t>(bytes, 4);
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkDevice dev = device->handle();
  if (VkResult r = vkCreateBuffer(dev, &info, nullptr, &b->buffer_); r != VK_SUCCESS) {
    b->buffer_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a GPU buffer", r));
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(dev, b->buffer_, &req);
  // Cached memory first: read-backs from uncached memory are slow on discrete cards.
  constexpr VkMemoryPropertyFlags kMapped =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  auto memory = allocate(*device, req, {kMapped | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, kMapped},
                         "buffers the processor maps");
  if (!memory) return tl::make_unexpected(memory.error());
  b->memory_ = *memory;
  vkBindBufferMemory(dev, b->buffer_, b->memory_, 0);
  void* mapped = nullptr;
  // Mapped once for the buffer's whole life. Coherent memory needs no flush or invalidate calls,
  // and freeing the memory ends the mapping.
  if (VkResult r = vkMapMemory(dev, b->memory_, 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS) {
    return tl::make_unexpected(vk_error("Mapping a GPU buffer", r));
  }
  b->mapped_ = static_cast<std::byte*>(mapped);
  return b;
}

Buffer::~Buffer() {
  VkDevice dev = device_->handle();
  // The buffer goes before the memory bound to it. After a failed make() the handles not reached
  // are null and skipped.
  if (buffer_) vkDestroyBuffer(dev, buffer_, nullptr);
  if (memory_) vkFreeMemory(dev, memory_, nullptr);
}

std::size_t Image::bytes() const noexcept {
  // Rows are counted without padding. Widening before multiplying matters: 16384 x 16384 at 8
  // bytes is 2147483648, one more than a 32-bit int holds.
  return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) *
         bytes_per_texel(format_);
}

tl::expected<std::unique_ptr<Image>, EnhanceError> Image::make(std::shared_ptr<Device> device,
                                                               PixelFormat format, int width,
                                                               int height) {
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    return tl::make_unexpected(EnhanceError("A GPU image of " + std::to_string(width) + "x" +
                                            std::to_string(height) + " cannot be made."));
  }
  VkDevice dev = device->handle();
  VkFormatProperties props;
  vkGetPhysicalDeviceFormatProperties(device->physical(), vk_format(format), &props);
  const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // All three uses must be supported together: storage image, sampling, and sampling with linear
  // filtering. The test comes before creation, so an unsupported format gets an error that names
  // it.
  if ((props.optimalTilingFeatures & needed) != needed) {
    return tl::make_unexpected(EnhanceError(std::string("This GPU cannot use ") +
                                            format_name(format) + " images in kernels."));
  }
  std::unique_ptr<Image> img(new Image());
  img->device_ = device;
  img->format_ = format;
  img->width_ = width;
  img->height_ = height;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = vk_format(format);
  info.extent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Contents and layout are undefined at first; the clear at the end of this function settles
  // both.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (VkResult r = vkCreateImage(dev, &info, nullptr, &img->image_); r != VK_SUCCESS) {
    img->image_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a GPU image", r));
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev, img->image_, &req);
  // Kind 0 asks for no property, so where device-local memory is not on offer the first type the
  // image allows is taken.
  auto memory = allocate(*device, req, {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0}, "images");
  if (!memory) return tl::make_unexpected(memory.error());
  img->memory_ = *memory;
  // Memory has to be bound before a view of the image can be created.
  vkBindImageMemory(dev, img->image_, img->memory_, 0);
  VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = img->image_;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = info.format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (VkResult r = vkCreateImageView(dev, &view, nullptr, &img->view_); r != VK_SUCCESS) {
    img->view_ = VK_NULL_HANDLE;
    return tl::make_unexpected(vk_error("Making a GPU image view", r));
  }

  // Into the general layout once, cleared, so every later step may read, write or copy it.
  auto commands = Commands::make(device);
  // commands is declared after img, so on an early return it is destroyed before the image it
  // refers to.
  if (!commands) return tl::make_unexpected(commands.error());
  if (auto began = (*commands)->begin(); !began) return tl::make_unexpected(began.error());
  (*commands)->clear(*img);
  if (auto done = (*commands)->submit(); !done) return tl::make_unexpected(done.error());
  // The image is handed out only once the clear has finished, so callers need not synchronise with
  // it.
  if (auto done = (*commands)->wait(); !done) return tl::make_unexpected(done.error());
  return img;
}

// The view goes before its image, and the image before the memory it is bound to.
Image::~Image() {
  VkDevice dev = device_->handle();
  if (view_) vkDestroyImageView(dev, view_, nullptr);
  if (image_) vkDestroyImage(dev, image_, nullptr);
  if (memory_) vkFreeMemory(dev, memory_, nullptr);
}

// The pointer must lead to image.bytes() tightly packed bytes. The staging buffer is a local that
// the GPU reads until the copy ends, which is why this has to wait before it returns.
tl::expected<void, EnhanceError> upload_now(Image& image, const void* bytes) {
  auto staging = Buffer::make(image.device(), image.bytes());
  if (!staging) return tl::make_unexpected(staging.error());
  std::memcpy((*staging)->data(), bytes, image.bytes());
  auto commands = Commands::make(image.device());
  if (!commands) return tl::make_unexpected(commands.error());
  if (auto began = (*commands)->begin(); !began) return tl::make_unexpected(began.error());
  (*commands)->upload(**staging, 0, image);
  if (auto done = (*commands)->submit(); !done) return tl::make_unexpected(done.error());
  return (*commands)->wait();
}

tl::expected<std::vector<std::byte>, EnhanceError> read_now(const Image& image) {
  auto staging = Buffer::make(image.device(), image.bytes());
  if (!staging) return tl::make_unexpected(staging.error());
  auto commands = Commands::make(image.device());
  if (!commands) return tl::make_unexpected(commands.error());
  if (auto began = (*commands)->begin(); !began) return tl::make_unexpected(began.error());
  (*commands)->download(image, **staging, 0);
  if (auto done = (*commands)->submit(); !done) return tl::make_unexpected(done.error());
  if (auto done = (*commands)->wait(); !done) return tl::make_unexpected(done.error());
  // The staging bytes are complete only after the wait. They are copied out because the mapping
  // ends with the staging buffer.
  const std::byte* from = (*staging)->data();
  return std::vector<std::byte>(from, from + image.bytes());
}

}  // namespace sheenvale::gpu
