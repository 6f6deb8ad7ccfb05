/*
 * Loads a saved state file, lets the caller's accept function judge its content, and sets a file
 * that cannot be used aside so that it is not lost. The result tells whether it was read, missing,
 * set aside or left in place.
 */
#include "keel/core/fsview/state_file.hpp"

#include <spdlog/spdlog.h>

#include <string>

#include "keel/core/fsview/set_aside.hpp"
#include "keel/core/log.hpp"

namespace keel::core {

StateFileLoad load_state_file(const FileSystemView& view, const std::filesystem::path& path,
                              std::uint64_t cap,
                              const std::function<bool(std::string_view)>& accept,
                              std::uint32_t mode) {
  auto bytes = view.read_file(path, cap);
  if (!bytes && bytes.error().kind() == IoErrorKind::NotFound) return StateFileLoad::Missing;
  if (bytes) {
    // The text is a view into bytes, so accept must copy whatever it wants to keep after this
    // call.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (accept(text)) return StateFileLoad::Read;
  }
  const std::string name = path.filename().string();
  // Refused content is written out from memory; a file that could not be read, one over the cap
  // included, is renamed instead.
  auto kept = bytes ? set_aside(view, path, *bytes, mode) : set_aside_unread(view, path);
  if (!kept) {
    KEEL_WARN("{} is unreadable and could not be set aside; it is left as it is error={}", name,
                 kept.error().text());
    return StateFileLoad::Kept;
  }
  KEEL_WARN("{} is unreadable; it was kept as {} and nothing saved is used", name,
               kept->filename().string());
  return StateFileLoad::SetAside;
}

}  // namespace keel::core
