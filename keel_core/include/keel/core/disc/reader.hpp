#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/io_error.hpp"

namespace keel::core::disc {

/// One file of a disc folder.
struct DiscFile {
  /// Relative to the disc folder, "/"-joined, in the case found on disk.
  std::string rel_path;
  std::uint64_t size = 0;
  /// 0 when the file system reported no time.
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> birth_ms;

  bool operator==(const DiscFile&) const = default;
};

/// One run of bytes of a clip file: the clip file itself (disc folder) or a piece of the
/// disc image.
struct ClipExtent {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  bool operator==(const ClipExtent&) const = default;
};

/// A disc's files, wherever they are stored. Paths are relative to the disc root, "/"-separated
/// and matched without regard to ASCII case. Implementations block.
class Reader {
 public:
  virtual ~Reader() = default;

  /// The whole file; nullopt when there is no such file (or it is a folder).
  virtual tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> read(
      std::string_view rel_path) const = 0;
  /// Names (case as stored) of the files directly in the folder; folders are left out.
  virtual tl::expected<std::vector<std::string>, IoError> list(
      std::string_view rel_folder) const = 0;
  /// The runs of "BDMV/STREAM/<name>.m2ts"; nullopt when the clip is missing.
  virtual tl::expected<std::optional<std::vector<ClipExtent>>, IoError> clip(
      std::string_view name) const = 0;
};

}  // namespace keel::core::disc
