#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/server/api/error.hpp"

/// Opening a file the server serves: only regular files strictly below a library folder or
/// the cache, checked on their canonical form before and after the open.
namespace keel::server::api::safe_open {

struct NotAllowed {};
struct NotFound {};
struct Io {
  core::IoError error;
};
/// Why a served file was not opened.
using OpenError = std::variant<NotAllowed, NotFound, Io>;

struct Authorized {
  std::filesystem::path path;
  bool in_cache = false;
  /// The library folder's index; none for the cache.
  std::optional<std::size_t> folder;
};

struct OpenedFile {
  core::FsMetadata metadata;
  std::filesystem::path path;
  bool in_cache = false;
  std::optional<std::size_t> folder;
  core::RangeSourcePtr file;
};

/// The canonical path of a servable file, or `PathNotAllowed` for every refusal.
core::Result<Authorized> authorize_with(bool ignore_case, bool windows_names,
                                        const core::PathPolicy& policy,
                                        const core::FileSystemView& fs,
                                        const std::filesystem::path& path);

/// Authorises and opens `path`. The opened descriptor must be the authorised file itself (same
/// device and inode), so a swap between the check and the open is refused.
tl::expected<OpenedFile, OpenError> open_authorized_with(bool ignore_case, bool windows_names,
                                                         const core::PathPolicy& policy,
                                                         const core::FileSystemView& fs,
                                                         const std::filesystem::path& path);

/// Whether Windows treats this one path component specially (device names, reserved bytes).
bool is_windows_special(std::string_view component);

/// 404 "no such file" for a refusal or a missing file; 500 (logged) for other I/O errors.
ApiError to_api_error(const OpenError& e);

}  // namespace keel::server::api::safe_open
