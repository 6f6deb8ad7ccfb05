#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "keel/core/disc/reader.hpp"
#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core::disc::detail {

struct OpenedDisc {
  std::unique_ptr<Reader> reader;
  /// The image's length, or the sum of the folder's file sizes.
  std::uint64_t size = 0;
};

/// Picks the reader of a disc path: "iso" files through the UDF reader, folders through their
/// listing. nullopt when the path is neither (its metadata fails, or it is no folder).
tl::expected<std::optional<OpenedDisc>, IoError> open_disc(const FileSystemView& view,
                                                           const std::filesystem::path& path);

}  // namespace keel::core::disc::detail
