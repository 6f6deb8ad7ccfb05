#pragma once

// Reading a record straight from a pull reader when it is in the plain form this program
// writes, without a document: for records a state file holds once per file, where the
// document and field table of the strict reading cost more than the record. Every helper
// returns false on anything the strict reading might see otherwise (another type, a number out
// of range, an unknown or repeated key, the array form). The caller reads from a copy of its
// reader and, on false, reads the value again the strict way, which names the fault or accepts
// the other forms.

#include <array>
#include <bitset>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"

namespace keel::core::json::plain {

inline bool is(Reader& r, Reader::Kind kind) {
  const auto k = r.peek();
  return k && *k == kind;
}

/// A whole number that fits `T`.
template <class T>
bool plain_uint(Reader& r, T& out) {
  Reader::Number n;
  if (!is(r, Reader::Kind::Number) || !r.read_number(n)) return false;
  if (n.form != Reader::Number::Form::Unsigned || n.u > std::numeric_limits<T>::max()) {
    return false;
  }
  out = static_cast<T>(n.u);
  return true;
}

/// Any number, as the strict reading converts it.
inline bool plain_f64(Reader& r, double& out) {
  Reader::Number n;
  if (!is(r, Reader::Kind::Number) || !r.read_number(n)) return false;
  switch (n.form) {
    case Reader::Number::Form::Unsigned:
      out = static_cast<double>(n.u);
      break;
    case Reader::Number::Form::Signed:
      out = static_cast<double>(n.i);
      break;
    case Reader::Number::Form::Float:
      out = n.d;
      break;
  }
  return true;
}

inline bool plain_text(Reader& r, std::string& out) {
  return is(r, Reader::Kind::String) && r.read_string(out);
}

/// A text into anything a `std::string` assigns to (`PooledText`, `OptText`, ...).
template <class T>
bool plain_text_into(Reader& r, T& out) {
  std::string text;
  if (!plain_text(r, text)) return false;
  out = std::move(text);
  return true;
}

/// Null empties `out` (an optional, `OptText` or `OptPooledText`); else `read(r, out)`.
template <class Optional, class Read>
bool plain_or_null(Reader& r, Optional& out, Read&& read) {
  const auto k = r.peek();
  if (!k) return false;
  if (*k == Reader::Kind::Null) {
    out.reset();
    return r.read_null();
  }
  return read(r, out);
}

/// Null or a whole number that fits the optional's type (`std::optional`, `CompactOptional`).
template <class Optional>
bool plain_opt_uint(Reader& r, Optional& out) {
  return plain_or_null(r, out, [](Reader& rr, Optional& o) {
    typename Optional::value_type x{};
    if (!plain_uint(rr, x)) return false;
    o = x;
    return true;
  });
}

/// Null or a text.
template <class Optional>
bool plain_opt_text(Reader& r, Optional& out) {
  return plain_or_null(r, out, [](Reader& rr, Optional& o) { return plain_text_into(rr, o); });
}

/// A text of `texts`: its index.
inline bool plain_enum(Reader& r, std::span<const std::string_view> texts, std::size_t& index) {
  std::string t;
  if (!plain_text(r, t)) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == t) {
      index = i;
      return true;
    }
  }
  return false;
}

/// An array whose elements `each()` reads.
template <class Each>
bool plain_array(Reader& r, Each&& each) {
  if (!is(r, Reader::Kind::Array) || !r.begin_array()) return false;
  while (r.next_element()) {
    if (!each()) return false;
  }
  return !r.failed();
}

/// An array whose elements `read(r, element)` reads, into `out` (a `std::vector` or anything
/// one assigns to, as `RareList`), sized as the strict reading sizes it: one slot an element.
template <class Out, class Read>
bool plain_list(Reader& r, Out& out, Read&& read) {
  std::vector<typename Out::value_type> list;
  if (!plain_array(r, [&] { return read(r, list.emplace_back()); })) return false;
  list.shrink_to_fit();
  out = std::move(list);
  return true;
}

/// An object of `keys`, each at most once and the `required` ones present; `field(k)` reads
/// the value of key k. An unknown key is left to the strict reading: it ignores them, but
/// refuses one named twice.
template <std::size_t N, class Field>
bool plain_object(Reader& r, const std::array<std::string_view, N>& keys, std::bitset<N> required,
                  Field&& field) {
  if (!is(r, Reader::Kind::Object) || !r.begin_object()) return false;
  std::bitset<N> seen;
  std::string key;
  while (r.next_key(key)) {
    std::size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N || seen[k]) return false;
    seen[k] = true;
    if (!field(k)) return false;
  }
  return !r.failed() && (seen & required) == required;
}

/// A rare nested record: read as a document (keys named twice refused) and converted by
/// `get`, its strict reading.
template <class T, class Get>
bool plain_document(Reader& r, T& out, Get&& get) {
  Value v;
  if (!r.read_value(v, true)) return false;
  auto x = get(v);
  if (!x) return false;
  out = std::move(*x);
  return true;
}

}  // namespace keel::core::json::plain
