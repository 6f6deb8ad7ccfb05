/*
 * Parses, checks and writes JSON. parse() gives a Value or the reader's error; the get functions
 * and ObjectReader turn a Value into typed data, reporting failures as texts from the message
 * builders, while the lenient versions return nullopt instead. Output comes from write_value for
 * whole trees or from Writer step by step, and both share the same number and string code, so a
 * value looks the same either way. Content that JSON cannot hold does not stop the output:
 * non-finite numbers become null and invalid UTF-8 is repaired.
 */
#include "keel/core/json.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "keel/core/ascii.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::core::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Number texts

// Shortest round-trip digits and decimal exponent: value = digits * 10^exp. At most 17 digits
// (9 for floats); kept in place, the writer formats millions of them.
struct Decimal {
  // Not zero-terminated: the first length characters are set, so read it through view().
  char digits[24];
  int length = 0;
  int exp = 0;

  std::string_view view() const { return {digits, static_cast<std::size_t>(length)}; }
};

template <class F>
Decimal shortest_decimal(F v) {
  // Takes the scientific form apart: 1500 is printed as 1.5e+03, which gives the digits 15 and exp
  // 3 - 1 = 2. The sign is dropped, so callers must restore it, and v must be finite because
  // infinity and NaN have no exponent to read.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  Decimal d;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int e = 0;
  // After 'e': an optional sign ('+' is not accepted by from_chars), then the digits.
  ++p;
  if (p < res.ptr && *p == '+') ++p;
  std::from_chars(p, res.ptr, e);
  d.exp = e - (d.length - 1);
  return d;
}

// The layout of the shortest digits: plain with ".0" for moderate whole numbers, plain decimals
// for moderate magnitudes, scientific beyond. `max_kk`/`min_kk` differ for f32 and f64.
template <class F>
void append_float(std::string& out, F v, int max_kk, int min_kk) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Testing the sign bit instead of v < 0 lets negative zero keep its sign, as -0.0.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest_decimal(v);
  const std::string_view digits = d.view();
  const int length = d.length;
  const int k = d.exp;
  const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
  // 1500 has the digits 15 and k = 2, so kk = 4: two zeros are added, giving 1500.0.
  if (0 <= k && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    // 12.5 has the digits 125 and k = -1, so kk = 2 and the point goes after the second digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_kk < kk && kk <= 0) {
    // 0.00012 has the digits 12 and k = -5, so kk = -3 and three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is kk - 1: for 1.5e20 the digits are 15, k
    // = 19 and kk = 21.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

// With these limits magnitudes from 1e-5 up to, but not including, 1e16 are written plainly and
// the rest in scientific form.
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }

// ---------------------------------------------------------------------------------------------
// Messages

bool is_printable_for_debug(char32_t c) {
  // The plain space belongs to the space separators refused below, so it has to be accepted first.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string hex_lower(std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` beyond that. Callers
  // handle an empty list themselves, as it would leave a bare "one of ".
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) out += ", ";
      out += "`" + std::string(names[k]) + "`";
    }
  }
  return out;
}

// Integer value of a JSON number that is an integer (not a float).
struct IntValue {
  bool negative;
  std::uint64_t magnitude;  // for negative values: -(value) as unsigned
};

std::optional<IntValue> int_value(const Value& v) {
  // Unsigned values are tested first because is_number_integer is true for them as well, and those
  // above the int64 maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return IntValue{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return IntValue{false, static_cast<std::uint64_t>(i)};
    // Negating in unsigned arithmetic also works for the smallest int64, whose positive
    // counterpart does not fit a signed value; its magnitude comes out as 2^63.
    return IntValue{true, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i)};
  }
  return std::nullopt;
}

std::string integer_text(const IntValue& iv) {
  return "integer `" + std::string(iv.negative ? "-" : "") + std::to_string(iv.magnitude) + "`";
}

