#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core {

/// Keeps the bytes of a damaged state file under a new name in the same folder, then removes
/// the damaged file. The new name is the file name with ".bad" appended, or, when that is
/// taken, ".bad.1", ".bad.2", ...: an earlier copy is never overwritten. The copy is written
/// with `write_atomic` and `mode` (pass `kSecretFileMode` for files holding secrets).
/// Returns the new path. A failure of either step ends the operation with that step's error;
/// when the removal fails, the copy stays and so does the damaged file.
tl::expected<std::filesystem::path, IoError> set_aside(const FileSystemView& view,
                                                       const std::filesystem::path& damaged,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t mode = kDefaultFileMode);

/// Sets aside a damaged file whose bytes were not read (it is too large to read): moves it to
/// the next free ".bad" name with the view's `rename`. Returns the new path.
tl::expected<std::filesystem::path, IoError> set_aside_unread(const FileSystemView& view,
                                                              const std::filesystem::path& damaged);

}  // namespace keel::core
