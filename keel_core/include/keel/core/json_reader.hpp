#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"

namespace keel::core::json {

/// A pull reader over JSON text: the one lexer behind `parse`, for callers that read records
/// straight from the bytes without building a document. Messages and positions are those of
/// `parse`; arrays and objects count against the recursion limit however they are entered.
///
/// Errors are sticky: the first failure is kept in `error()` and every later call returns
/// false (or nullopt) without moving. Loops over `next_key`/`next_element` end on failure as
/// they do at the closing bracket, so check `failed()` after them.
///
///   json::Reader r(text);
///   if (!r.begin_object()) return r.error();
///   std::string key;
///   while (r.next_key(key)) { if (key == "a") r.read_string(a); else r.skip_value(); }
///   if (r.failed() || !r.finish()) return r.error();
class Reader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  /// A JSON number as written: a whole number that fits 64 bits is exact (`Unsigned` when not
  /// negative, else `Signed`); a fraction, an exponent, "-0" or more than 64 bits is `Float`.
  struct Number {
    enum class Form { Unsigned, Signed, Float };
    Form form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  /// `text` must outlive the reader. Containers nested `recursion_limit` deep are refused with
  /// "recursion limit exceeded"; one less passes.
  explicit Reader(std::string_view text, std::size_t recursion_limit = 128)
      : s_(text), remaining_depth_(recursion_limit) {}

  /// The kind of the next value, by its first byte after white space; nullopt (and failed) at
  /// the end of the text or on a byte no value begins with. Does not consume the value.
  std::optional<Kind> peek();

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  /// Escapes resolved; the text must be valid UTF-8.
  bool read_string(std::string& out);

  /// Consumes "{" of the next value (fails on any other value).
  bool begin_object();
  /// The next member's key of the innermost open object; false at its "}" (consumed) and on
  /// failure. The member's value must be read or skipped before the next call.
  bool next_key(std::string& key);
  /// Consumes "[" of the next value (fails on any other value).
  bool begin_array();
  /// True when another element follows in the innermost open array; false at its "]"
  /// (consumed) and on failure.
  bool next_element();

  /// Consumes one well-formed value of any kind without keeping it.
  bool skip_value();
  /// Consumes one value into a document; with `reject_duplicate_keys` an object naming a key
  /// twice fails with "duplicate field `k`".
  bool read_value(Value& out, bool reject_duplicate_keys = false);
  /// Succeeds when only white space remains ("trailing characters" otherwise).
  bool finish();

  /// Fails at the start of the value `peek` last looked at (its first byte counted as read).
  void fail_value(std::string message);
  /// Fails at the current position: after a key `next_key` returned, before its ":".
  void fail_here(std::string message);

  bool failed() const { return error_.has_value(); }
  /// The first failure; only meaningful when `failed()`.
  const ParseError& error() const { return *error_; }

 private:
  class Impl;
  friend class Impl;

  std::string_view s_;
  std::size_t remaining_depth_;
  std::size_t i_ = 0;
  std::size_t value_start_ = 0;
  bool colon_pending_ = false;
  // No entry of the innermost open container was met yet.
  bool first_ = false;
  std::optional<ParseError> error_;
};

}  // namespace keel::core::json
