#pragma once

// Splitting the protocol texts of clients (codec lists, key names); their ASCII case
// helpers are keel/core/ascii.hpp.

#include <string_view>
#include <vector>

namespace keel::server::platform::detail {

/// The pieces of `s` between the separators; "" gives one empty piece.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace keel::server::platform::detail
