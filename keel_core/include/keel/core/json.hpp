#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/core/compact_optional.hpp"
#include "keel/core/opt_text.hpp"
#include "keel/core/pooled_text.hpp"
#include "keel/core/shared_text.hpp"

/// JSON for the whole program: a strict reader with positioned messages, record-reading helpers
/// whose messages follow one fixed wording ("invalid type: null, expected struct X",
/// "missing field `f`", ...), a lenient reader for records users send, and compact and pretty
/// writers that keep member order and write floats in their shortest round-trip form.
namespace keel::core::json {

/// A parsed document. Objects keep their members in document (or insertion) order.
using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Reading text

/// Failure of `parse`: a fixed message and the 1-based line and column (in bytes) where the
/// reader stopped. Column 0 means "before the first byte of the line" (e.g. empty input).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  /// message, then " at line L column C" when a line is known.
  std::string text() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct ParseOptions {
  /// Containers nested this deep are refused with "recursion limit exceeded"; one less passes.
  std::size_t recursion_limit = 128;
  /// Refuse an object that names a key twice ("duplicate field `k`"). When false the last
  /// value wins and the key keeps its first position.
  bool reject_duplicate_keys = false;
};

/// Parses exactly one JSON value; only space, tab, line feed and carriage return may surround
/// it. Whole numbers keep their exact value (unsigned when not negative, else signed; beyond
/// 64 bits they become floats); numbers with a fraction or exponent are doubles. Strings must
/// be valid UTF-8. "-0" reads as the float -0.0.
tl::expected<Value, ParseError> parse(std::string_view text, ParseOptions opts = {});

// ---------------------------------------------------------------------------------------------
// Messages of the record readers

/// Short description of a value as the messages name it: null, boolean `true`, integer `5`,
/// floating point `1.5`, string "ab", sequence, map.
std::string describe(const Value& v);
/// "invalid type: " + describe(v) + ", expected " + expected.
std::string invalid_type(const Value& v, std::string_view expected);
/// "invalid value: " + describe(v) + ", expected " + expected.
std::string invalid_value(const Value& v, std::string_view expected);
/// "invalid value: " + unexpected + ", expected " + expected, for an already described value.
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
/// "invalid length N, expected " + expected.
std::string invalid_length(std::size_t len, std::string_view expected);
/// "missing field `name`".
std::string missing_field(std::string_view name);
/// "duplicate field `name`".
std::string duplicate_field(std::string_view name);
/// "unknown variant `v`, expected `a`" / "expected `a` or `b`" / "expected one of `a`, `b`, `c`"
/// / "there are no variants".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> allowed);
/// The same wording for fields: "unknown field `f`, expected ...".
std::string unknown_field(std::string_view field, std::span<const std::string_view> allowed);
/// `s` quoted and escaped the way messages show texts ("a\"b", "\u{7}").
std::string debug_quote(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Strict typed getters. Integers must be whole JSON numbers in range; a float, even 1.0, is a
// type error. Messages: "invalid type: string \"x\", expected u16",
// "invalid value: integer `70000`, expected u16".

tl::expected<bool, std::string> get_bool(const Value& v);
tl::expected<std::uint8_t, std::string> get_u8(const Value& v);
tl::expected<std::uint16_t, std::string> get_u16(const Value& v);
tl::expected<std::uint32_t, std::string> get_u32(const Value& v);
tl::expected<std::uint64_t, std::string> get_u64(const Value& v);
tl::expected<std::int32_t, std::string> get_i32(const Value& v);
tl::expected<std::int64_t, std::string> get_i64(const Value& v);
/// Any JSON number (integers convert to the nearest double).
tl::expected<double, std::string> get_f64(const Value& v);
/// A text ("expected a string").
tl::expected<std::string, std::string> get_string(const Value& v);
/// A file-system path as text ("expected path string").
tl::expected<std::string, std::string> get_path(const Value& v);

/// Reads an optional member: null gives nullopt, anything else goes through `get`.
template <class Getter>
auto get_optional(const Value& v, Getter&& get)
    -> tl::expected<std::optional<typename decltype(get(v))::value_type>, std::string> {
  using T = typename decltype(get(v))::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = get(v);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

/// Reads a unit enumeration: its text, or an object with exactly one key (the text) whose value
/// is null. Returns the index into `texts`. Messages: unknown variant (listing `texts`),
/// "invalid value: map, expected map with a single key", "invalid type: ..., expected unit",
/// "invalid type: ..., expected string or map".
tl::expected<std::size_t, std::string> get_enum(const Value& v,
                                                std::span<const std::string_view> texts);

/// Reads each element of an array with `get`; "invalid type: ..., expected a sequence" when
/// `v` is not an array; the first element error stops.
template <class Getter>
auto get_array(const Value& v, Getter&& get)
    -> tl::expected<std::vector<typename decltype(get(v))::value_type>, std::string> {
  using T = typename decltype(get(v))::value_type;
  if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = get(e);
    if (!r) return tl::make_unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

/// Reads a record (struct) from an object, or from an array whose elements are the fields in
/// declared order.
///
///   LibraryFolder f;
///   auto ok = json::ObjectReader("LibraryFolder")
///                 .required("path", json::into(f.path, json::get_string))
///                 .required("enabled", json::into(f.enabled, json::get_bool))
///                 .read(v);
///
/// Object form: members are visited in document order; unknown keys are ignored; the first
/// field error is returned as is; afterwards the first missing required field (declared order)
/// gives "missing field `f`". Optional fields keep whatever the target held (its default).
/// Array form: element i is field i; a missing element of a required field gives
/// "invalid length i, expected struct X with N elements"; surplus elements give
/// "invalid length LEN, expected fewer elements in array".
/// Any other value: "invalid type: ..., expected struct X".
class ObjectReader {
 public:
  /// Reads one member value into the caller's target; returns the reader message on failure.
  using FieldFn = std::function<tl::expected<void, std::string>(const Value&)>;

  explicit ObjectReader(std::string type_name) : type_name_(std::move(type_name)) {}

  /// A field that keeps the target's value when missing.
  ObjectReader& optional(std::string_view key, FieldFn fn);
  /// A field that must be present.
  ObjectReader& required(std::string_view key, FieldFn fn);
  /// With `reject` set, a key met twice in the object (possible only in values built by hand or
  /// parsed without duplicate refusal) gives "duplicate field `k`". Off by default.
  ObjectReader& reject_duplicates(bool reject = true) {
    reject_duplicates_ = reject;
    return *this;
  }

  tl::expected<void, std::string> read(const Value& v) const;

  /// "struct " + type name: the expectation named in type errors.
  std::string expected_text() const { return "struct " + type_name_; }

 private:
  struct Field {
    std::string key;
    FieldFn fn;
    bool required;
  };
  std::string type_name_;
  std::vector<Field> fields_;
  bool reject_duplicates_ = false;
};

/// Binds a getter to a target: the FieldFn stores the read value into `out`.
template <class T, class Getter>
ObjectReader::FieldFn into(T& out, Getter get) {
  return [&out, get = std::move(get)](const Value& v) -> tl::expected<void, std::string> {
    auto r = get(v);
    if (!r) return tl::make_unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

/// Binds a getter for an optional target (a `std::optional`, an `OptText` or an `OptPooledText`):
/// null empties it.
template <class Optional, class Getter>
ObjectReader::FieldFn into_optional(Optional& out, Getter get) {
  return [&out, get = std::move(get)](const Value& v) -> tl::expected<void, std::string> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = get(v);
    if (!r) return tl::make_unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

// ---------------------------------------------------------------------------------------------
// Lenient getters for records users send: a wrong type or an out-of-range number gives nullopt
// (the caller drops the member). Integers accept only JSON integers: a number written with a
// fraction or an exponent (180.0, 1e2) gives nullopt, as does anything out of range.

namespace lenient {
std::optional<bool> get_bool(const Value& v);
std::optional<std::uint16_t> get_u16(const Value& v);
std::optional<std::uint32_t> get_u32(const Value& v);
std::optional<std::uint64_t> get_u64(const Value& v);
std::optional<std::int32_t> get_i32(const Value& v);
std::optional<std::int64_t> get_i64(const Value& v);
/// Any finite JSON number.
std::optional<double> get_f64(const Value& v);
std::optional<std::string> get_string(const Value& v);
/// The member `key` of an object, or nullptr when `v` is no object or lacks it.
const Value* member(const Value& v, std::string_view key);
}  // namespace lenient

// ---------------------------------------------------------------------------------------------
// Writing

/// One line, no spaces, members in stored order.
std::string write_compact(const Value& v);
/// Appends the compact form to `out`.
void append_compact(std::string& out, const Value& v);
/// Two-space indent, `"key": value`, one member or element per line, empty containers as {}
/// and []. No line feed at the end.
std::string write_pretty(const Value& v);

/// Shortest text that reads back to `d`: "60.0", "0.5", "1e21", "1e-7", "-0.0"; "null" when
/// `d` is not finite.
std::string format_f64(double d);
/// Shortest text of a float in the same form ("0.1" for 0.1f). Plain below 1e13 (not 1e16)
/// and down to 1e-6 (not 1e-5); scientific beyond.
std::string format_f32(float f);
/// The double with the same shortest digits as the float, so that an f32 stored in a Value
/// writes the float's digits (f32_value(0.1f) == 0.1, f32_value(111111112.0f) == 111111110.0).
/// The digits always agree; the layout differs where the two forms differ: for magnitudes in
/// [1e13, 1e16) the f64 form is plain where the f32 form is scientific ("1e13"), and in
/// [1e-6, 1e-5) the f64 form is scientific where the f32 form is plain.
double f32_value(float f);
/// The held value, or null when there is none.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}
template <class T>
Value or_null(const CompactOptional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}
inline Value or_null(const OptText& v) { return v ? Value(*v) : Value(nullptr); }
inline Value or_null(const OptPooledText& v) { return v ? Value(v->str()) : Value(nullptr); }
/// `d`, or null when it is not finite (a NaN or an infinity).
Value finite_or_null(double d);
/// The held value when it is finite, else null.
Value finite_or_null(const std::optional<double>& d);

/// Appends `s` as a JSON string literal (quotes included): \" \\ \n \r \t \b \f, other control
/// characters as \u00XX, everything else raw; invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view s);

/// Adds a member at the end of an object (a null `object` becomes one) without looking for
/// the key, so building an object of n members costs O(n) where `object[key] = v` costs
/// O(n^2). The key must not be in the object yet: it would then be named twice.
void append_member(Value& object, std::string key, Value value);

/// Writes compact JSON straight to `out`, members and elements in the order they are given,
/// with nothing built in between: for records of many members (maps of 100,000 entries) and
/// large lists. Separators are put in by the writer; the caller keeps the shape (a key before
/// each member value, every container closed).
///
///   json::Writer w(out);
///   w.begin_object().key("items").begin_object();
///   for (const auto& [id, r] : items) w.key(id.text()).value(to_json(r));
///   w.end_object().end_object();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  /// The key of the next member of the open object.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool b);
  template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) Writer& value(Int n) {
    if constexpr (std::is_signed_v<Int>) {
      return integer(static_cast<std::int64_t>(n));
    } else {
      return unsigned_integer(static_cast<std::uint64_t>(n));
    }
  }
  /// The `format_f64` form; null when not finite.
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  /// A whole value in its compact form.
  Writer& value(const Value& v);
  /// The value, or null when there is none.
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  Writer& value(const OptText& v) { return v ? value(*v) : null(); }
  Writer& value(const OptPooledText& v) { return v ? value(v->view()) : null(); }
  Writer& value(const PooledText& v) { return value(v.view()); }
  Writer& value(const SharedText& v) { return value(v.view()); }

  /// key(k).value(v).
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

 private:
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  // Puts the comma before an element or member that is not the first of its container.
  void separate();

  std::string& out_;
  std::vector<bool> has_elements_;  // one per open container
  bool after_key_ = false;
};

}  // namespace keel::core::json

namespace keel::core {
/// A pooled text becomes a JSON string (found by nlohmann's lookup of `to_json`).
inline void to_json(json::Value& j, const PooledText& t) { j = t.str(); }
/// So is a shared text.
inline void to_json(json::Value& j, const SharedText& t) { j = t.str(); }
}  // namespace keel::core
