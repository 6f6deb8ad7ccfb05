#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keel/core/disc/reader.hpp"
#include "keel/core/disc/udf.hpp"

namespace keel::core::disc {

/// The `Reader` of a disc image. Every `ClipExtent` it gives names `image_path`. What it has
/// looked up (folders, clips) it remembers, so a playlist naming one clip many times costs one
/// lookup.
class ImageReader final : public Reader {
 public:
  ImageReader(udf::UdfVolume volume, std::filesystem::path image_path)
      : volume_(std::move(volume)), image_path_(std::move(image_path)) {}

  tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> read(
      std::string_view rel_path) const override;
  tl::expected<std::vector<std::string>, IoError> list(std::string_view rel_folder) const override;
  /// Extents that reach past the file's length are cut at the length; extents that overlap
  /// are refused.
  tl::expected<std::optional<std::vector<ClipExtent>>, IoError> clip(
      std::string_view name) const override;

  const udf::UdfVolume& volume() const { return volume_; }

 private:
  using ClipAnswer = std::optional<std::vector<ClipExtent>>;
  struct Clips {
    std::mutex mutex;
    std::map<std::string, ClipAnswer> by_name;  // ASCII-lowered
  };

  tl::expected<ClipAnswer, IoError> find_clip(std::string_view name) const;

  udf::UdfVolume volume_;
  std::filesystem::path image_path_;
  std::shared_ptr<Clips> clips_ = std::make_shared<Clips>();
};

}  // namespace keel::core::disc