template <class T>
tl::expected<T, std::string> get_integer(const Value& v, std::string_view expected) {
  // A value that is no integer fails with an invalid type text, an integer outside T with an
  // invalid value text. For u8, 256 is out of range, while 1.0 is stored as a float and so fails
  // by type.
  const auto iv = int_value(v);
  if (!iv) return tl::make_unexpected(invalid_type(v, expected));
  if (!iv->negative) {
    if (iv->magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return tl::make_unexpected(invalid_value_text(integer_text(*iv), expected));
    }
    return static_cast<T>(iv->magnitude);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return tl::make_unexpected(invalid_value_text(integer_text(*iv), expected));
  } else {
    // The distance from zero to T's minimum, one more than its maximum: 2147483648 for a 32-bit T.
    // Widening to int64 first keeps the unsigned negation correct for narrow types.
    const std::uint64_t min_mag =
        static_cast<std::uint64_t>(0) -
        static_cast<std::uint64_t>(static_cast<std::int64_t>(std::numeric_limits<T>::min()));
    if (iv->magnitude > min_mag) {
      return tl::make_unexpected(invalid_value_text(integer_text(*iv), expected));
    }
    return static_cast<T>(static_cast<std::int64_t>(0 - iv->magnitude));
  }
}

template <class T>
std::optional<T> lenient_integer(const Value& v) {
  // Applies the same range rules as get_integer but builds no message, so a wrong type and a value
  // out of range look alike to the caller.
  const auto iv = int_value(v);
  if (!iv) return std::nullopt;
  if (!iv->negative) {
    if (iv->magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(iv->magnitude);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::nullopt;
  } else {
    const std::uint64_t min_mag =
        static_cast<std::uint64_t>(0) -
        static_cast<std::uint64_t>(static_cast<std::int64_t>(std::numeric_limits<T>::min()));
    if (iv->magnitude > min_mag) return std::nullopt;
    return static_cast<T>(static_cast<std::int64_t>(0 - iv->magnitude));
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void line_break(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

constexpr std::size_t kSampleElements = 64;

// Long containers: room for the rest, judged by the first elements, saves growing a large
// output step by step (each step copies it and touches fresh memory). Called after each
// element; acts once, after the sample.
void reserve_for_rest(std::string& out, std::size_t start, std::size_t written, std::size_t total) {
  // Acts at exactly 64 elements and only when there are at least 256 in total, so short containers
  // never pay for a guess.
  if (written != kSampleElements || total < 4 * kSampleElements) return;
  // 64 elements in 640 bytes give 11 bytes each, rounded up by one. For 1000 elements the
  // remaining 936 need 10296 bytes, and the step below adds an eighth, making 11583. A poor guess
  // costs memory or a later regrowth, never correctness.
  const std::size_t per = (out.size() - start) / kSampleElements + 1;
  out.reserve(out.size() + per * (total - written) / 8 * 9);
}

template <bool Pretty>
void write_value(std::string& out, const Value& v, int indent) {
  // Recurses once per nesting level, so the depth of v decides the stack used. indent is the level
  // of the line that v starts on; its children go one deeper and the closing bracket returns to
  // it.
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      // Binary and discarded values have no JSON form, so they are written like null.
      out += "null";
      return;
    case Value::value_t::boolean:
      out += *v.get_ptr<const Value::boolean_t*>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      append_integer(out, *v.get_ptr<const Value::number_unsigned_t*>());
      return;
    case Value::value_t::number_integer:
      append_integer(out, *v.get_ptr<const Value::number_integer_t*>());
      return;
    case Value::value_t::number_float:
      append_f64(out, *v.get_ptr<const Value::number_float_t*>());
      return;
    case Value::value_t::string:
      append_string(out, *v.get_ptr<const Value::string_t*>());
      return;
    case Value::value_t::array: {
      // get_ptr points at the stored container, so the tree is walked without copying any part of
      // it.
      const auto& elements = *v.get_ptr<const Value::array_t*>();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      const std::size_t start = out.size();
      std::size_t written = 0;
      for (const auto& e : elements) {
        if (written != 0) out.push_back(',');
        if constexpr (Pretty) line_break(out, indent + 1);
        write_value<Pretty>(out, e, indent + 1);
        reserve_for_rest(out, start, ++written, elements.size());
      }
      if constexpr (Pretty) line_break(out, indent);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      const auto& members = *v.get_ptr<const Value::object_t*>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      const std::size_t start = out.size();
      std::size_t written = 0;
      for (const auto& [key, member] : members) {
        if (written != 0) out.push_back(',');
        if constexpr (Pretty) line_break(out, indent + 1);
        append_string(out, key);
        if constexpr (Pretty) {
          out += ": ";
        } else {
          out.push_back(':');
        }
        write_value<Pretty>(out, member, indent + 1);
        reserve_for_rest(out, start, ++written, members.size());
      }
      if constexpr (Pretty) line_break(out, indent);
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

// How the string writer treats each byte: 0 copied as is, 1 escaped, 2..4 the length of the
// UTF-8 sequence it starts (checked), 5 never valid in UTF-8.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // Every high byte starts as invalid and the ranges below take out the lead bytes. 80 to BF stay
  // at 5 because a continuation byte cannot start a sequence, C0 and C1 because they could only
  // begin overlong forms, and F5 to FF because they would exceed U+10FFFF.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 5;
  for (int c = 0xC2; c <= 0xDF; ++c) t[c] = 2;
  for (int c = 0xE0; c <= 0xEF; ++c) t[c] = 3;
  for (int c = 0xF0; c <= 0xF4; ++c) t[c] = 4;
  return t;
}();

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether the `len`-byte sequence at `p` (its class said `len`) is well-formed: continuation
// bytes, no overlong form, no surrogate, nothing above U+10FFFF.
bool valid_sequence(const unsigned char* p, std::size_t len, std::size_t left) {
  // This has to come first: the reads of p[1] to p[3] rely on len bytes being left.
  if (left < len) return false;
  const unsigned char a = p[0], b = p[1];
  if (!is_continuation(b)) return false;
  if (len == 2) return true;
  if (!is_continuation(p[2])) return false;
  if (len == 3) {
    // After E0 a second byte below A0 would encode something under U+0800, which fits in two
    // bytes. After ED one from A0 up would give a surrogate, U+D800 to U+DFFF.
    if (a == 0xE0) return b >= 0xA0;
    if (a == 0xED) return b < 0xA0;
    return true;
  }
  if (!is_continuation(p[3])) return false;
  // After F0 a second byte below 90 would stay under U+10000 and be overlong; after F4 one from 90
  // up would pass U+10FFFF.
  if (a == 0xF0) return b >= 0x90;
  if (a == 0xF4) return b < 0x90;
  return true;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      // Two hex digits are enough, since the bytes that get here are control characters below
      // 0x20; 0x1F ends in 1f.
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Appends the escaped body of `s`; false (with `out` as it was) when `s` is not valid UTF-8.
// Runs of bytes that need nothing are copied in one go.
bool append_escaped_valid(std::string& out, std::string_view s) {
  const std::size_t start_size = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Bytes from run up to i are checked but not yet copied; they are flushed before an escape and
  // at the end.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kByteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + run, i - run);
      append_escape(out, p[i]);
      run = ++i;
      continue;
    }
    if (cls == 5 || !valid_sequence(p + i, cls, n - i)) {
      // Takes back what was already appended, so the caller can write a repaired text in the same
      // place.
      out.resize(start_size);
      return false;
    }
    i += cls;
  }
  out.append(s.data() + run, n - run);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string ParseError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

tl::expected<Value, ParseError> parse(std::string_view text, ParseOptions opts) {
  Reader reader(text, opts.recursion_limit);
  Value v;
  // finish() is asked only once a value was read; if it fails, that value is dropped and the
  // reader's error returned.
  if (!reader.read_value(v, opts.reject_duplicate_keys) || !reader.finish()) {
    return tl::make_unexpected(reader.error());
  }
  return v;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : text::decode_utf8_lossy(s)) {
    // Each continue moves on to the next character of the loop; only the default case reaches the
    // tests below.
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // Printable ASCII skips the Unicode property lookups.
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (!is_printable_for_debug(c) ||
               u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      out += "\\u{" + hex_lower(static_cast<std::uint32_t>(c)) + "}";
    } else {
      text::append_utf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
      // int_value has a result for both integer types, so it can be dereferenced unchecked here.
      return integer_text(*int_value(v));
    case Value::value_t::number_float:
      return "floating point `" + format_f64(v.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "null";
  }
  return "null";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return invalid_value_text(describe(v), expected);
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> allowed) {
  if (allowed.empty()) {
    return "unknown variant `" + std::string(variant) + "`, there are no variants";
  }
  return "unknown variant `" + std::string(variant) + "`, expected " + one_of(allowed);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> allowed) {
  if (allowed.empty()) {
    return "unknown field `" + std::string(field) + "`, there are no fields";
  }
  return "unknown field `" + std::string(field) + "`, expected " + one_of(allowed);
}

// ---------------------------------------------------------------------------------------------

tl::expected<bool, std::string> get_bool(const Value& v) {
  if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

tl::expected<std::uint8_t, std::string> get_u8(const Value& v) {
  return get_integer<std::uint8_t>(v, "u8");
}
tl::expected<std::uint16_t, std::string> get_u16(const Value& v) {
  return get_integer<std::uint16_t>(v, "u16");
}
tl::expected<std::uint32_t, std::string> get_u32(const Value& v) {
  return get_integer<std::uint32_t>(v, "u32");
}
tl::expected<std::uint64_t, std::string> get_u64(const Value& v) {
  return get_integer<std::uint64_t>(v, "u64");
}
tl::expected<std::int32_t, std::string> get_i32(const Value& v) {
  return get_integer<std::int32_t>(v, "i32");
}
tl::expected<std::int64_t, std::string> get_i64(const Value& v) {
  return get_integer<std::int64_t>(v, "i64");
}

tl::expected<double, std::string> get_f64(const Value& v) {
  if (!v.is_number()) return tl::make_unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

tl::expected<std::string, std::string> get_string(const Value& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

tl::expected<std::string, std::string> get_path(const Value& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "path string"));
  return v.get<std::string>();
}

tl::expected<std::size_t, std::string> get_enum(const Value& v,
                                                std::span<const std::string_view> texts) {
  auto lookup = [&](const std::string& name) -> tl::expected<std::size_t, std::string> {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      // The result is a position in texts, so the order of that list is part of the contract with
      // the caller.
      if (texts[k] == name) return k;
    }
    return tl::make_unexpected(unknown_variant(name, texts));
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  // A variant may also come as an object with one key and a null value: {"a": null} gives the same
  // index as "a". An unknown key is reported before a value that is not null.
  if (v.is_object()) {
    if (v.size() != 1) {
      return tl::make_unexpected(invalid_value_text("map", "map with a single key"));
    }
    const auto it = v.items().begin();
    auto idx = lookup(it.key());
    if (!idx) return idx;
    if (!it.value().is_null()) return tl::make_unexpected(invalid_type(it.value(), "unit"));
    return idx;
  }
  return tl::make_unexpected(invalid_type(v, "string or map"));
}

// ---------------------------------------------------------------------------------------------

ObjectReader& ObjectReader::optional(std::string_view key, FieldFn fn) {
  // The order of the optional and required calls matters, because read() matches array elements to
  // fields by position.
  fields_.push_back(Field{std::string(key), std::move(fn), false});
  return *this;
}

ObjectReader& ObjectReader::required(std::string_view key, FieldFn fn) {
  fields_.push_back(Field{std::string(key), std::move(fn), true});
  return *this;
}

tl::expected<void, std::string> ObjectReader::read(const Value& v) const {
  if (v.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, member] : v.items()) {
      for (std::size_t k = 0; k < fields_.size(); ++k) {
        // Members that match no field fall through this loop and are ignored.
        if (fields_[k].key != key) continue;
        // When duplicates are allowed, a repeated key calls the field's function again, in
        // document order.
        if (seen[k] && reject_duplicates_) return tl::make_unexpected(duplicate_field(key));
        seen[k] = true;
        // The function runs as soon as its member is met, so when a later member fails, the
        // earlier fields have already been delivered.
        auto r = fields_[k].fn(member);
        if (!r) return r;
        break;
      }
    }
    // Runs after all members were read, so a bad member is reported ahead of a missing one.
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (!seen[k] && fields_[k].required)
        return tl::make_unexpected(missing_field(fields_[k].key));
    }
    return {};
  }
  if (v.is_array()) {
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      // A short array is accepted as long as the fields beyond its end are optional. With two
      // required fields and one element the error is invalid length 1, with 2 elements expected.
      if (k < v.size()) {
        auto r = fields_[k].fn(v[k]);
        if (!r) return r;
      } else if (fields_[k].required) {
        const std::size_t n = fields_.size();
        return tl::make_unexpected(invalid_length(
            k,
            expected_text() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
      }
    }
    // Surplus elements are noticed only after every field has taken its own.
    if (v.size() > fields_.size()) {
      return tl::make_unexpected(invalid_length(v.size(), "fewer elements in array"));
    }
    return {};
  }
  return tl::make_unexpected(invalid_type(v, expected_text()));
}

// ---------------------------------------------------------------------------------------------

namespace lenient {

std::optional<bool> get_bool(const Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::optional<std::uint16_t> get_u16(const Value& v) { return lenient_integer<std::uint16_t>(v); }
std::optional<std::uint32_t> get_u32(const Value& v) { return lenient_integer<std::uint32_t>(v); }
std::optional<std::uint64_t> get_u64(const Value& v) { return lenient_integer<std::uint64_t>(v); }
std::optional<std::int32_t> get_i32(const Value& v) { return lenient_integer<std::int32_t>(v); }
std::optional<std::int64_t> get_i64(const Value& v) { return lenient_integer<std::int64_t>(v); }

std::optional<double> get_f64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // Unlike the strict get_f64, this refuses infinity and NaN.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> get_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& [k, m] : v.items()) {
    // The pointer leads into v, so it must not be used after v is changed or destroyed. With
    // repeated keys the first match wins.
    if (k == key) return &m;
  }
  return nullptr;
}

}  // namespace lenient

// ---------------------------------------------------------------------------------------------

std::string write_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

void append_compact(std::string& out, const Value& v) { write_value<false>(out, v, 0); }

std::string write_pretty(const Value& v) {
  std::string out;
  out.reserve(128);
  write_value<true>(out, v, 0);
  return out;
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

std::string format_f32(float f) {
  std::string out;
  // For floats the plain form covers magnitudes from 1e-6 up to, but not including, 1e13.
  append_float(out, f, 13, -6);
  return out;
}

double f32_value(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  // Read back the writer's own text: to_chars without a format prints whole floats above 2^24
  // as their exact integer, which is not the shortest form the writer uses.
  const Decimal d = shortest_decimal(f);
  // 0.1f becomes the text 1e-1 and reads back as the double 0.1, whereas a cast would give
  // 0.10000000149011612.
  std::string text(d.view());
  text += 'e';
  text += std::to_string(d.exp);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  // shortest_decimal dropped the sign, so it is put back here, for negative zero too.
  return std::signbit(f) ? -out : out;
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

Value finite_or_null(const std::optional<double>& d) {
  return d ? finite_or_null(*d) : Value(nullptr);
}

void append_member(Value& object, std::string key, Value value) {
  // A null value turns into an object on its first member; get_ref throws for other types that are
  // not objects. Adding the same key twice keeps both members.
  if (object.is_null()) object = Value::object();
  auto& members = object.get_ref<Value::object_t&>();
  // The ordered map's own insertion looks for the key first; its vector does not.
  static_cast<Value::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

void Writer::separate() {
  // A value right after its key needs no comma, and the pair was already counted when key() called
  // this. Otherwise a comma goes before all but the first element of the innermost container; at
  // top level nothing is added. The caller must pair keys, values and ends correctly, as the
  // nesting is not checked.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_elements_.empty()) {
    if (has_elements_.back()) out_.push_back(',');
    has_elements_.back() = true;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  // One entry per open container, false until its first element is written; the matching end call
  // removes it.
  has_elements_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  if (!has_elements_.empty()) has_elements_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  has_elements_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!has_elements_.empty()) has_elements_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::value(double d) {
  separate();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  separate();
  // Written compactly, whatever the nesting the Writer is in.
  write_value<false>(out_, v, 0);
  return *this;
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // A failed first attempt leaves out as it was, so the repaired text starts right after the
  // opening quote. Valid strings thus avoid the cost of a repaired copy.
  if (!append_escaped_valid(out, s)) append_escaped_valid(out, text::to_valid_utf8(s));
  out.push_back('"');
}

}  // namespace keel::core::json
