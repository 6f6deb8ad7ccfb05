#pragma once

#include <filesystem>

#include "keel/core/disc/reader.hpp"
#include "keel/core/disc/udf.hpp"

namespace keel::core::disc {

/// The `Reader` of a disc image. Every `ClipExtent` it gives names `image_path`.
class ImageReader final : public Reader {
 public:
  ImageReader(udf::UdfVolume volume, std::filesystem::path image_path)
      : volume_(std::move(volume)), image_path_(std::move(image_path)) {}

  tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> read(
      std::string_view rel_path) const override;
  tl::expected<std::vector<std::string>, IoError> list(std::string_view rel_folder) const override;
  /// Extents that reach past the file's length are cut at the length.
  tl::expected<std::optional<std::vector<ClipExtent>>, IoError> clip(
      std::string_view name) const override;

  const udf::UdfVolume& volume() const { return volume_; }

 private:
  udf::UdfVolume volume_;
  std::filesystem::path image_path_;
};

}  // namespace keel::core::disc
