/*
 * Supplies the typed JSON value readers behind the Plex records, and the wording of their errors.
 * Each strict reader peeks at the next kind, reads the value if it fits, and otherwise reports the
 * type found, the type expected and the field. Optional readers try null first and then hand over
 * to the plain reader. The lenient readers instead turn unusable values into an empty result and
 * carry on, failing only when the reader itself fails.
 */
#include "keel/server/plex/model/reading.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "keel/core/text.hpp"
#include "record_reader.hpp"

namespace keel::server::plex {
namespace model {

namespace json = core::json;
using Kind = json::Reader::Kind;
using Form = json::Reader::Number::Form;

namespace {

// Must not be given a Float number, as anything not Signed is printed from the unsigned member.
std::string integer_text(const json::Reader::Number& n) {
  if (n.form == Form::Signed) return "integer `" + std::to_string(n.i) + "`";
  return "integer `" + std::to_string(n.u) + "`";
}

std::string number_text(const json::Reader::Number& n) {
  if (n.form == Form::Float) return "floating point `" + json::format_f64(n.d) + "`";
  return integer_text(n);
}

// The kind of the value under the cursor as messages name it. Strings are named by kind only:
// their text may be a token or an address holding one.
std::string describe(json::Reader& r) {
  // Describing a boolean or a number consumes it, because its value goes into the message; other
  // kinds stay unread.
  const auto kind = r.peek();
  if (!kind) return {};
  switch (*kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool: {
      bool b = false;
      r.read_bool(b);
      return b ? "boolean `true`" : "boolean `false`";
    }
    case Kind::Number: {
      json::Reader::Number n;
      if (!r.read_number(n)) return {};
      return number_text(n);
    }
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

// Accepts an unsigned number or a string of digits that fits U. For an 8-bit target, 8 and `" +8
// "` give 8, while 300, -1 and 8.5 give an empty result and still return true.
template <class U>
bool lenient(json::Reader& r, std::optional<U>& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  // Clearing first means an unusable value can't leave an earlier one in place.
  out.reset();
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::Number) {
    json::Reader::Number n;
    if (!r.read_number(n)) return false;
    if (n.form == Form::Unsigned && n.u <= kMax) out = static_cast<U>(n.u);
    return true;
  }
  if (*kind == Kind::String) {
    std::string s;
    if (!r.read_string(s)) return false;
    const auto v = lenient_digits(s);
    if (v && *v <= kMax) out = static_cast<U>(*v);
    return true;
  }
  // The unwanted value must still be consumed, or the next read would start on it.
  return r.skip_value();
}

}  // namespace

bool lenient_number(json::Reader& r, std::optional<std::uint8_t>& out) { return lenient(r, out); }
bool lenient_number(json::Reader& r, std::optional<std::uint32_t>& out) { return lenient(r, out); }

// Parses digits with optional surrounding white space and one leading plus. An empty text, a lone
// `+`, a minus sign or a decimal point gives nothing.
std::optional<std::uint64_t> lenient_digits(std::string_view text) {
  const std::string trimmed = core::text::trim_white_space(text);
  std::string_view digits = trimmed;
  // std::from_chars doesn't accept a leading plus, so it is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Catches overflow: 18446744073709551616 is all digits but one too large for 64 bits.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void fail_type(json::Reader& r, std::string_view expected, std::string_view field) {
  std::string desc = describe(r);
  // Describing the value can itself hit a reader error, and that first error is kept.
  if (r.failed()) return;
  r.fail_value(
      detail::in_field(field, "invalid type: " + desc + ", expected " + std::string(expected)));
}

bool begin_list(json::Reader& r, std::string_view field) {
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind != Kind::Array) {
    fail_type(r, "a sequence", field);
    return false;
  }
  return r.begin_array();
}

namespace detail {

// With field `year` the message starts with "field `year`: "; an empty field adds no prefix.
std::string in_field(std::string_view field, std::string message) {
  if (field.empty()) return message;
  return "field `" + std::string(field) + "`: " + message;
}

// False means either that the value isn't null or that the reader failed, so callers check
// failed() before going on.
bool take_null(Reader& r) {
  if (r.peek() != Kind::Null) return false;
  return r.read_null();
}

bool read_text(Reader& r, std::string& out, std::string_view field) {
  if (r.peek() == Kind::String) return r.read_string(out);
  fail_type(r, "a string", field);
  return false;
}

bool read_text(Reader& r, std::optional<std::string>& out, std::string_view field) {
  if (take_null(r)) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  // An existing string is reused. After a failed read `out` may hold a string, so use it only when
  // the result is true.
  if (!out) out.emplace();
  return read_text(r, *out, field);
}

bool read_flag(Reader& r, bool& out, std::string_view field) {
  if (r.peek() == Kind::Bool) return r.read_bool(out);
  fail_type(r, "a boolean", field);
  return false;
}

bool read_flag(Reader& r, std::optional<bool>& out, std::string_view field) {
  if (take_null(r)) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  // Reading into a local leaves `out` untouched if the value is not a boolean.
  bool b = false;
  if (!read_flag(r, b, field)) return false;
  out = b;
  return true;
}

bool read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   std::string_view field) {
  if (r.peek() != Kind::Number) {
    fail_type(r, expected, field);
    return false;
  }
  json::Reader::Number n;
  if (!r.read_number(n)) return false;
  // Signed numbers are refused whatever `max` is.
  if (n.form == Form::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  // A fraction is the wrong type, while an integer outside the range is a wrong value: with a
  // maximum of 255, 300 gives "invalid value: integer `300`".
  const std::string what = n.form == Form::Float ? "invalid type: " : "invalid value: ";
  r.fail_value(in_field(field, what + number_text(n) + ", expected " + std::string(expected)));
  return false;
}

bool read_signed(Reader& r, std::int64_t& out, std::string_view field) {
  if (r.peek() != Kind::Number) {
    fail_type(r, "i64", field);
    return false;
  }
  json::Reader::Number n;
  if (!r.read_number(n)) return false;
  if (n.form == Form::Signed) {
    out = n.i;
    return true;
  }
  // Unsigned values up to 9223372036854775807 fit; the cast would not keep a larger one.
  if (n.form == Form::Unsigned &&
      n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  const std::string what = n.form == Form::Float ? "invalid type: " : "invalid value: ";
  r.fail_value(in_field(field, what + number_text(n) + ", expected i64"));
  return false;
}

// Takes integers as well as floats. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
bool read_float(Reader& r, double& out, std::string_view field) {
  if (r.peek() != Kind::Number) {
    fail_type(r, "f64", field);
    return false;
  }
  json::Reader::Number n;
  if (!r.read_number(n)) return false;
  switch (n.form) {
    case Form::Unsigned:
      out = static_cast<double>(n.u);
      break;
    case Form::Signed:
      out = static_cast<double>(n.i);
      break;
    case Form::Float:
      out = n.d;
      break;
  }
  return true;
}

void fail_extra_element(Reader& r, std::string_view record, std::size_t fields) {
  // If peeking gives nothing there is no extra element to report, and any reader error already set
  // stays as it is.
  if (!r.peek()) return;
  r.fail_value("invalid length, expected struct " + std::string(record) + " with at most " +
               std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

}  // namespace detail
}  // namespace model
}  // namespace keel::server::plex
