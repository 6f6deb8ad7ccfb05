#pragma once

// The lenient value rules shared by the item and stream mappings.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"

namespace keel::server::jellyfin_source::map::detail {

using core::json::Value;

/// The member's value, or null when `v` is no object or lacks it.
inline const Value& member(const Value& v, std::string_view key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  const auto it = v.find(std::string(key));
  return it == v.end() ? kNull : *it;
}

inline std::optional<std::string> text(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

inline std::optional<std::string> filled_text(const Value& v) {
  auto t = text(v);
  if (t && t->empty()) return std::nullopt;
  return t;
}

/// A non-negative whole number as written, or any other number rounded half away from zero
/// when not negative; kept only up to `max`.
inline std::optional<std::uint64_t> size_below(const Value& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return std::nullopt;
    return u;
  }
  if (!v.is_number()) return std::nullopt;
  const double d = std::round(v.get<double>());
  // 2^64 as a double; anything at or above it cannot be held.
  if (!(d >= 0) || d >= 18446744073709551616.0) return std::nullopt;
  const auto u = static_cast<std::uint64_t>(d);
  if (u > max) return std::nullopt;
  return u;
}

inline std::optional<std::uint64_t> size(const Value& v) {
  return size_below(v, std::numeric_limits<std::uint64_t>::max());
}

inline std::optional<std::uint32_t> count(const Value& v) {
  const auto u = size_below(v, std::numeric_limits<std::uint32_t>::max());
  if (!u) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

inline std::optional<std::int64_t> integer(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<double> real(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

/// 100-nanosecond ticks as milliseconds.
inline std::optional<std::uint64_t> ticks(const Value& v) {
  const auto i = integer(v);
  if (!i || *i <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i) / 10000;
}

inline bool flag(const Value& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace keel::server::jellyfin_source::map::detail
