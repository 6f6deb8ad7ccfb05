#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/disc/reader.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core::disc {

/// Cap of one navigation file read from a disc folder (8 MiB).
inline constexpr std::uint64_t kMaxFolderNavigationFile = 8ull * 1024 * 1024;

/// True when the folder (given with its own listing) holds a "BDMV" folder with an
/// "index.bdmv" file in it. Only the first "BDMV" folder of the listing is looked at; listing
/// failures count as no disc.
bool is_disc_folder(const FileSystemView& view, const std::filesystem::path& folder,
                    const std::vector<FsEntry>& listing);

/// True when any component of the path is "BDMV" (any ASCII case).
bool is_inside_disc(const std::filesystem::path& path);

/// True when the extension of the last component is "bdmv" (any ASCII case): a name that
/// `listed_name` made.
bool is_folder_name(const std::filesystem::path& path_or_name);

/// True when the extension of the last component is "iso" (any ASCII case): the path is read
/// as a disc image.
bool is_image_path(const std::filesystem::path& path);

/// The name under which the catalogue lists a disc folder: its own name + ".bdmv", or, when
/// `alone` is false and its parent holds more than one disc folder, the parent's name, " - ",
/// its own name and ".bdmv". Absent when the folder has no UTF-8 name.
std::optional<std::string> listed_name(const FileSystemView& view,
                                       const std::filesystem::path& folder, bool alone);

/// Every file under the disc folder's "BDMV", "AACS" and "CERTIFICATE" folders (any case), at
/// most eight folders deep, sorted by `rel_path` in byte order. Names that are not UTF-8 are
/// left out.
tl::expected<std::vector<DiscFile>, IoError> files(const FileSystemView& view,
                                                   const std::filesystem::path& folder);

/// The disc folder as one file: size summed, newest modification, oldest birth, kind File.
/// Fails with not-found "the folder has no BDMV/index.bdmv" when it has no index.
tl::expected<FsMetadata, IoError> stat(const FileSystemView& view,
                                       const std::filesystem::path& folder);

/// The `Reader` of a disc folder, answering lookups from the listing it was made with. Lives
/// within one call; `view` must outlive it.
class FolderReader final : public Reader {
 public:
  FolderReader(std::vector<DiscFile> files, const FileSystemView& view, std::filesystem::path root)
      : files_(std::move(files)), view_(view), root_(std::move(root)) {}

  /// At most `kMaxFolderNavigationFile` bytes; a longer file fails with "file too large".
  tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> read(
      std::string_view rel_path) const override;
  tl::expected<std::vector<std::string>, IoError> list(std::string_view rel_folder) const override;
  tl::expected<std::optional<std::vector<ClipExtent>>, IoError> clip(
      std::string_view name) const override;

  const std::vector<DiscFile>& files() const { return files_; }

 private:
  const DiscFile* find(std::string_view rel_path) const;
  std::filesystem::path full_path(const DiscFile& file) const;

  std::vector<DiscFile> files_;
  const FileSystemView& view_;
  std::filesystem::path root_;
};

}  // namespace keel::core::disc
