#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::core {

/// What `load_state_file` found.
enum class StateFileLoad {
  Read,      ///< the file was read and `accept` took it
  Missing,   ///< there is no file: the one quiet "nothing saved"
  SetAside,  ///< unreadable or damaged; moved to a ".bad" name, so the next write is safe
  Kept,      ///< unreadable or damaged and it could not be moved: do not write over it
};

/// Reads a small state file of at most `cap` bytes and hands its text to `accept`, which
/// returns false for a damaged file. A file that cannot be read (other than a missing one), is
/// larger than `cap` or is refused is set aside (`set_aside`, with `mode` for its copy) and a
/// warning names the file, never its content. Runs on the caller's thread.
StateFileLoad load_state_file(const FileSystemView& view, const std::filesystem::path& path,
                              std::uint64_t cap,
                              const std::function<bool(std::string_view)>& accept,
                              std::uint32_t mode = kDefaultFileMode);

}  // namespace keel::core
