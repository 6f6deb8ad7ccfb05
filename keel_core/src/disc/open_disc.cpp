/*
 * Chooses between the image and the folder reader for a path and reports the total size with it.
 * The file ending is tested first, so the path's metadata is looked up only for paths that do not
 * end in "iso".
 */
#include "disc/open_disc.hpp"

#include <limits>

#include "disc/bytes.hpp"
#include "keel/core/disc/folder.hpp"
#include "keel/core/disc/image_reader.hpp"
#include "keel/core/disc/udf.hpp"

namespace keel::core::disc::detail {

tl::expected<std::optional<OpenedDisc>, IoError> open_disc(const FileSystemView& view,
                                                           const std::filesystem::path& path) {
  if (is_image_path(path)) {
    auto source = view.open_read(path);
    if (!source) return tl::unexpected(source.error());
    // Must be read before the source is moved into udf::open.
    const std::uint64_t size = (*source)->len();
    auto volume = udf::open(std::move(*source));
    if (!volume) return tl::unexpected(volume.error());
    return OpenedDisc{std::make_unique<ImageReader>(std::move(*volume), path), size};
  }
  auto meta = view.metadata(path);
  if (!meta || meta->kind != FsKind::Dir) return std::nullopt;
  auto list = files(view, path);
  // An unreadable folder is an error, unlike a path that is no folder.
  if (!list) return tl::unexpected(list.error());
  std::uint64_t size = 0;
  for (const DiscFile& f : *list) {
    // Saturates at the largest value when the sum overflows.
    size = add(size, f.size).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  return OpenedDisc{std::make_unique<FolderReader>(std::move(*list), view, path), size};
}

}  // namespace keel::core::disc::detail
