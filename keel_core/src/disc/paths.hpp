#pragma once

#include <optional>
#include <string_view>

namespace keel::core::disc::detail {

/// The last component of a path ("a/b/" gives "b"); none for "", "/", "." and a path ending
/// in "..". "." components are ignored.
inline std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view comp = path.substr(i, slash - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

/// The path without its last component ("a/b" gives "a", "/a" gives "/", "a" gives "");
/// none for "", "/" and ".".
inline std::optional<std::string_view> parent(std::string_view path) {
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "." || p.ends_with("/.")) {
      p.remove_suffix(1);
      continue;
    }
    break;
  }
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  std::string_view up = p.substr(0, slash);
  while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
  if (up.empty()) return path.substr(0, 1);  // the root
  return up;
}

/// The text after the last "." of the last component; a leading "." starts none.
inline std::optional<std::string_view> extension(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace keel::core::disc::detail
