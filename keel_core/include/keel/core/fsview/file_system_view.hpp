#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core {

/// The kind of a directory entry or path; symbolic links are never followed.
enum class FsKind {
  File,     ///< a regular file
  Dir,      ///< a folder
  Symlink,  ///< a symbolic link (not followed)
  Other,    ///< FIFOs, sockets, devices
};

/// One entry of a folder listing.
struct FsEntry {
  /// Modification time in ms since the Unix epoch; none when the OS reports no valid time.
  std::optional<std::int64_t> mtime_ms;
  /// Birth (creation) time in ms since the Unix epoch; none when the file system has none.
  std::optional<std::int64_t> birth_ms;
  /// The entry's file name without folder; an OS name, not necessarily UTF-8.
  std::string name;
  /// Size in bytes as the OS reports it (for a symbolic link: the link's own size).
  std::uint64_t size = 0;
  /// A hidden attribute of the file system; `OsFileSystem` always reports false.
  bool hidden = false;
  FsKind kind = FsKind::Other;

  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

/// What `FileSystemView::metadata` reports about one path (a final link is not followed).
struct FsMetadata {
  std::optional<std::int64_t> birth_ms;
  std::uint64_t size = 0;
  /// Modification time in ms since the Unix epoch; 0 when the OS reports no valid time.
  std::int64_t mtime_ms = 0;
  bool hidden = false;
  FsKind kind = FsKind::Other;

  friend bool operator==(const FsMetadata&, const FsMetadata&) = default;
};

/// Mode of a file created by `write_atomic` when the caller names none; the process umask is
/// taken off it as usual.
inline constexpr std::uint32_t kDefaultFileMode = 0666;
/// Mode for files that hold a token, a password or a key.
inline constexpr std::uint32_t kSecretFileMode = 0600;

/// The bytes of a text, for `write_atomic`.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Milliseconds since the Unix epoch of an OS time given as seconds and nanoseconds (both may
/// be negative): the nearest millisecond, halves upward, clamped to the signed 64-bit range.
std::int64_t ms_from_os_time(std::int64_t sec, std::int64_t nsec) noexcept;

/// All file access of the library, the state files and the settings store goes through this
/// interface, so they can run against a fake. Operations block; async callers run them on the
/// blocking pool. Implementations may be used from several threads at once. No operation
/// logs, except `write_atomic` when the folder sync after a rename fails.
class FileSystemView {
 public:
  virtual ~FileSystemView() = default;

  /// The entries of a folder in the OS's order. Entries that vanish while listed are skipped;
  /// any other failure ends the listing with that error.
  virtual tl::expected<std::vector<FsEntry>, IoError> read_dir(
      const std::filesystem::path& dir) const = 0;
  /// Status of the path itself (lstat).
  virtual tl::expected<FsMetadata, IoError> metadata(const std::filesystem::path& path) const = 0;
  /// The absolute path with every link, "." and ".." resolved (realpath).
  virtual tl::expected<std::filesystem::path, IoError> canonicalize(
      const std::filesystem::path& path) const = 0;
  /// A range source over a regular file; its length is the size at open time. Anything but a
  /// regular file fails with invalid-input "not a regular file".
  virtual tl::expected<RangeSourcePtr, IoError> open_read(
      const std::filesystem::path& path) const = 0;
  /// Succeeds when the path can be opened for reading and is a regular file.
  virtual tl::expected<void, IoError> settle_open_test(const std::filesystem::path& path) const = 0;
  /// The whole file, at most `cap` bytes; a longer one fails with invalid-data
  /// "file too large".
  virtual tl::expected<std::vector<std::uint8_t>, IoError> read_file(
      const std::filesystem::path& path, std::uint64_t cap) const = 0;
  /// Replaces `path` with `bytes` or leaves it unchanged: writes path + ".tmp" (created fresh
  /// with `mode` less the umask, never through a link), syncs it, renames it over `path`, then
  /// syncs the folder. Two writers of one path at the same time are not supported.
  virtual tl::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::uint32_t mode = kDefaultFileMode) const = 0;
  /// Creates the folder and every missing parent (0777 less the umask); an existing folder is
  /// success.
  virtual tl::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) const = 0;
  /// Deletes one file (not a folder).
  virtual tl::expected<void, IoError> remove_file(const std::filesystem::path& path) const = 0;
  /// Moves a file to a new name on the same file system, replacing a file of that name. Used to
  /// set aside a file too large to be read.
  virtual tl::expected<void, IoError> rename(const std::filesystem::path& from,
                                             const std::filesystem::path& to) const = 0;
};

}  // namespace keel::core
