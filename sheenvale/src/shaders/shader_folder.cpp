/*
 * Finds the folder that holds the shaders. A non-empty override wins at once; otherwise folders
 * near the resolved executable are tried in order, and the first with the marker file that others
 * cannot write to is taken.
 */
#include "sheenvale/shaders/shader_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace sheenvale {
namespace {

namespace fs = std::filesystem;

// Someone else could put a shader of their own here, and its kernels run on our device.
bool writable_by_others(const fs::path& folder) {
  struct stat st {};
  // A folder that cannot be examined counts as writable, so it is passed over.
  if (::stat(folder.c_str(), &st) != 0) return true;
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && st.st_gid != ::getegid();
}

}  // namespace

std::optional<fs::path> find_shader_directory(const std::optional<std::string>& env_value,
                                              const fs::path& executable) {
  if (env_value && !env_value->empty()) return fs::path(*env_value);
  std::error_code ec;
  fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  const fs::path start = exe.parent_path();
  std::vector<fs::path> candidates = {start / ".." / "Resources" / "Shaders", start / "Shaders"};
  fs::path above = start;
  // For a program in /opt/app/bin this adds /opt/app/shaders/metal, /opt/shaders/metal and
  // /shaders/metal, then stops at the root.
  for (int i = 0; i < 6; ++i) {
    above = above.parent_path();
    candidates.push_back(above / "shaders" / "metal");
    if (above == above.root_path()) break;
  }
  for (const fs::path& c : candidates) {
    if (!fs::is_regular_file(c / kShaderMarker, ec)) continue;
    if (writable_by_others(c)) continue;
    return c.lexically_normal();
  }
  return std::nullopt;
}

std::optional<fs::path> shader_directory() {
  const char* env = std::getenv("VORELAN_SHADER_DIR");
  std::optional<std::string> value;
  if (env) value = env;
  // On Linux this link leads to the running program, and canonical() resolves it.
  return find_shader_directory(value, "/proc/self/exe");
}

}  // namespace sheenvale
