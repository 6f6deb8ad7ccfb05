#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keel::server::api::enhanced::detail {

/// One leading "+", then one or more decimal digits whose value is at most `max`.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

/// The "&"-separated pieces of a query, in order, to `visit` until it answers true.
template <class Visit>
bool any_piece(std::string_view query, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    if (visit(query.substr(start, end == std::string_view::npos ? query.npos : end - start))) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace keel::server::api::enhanced::detail
