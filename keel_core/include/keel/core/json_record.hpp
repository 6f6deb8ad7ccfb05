#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"

namespace keel::core::json {

/// Reads the record under the cursor of a pull reader, for state files whose records have
/// required keys. Object form: keys matched exactly, a key given twice fails ("duplicate field
/// `k`"), unknown keys have their value skipped, and the first `required` keys must appear
/// ("missing field `k`"). Array form: the values by key position, at least `min_array` and at
/// most N of them. Anything else fails with "expected struct <name>". `field(k)` reads the
/// value of key k under the cursor and returns false on failure (having failed the reader).
template <std::size_t N, class Field>
bool read_record(Reader& r, std::string_view name, const std::array<std::string_view, N>& keys,
                 std::size_t required, std::size_t min_array, Field&& field) {
  static_assert(N <= 64);
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Reader::Kind::Object) {
    r.begin_object();
    std::bitset<N> seen;
    std::string key;
    while (r.next_key(key)) {
      std::size_t k = 0;
      while (k < N && keys[k] != key) ++k;
      if (k == N) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen[k]) {
        r.fail_here(duplicate_field(keys[k]));
        return false;
      }
      seen[k] = true;
      if (!field(k)) return false;
    }
    if (r.failed()) return false;
    for (std::size_t k = 0; k < required; ++k) {
      if (!seen[k]) {
        r.fail_here(missing_field(keys[k]));
        return false;
      }
    }
    return true;
  }
  if (*kind == Reader::Kind::Array) {
    r.begin_array();
    for (std::size_t k = 0; k < N; ++k) {
      if (!r.next_element()) {
        if (r.failed()) return false;
        if (k >= min_array) return true;
        r.fail_here(invalid_length(k, "struct " + std::string(name)));
        return false;
      }
      if (!field(k)) return false;
    }
    if (r.next_element()) {
      r.fail_here(invalid_length(N + 1, "fewer elements in array"));
      return false;
    }
    return !r.failed();
  }
  r.fail_value("expected struct " + std::string(name));
  return false;
}

}  // namespace keel::core::json
