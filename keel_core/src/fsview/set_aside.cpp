/*
 * Moves a damaged file out of the way under a free name ending in .bad or .bad.N and returns that
 * name. When the content is already in memory it is written to the new name and the old file
 * removed; otherwise the file is renamed without being read.
 */
#include "keel/core/fsview/set_aside.hpp"

#include <string>

namespace keel::core {
namespace {

// Far more copies than anyone keeps; the bound only stops a runaway loop.
constexpr int kMaxCopies = 1000;

// The first of name.bad, name.bad.1, name.bad.2, ... that does not exist.
tl::expected<std::filesystem::path, IoError> free_bad_name(const FileSystemView& view,
                                                           const std::filesystem::path& damaged) {
  const auto name = damaged.filename();
  if (name.empty() || name == "." || name == "..") {
    return tl::make_unexpected(
        IoError::message(IoErrorKind::InvalidInput, "a file path needs a file name"));
  }
  // For state.json the candidates are state.json.bad, then state.json.bad.1 up to
  // state.json.bad.1000, which makes 1001 names.
  for (int n = 0; n <= kMaxCopies; ++n) {
    std::filesystem::path candidate = damaged;
    candidate += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    auto meta = view.metadata(candidate);
    if (meta) continue;
    // Only NotFound shows that a name is free. After another error something may still be there,
    // and the later write or rename would replace it.
    if (meta.error().kind() != IoErrorKind::NotFound) return tl::make_unexpected(meta.error());
    return candidate;
  }
  return tl::make_unexpected(IoError::message(
      IoErrorKind::AlreadyExists, "too many set-aside copies of this file already exist"));
}

}  // namespace

tl::expected<std::filesystem::path, IoError> set_aside(const FileSystemView& view,
                                                       const std::filesystem::path& damaged,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t mode) {
  auto target = free_bad_name(view, damaged);
  if (!target) return target;
  // The copy is complete before the original is removed, so a failed write loses nothing. If the
  // removal fails, both files remain and the caller gets the error.
  if (auto w = view.write_atomic(*target, bytes, mode); !w) return tl::make_unexpected(w.error());
  if (auto r = view.remove_file(damaged); !r) return tl::make_unexpected(r.error());
  return target;
}

tl::expected<std::filesystem::path, IoError> set_aside_unread(
    const FileSystemView& view, const std::filesystem::path& damaged) {
  auto target = free_bad_name(view, damaged);
  if (!target) return target;
  if (auto r = view.rename(damaged, *target); !r) return tl::make_unexpected(r.error());
  return target;
}

}  // namespace keel::core
