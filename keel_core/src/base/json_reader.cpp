/*
 * Pulls JSON values one at a time out of a text held in memory, or builds a whole value tree from
 * it. A public call on the reader makes a short-lived lexer that works directly on the reader's
 * index, remaining depth and flags, so progress carries over from one call to the next. Containers
 * are walked by opening them and then asking for the next key or element until the answer is
 * false, reading or skipping a value after each. The first fault is stored with its line and
 * column, and later calls then fail without touching the text. Since false can mean either a
 * closed container or a fault, callers have to consult the stored error to tell them apart.
 */
#include "keel/core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::core::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
// Used when the text stops where a comma or bracket is due: `[1` gives this message, while `[1,`
// gives kEofValue because an element must follow the comma.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

using Members = std::vector<std::pair<const std::string, Value>>;

struct Failure {
  ParseError error;
};

// Returned by `separator` when the container closed (not -1, which is the end of the text).
constexpr int kClosed = -2;

// Accepts the -1 that `peek` returns at the end of the text. Without the sign test the cast would
// turn it into a huge code point.
bool is_digit(int c) { return c >= 0 && ascii::is_digit(static_cast<char32_t>(c)); }

using ascii::hex_value;

}  // namespace

// The lexer. Faults are thrown as `Failure` inside one public call and caught at its edge, so
// the happy path carries no error checks.
class Reader::Impl {
 public:
  // `i_` binds to the reader's own index by reference, so bytes consumed here stay consumed after
  // this object is gone.
  explicit Impl(Reader& r) : r_(r), s_(r.s_), i_(r.i_) {}

  // Positions: an error "at" index i names the line of byte i and the number of bytes of that
  // line before i. `fail` reports the current index (what was consumed), `fail_peek` counts
  // the byte under the cursor as consumed.
  [[noreturn]] void fail_at(std::string_view msg, std::size_t i) const {
    throw Failure{position(std::string(msg), i)};
  }
  ParseError position(std::string msg, std::size_t i) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return ParseError{std::move(msg), line, i - line_start};
  }
  [[noreturn]] void fail(std::string_view msg) const { fail_at(msg, i_); }
  [[noreturn]] void fail_peek(std::string_view msg) const {
    // The clamp keeps the position inside the text when the cursor is already at the end.
    fail_at(msg, std::min(s_.size(), i_ + 1));
  }

  // The cast to unsigned char keeps bytes from 0x80 up positive, so none of them can be mistaken
  // for the -1 that marks the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws_peek() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  // Runs before the bracket is consumed, so the error position counts that bracket. The test
  // against 1 means a remaining depth of 3 allows two nested containers and refuses the third.
  // This also bounds the recursion in `value`.
  void enter() {
    if (r_.remaining_depth_ <= 1) fail_peek(kRecursionLimit);
    --r_.remaining_depth_;
  }
  void leave() { ++r_.remaining_depth_; }

  // The ":" after a key that `next_key` returned, then white space.
  int value_peek() {
    // The colon is looked for at the cursor itself, which works because `next_key` has already
    // skipped the white space after the key.
    if (r_.colon_pending_) {
      const int colon = peek();
      if (colon == ':') {
        ++i_;
      } else if (colon >= 0) {
        fail_peek(kExpectedColon);
      } else {
        fail_peek(kEofObject);
      }
      // Cleared once the colon is consumed, so a second look at the same value does not demand
      // another one.
      r_.colon_pending_ = false;
    }
    const int c = skip_ws_peek();
    // Remembered so that `fail_value` can point at the value after it has been read.
    r_.value_start_ = i_;
    return c;
  }

  // Classifies by the first byte and leaves that byte unread, so it can be repeated before the
  // matching read. A recognised kind does not mean the value is well formed: `nope` is reported as
  // Null and fails in `literal`.
  Kind kind() {
    const int c = value_peek();
    switch (c) {
      case -1:
        fail_peek(kEofValue);
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Bool;
      case '-':
        return Kind::Number;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      default:
        if (is_digit(c)) return Kind::Number;
        fail_peek(kExpectedValue);
    }
  }

  // The mismatching byte is consumed before the failure, so the reported column includes it.
  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) fail(kEofValue);
      const char got = s_[i_++];
      if (got != expected) fail(kExpectedIdent);
    }
  }

  // Returns false for both `null` and `false`. Callers that accept either must look at the first
  // byte beforehand, as `value` does.
  bool literal() {
    // At 't', 'f' or 'n'.
    const char c = s_[i_++];
    if (c == 'n') {
      ident("ull");
      return false;
    }
    if (c == 't') {
      ident("rue");
      return true;
    }
    ident("alse");
    return false;
  }

  // Checks the JSON grammar by hand first, then converts the matched text. The cursor stops at the
  // first byte that cannot belong to the number; whether that byte is allowed there is left to the
  // next step.
  Number number() {
    const bool positive = s_[i_] != '-';
    const std::size_t start = i_;
    if (!positive) ++i_;
    if (i_ >= s_.size()) fail(kEofValue);
    const char first = s_[i_++];
    if (first == '0') {
      // A leading zero must stand alone, so `01` is refused while `0`, `0.5` and `0e1` pass.
      if (is_digit(peek())) fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      fail(kInvalidNumber);
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits_start = i_;
      while (is_digit(peek())) ++i_;
      // At least one digit must follow the point: `1.` at the end of the text is an EOF error,
      // `1.x` an invalid number.
      if (i_ == digits_start) {
        if (peek() >= 0) fail_peek(kInvalidNumber);
        fail_peek(kEofValue);
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) fail(kEofValue);
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) fail(kInvalidNumber);
      while (is_digit(peek())) ++i_;
    }
    const std::string_view lexeme = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      const std::string_view mag = positive ? lexeme : lexeme.substr(1);
      std::uint64_t u = 0;
      const auto res = std::from_chars(mag.data(), mag.data() + mag.size(), u);
      // Both tests are needed: the error code catches overflow, and the pointer confirms that
      // every digit was used. 18446744073709551615 stays an integer, while one more falls through
      // to the float path.
      if (res.ec == std::errc() && res.ptr == mag.data() + mag.size()) {
        constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
        if (positive) {
          n.form = Number::Form::Unsigned;
          n.u = u;
          return n;
        }
        if (u != 0 && u <= kMinMag) {  // "-0" has no integer form of its own
          n.form = Number::Form::Signed;
          // A magnitude of 2^63 does not fit a positive int64, so the minimum is given directly
          // instead of by negation. For -9223372036854775809 the magnitude exceeds kMinMag and the
          // number becomes a float.
          n.i = u == kMinMag ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(u);
          return n;
        }
      }
      // Beyond 64 bits: read as a float.
    }
    const double d = num::strtod_c(std::string(lexeme));
    if (std::isinf(d)) fail(kNumberOutOfRange);
    n.form = Number::Form::Float;
    n.d = d;
    return n;
  }

  // Reads four hex digits, so `00e9` gives 0xE9. The subtraction cannot wrap because the index
  // never passes the end of the text.
  unsigned decode_hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail(kEofString);
    }
    unsigned n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
    }
    // The whole group is consumed before a bad digit is reported, so the position is the same
    // whichever digit was wrong.
    i_ += 4;
    if (!ok) fail(kInvalidEscape);
    return n;
  }

  template <bool kKeep>
  void unicode_escape(std::string& out) {
    unsigned n = decode_hex4();
    // A trailing surrogate cannot come first; a valid one is consumed further down as the second
    // half of a pair.
    if (n >= 0xDC00 && n <= 0xDFFF) fail(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      if constexpr (kKeep) text::append_utf8(out, static_cast<char32_t>(n));
      return;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    if (i_ >= s_.size()) fail(kEofString);
    if (s_[i_] != '\\') {
      // Stepping over the unexpected byte first makes the error position include it.
      ++i_;
      fail(kUnexpectedEndOfHex);
    }
    ++i_;
    if (i_ >= s_.size()) fail(kEofString);
    if (s_[i_] != 'u') {
      ++i_;
      fail(kUnexpectedEndOfHex);
    }
    ++i_;
    const unsigned n2 = decode_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(kLoneSurrogate);
    if constexpr (kKeep) {
      const char32_t c = static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      text::append_utf8(out, c);
    }
  }

  // At the byte after the opening quote. With kKeep false the text is checked the same way
  // but not kept: escapes are ASCII, so checking the raw runs between them for UTF-8 is the
  // same as checking the decoded text.
  template <bool kKeep>
  void string_body(std::string& out) {
    if constexpr (kKeep) out.clear();
    // Start of the raw run not yet copied or checked. It is moved past each escape, so escape
    // bytes never reach the output as they stand.
    std::size_t start = i_;
    bool valid = true;
    while (true) {
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) fail(kEofString);
      const char c = s_[i_];
      if (c == '"') {
        if constexpr (kKeep) {
          out.append(s_, start, i_ - start);
          ++i_;
          // Validity is judged after the closing quote, so a bad escape or control character later
          // in the string is reported in preference to bad UTF-8.
          if (!text::is_valid_utf8(out)) fail(kInvalidCodePoint);
        } else {
          // A bad run is only noted here and reported at the closing quote, which keeps skipping
          // and reading in agreement on which error comes first and where.
          valid = valid && text::is_valid_utf8(s_.substr(start, i_ - start));
          ++i_;
          if (!valid) fail(kInvalidCodePoint);
        }
        return;
      }
      if (c == '\\') {
        if constexpr (kKeep) {
          out.append(s_, start, i_ - start);
        } else {
          valid = valid && text::is_valid_utf8(s_.substr(start, i_ - start));
        }
        ++i_;
        if (i_ >= s_.size()) fail(kEofString);
        const char e = s_[i_++];
        char plain = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            plain = e;
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u':
            unicode_escape<kKeep>(out);
            break;
          default:
            fail(kInvalidEscape);
        }
        if constexpr (kKeep) {
          if (plain != 0) out.push_back(plain);
        }
        start = i_;
        continue;
      }
      ++i_;
      fail(kControlChar);
    }
  }

  // Between elements of an open array or members of an open object: the separator or the
  // closing bracket. Returns the byte that starts the next entry, or kClosed after the close.
  int separator(char close, std::string_view expected_comma_or_end, std::string_view eof) {
    int c = skip_ws_peek();
    if (c == close) {
      ++i_;
      leave();
      // One flag serves every nesting level. A container that has just closed was itself an entry
      // of its parent, so the parent now needs a comma: in `[[],1]` the inner close makes the
      // outer array expect one.
      r_.first_ = false;
      return kClosed;
    }
    if (c == ',' && !r_.first_) {
      ++i_;
      c = skip_ws_peek();
    } else if (c >= 0) {
      if (!r_.first_) fail_peek(expected_comma_or_end);
    } else {
      fail_peek(eof);
    }
    r_.first_ = false;
    // Reached with the closing bracket only after a comma was consumed, since a bracket without
    // one returned earlier.
    if (c == close) fail_peek(kTrailingComma);
    return c;
  }

  bool next_element() {
    const int c = separator(']', kExpectedListCommaOrEnd, kEofList);
    if (c == kClosed) return false;
    if (c < 0) fail_peek(kEofValue);
    return true;
  }

  bool next_key(std::string& key) {
    const int c = separator('}', kExpectedObjectCommaOrEnd, kEofObject);
    if (c == kClosed) return false;
    if (c == '"') {
      ++i_;
    } else if (c >= 0) {
      fail_peek(kKeyMustBeString);
    } else {
      fail_peek(kEofValue);
    }
    string_body<true>(key);
    // Needed because `value_peek` expects the colon right at the cursor.
    skip_ws_peek();
    // Marks the member's value as unread until `value_peek` consumes the colon.
    r_.colon_pending_ = true;
    return true;
  }

  // The depth is taken before the bracket is consumed and given back by `separator` at the close,
  // so each opened container must be walked to its end for the count to balance.
  void open() {
    enter();
    ++i_;
    r_.first_ = true;
  }

  // One whole value, kept into `out` when kKeep.
  template <bool kKeep>
  void value(Value* out, bool reject_duplicate_keys) {
    std::string scratch;
    switch (kind()) {
      case Kind::Null:
      case Kind::Bool: {
        // Saved before `literal` moves the cursor, because its result cannot tell null from false.
        const char c = s_[i_];
        const bool b = literal();
        if constexpr (kKeep) *out = c == 'n' ? Value(nullptr) : Value(b);
        return;
      }
      case Kind::Number: {
        const Number n = number();
        if constexpr (kKeep) {
          switch (n.form) {
            case Number::Form::Unsigned:
              *out = Value(n.u);
              break;
            case Number::Form::Signed:
              *out = Value(n.i);
              break;
            case Number::Form::Float:
              *out = Value(n.d);
              break;
          }
        }
        return;
      }
      case Kind::String:
        ++i_;
        string_body<kKeep>(scratch);
        if constexpr (kKeep) *out = Value(std::move(scratch));
        return;
      case Kind::Array: {
        open();
        if constexpr (kKeep) *out = Value::array();
        while (next_element()) {
          if constexpr (kKeep) {
            Value e;
            value<true>(&e, reject_duplicate_keys);
            out->push_back(std::move(e));
          } else {
            value<false>(nullptr, false);
          }
        }
        return;
      }
      case Kind::Object: {
        open();
        if constexpr (kKeep) {
          *out = Value::object();
          // Gives access to the members as a plain vector, so they can be found and replaced by
          // position.
          auto& members = static_cast<Members&>(out->get_ref<Value::object_t&>());
          // Records have a few dozen members at most: those are looked up by a scan, which
          // allocates nothing (a library.json holds several objects a file). A larger object
          // gets an index, built once it passes the scan's size.
          constexpr std::size_t kScanned = 32;
          std::unordered_map<std::string, std::size_t> index;
          std::string key;
          while (next_key(key)) {
            // The member count doubles as "not found", since no existing member has that position.
            std::size_t found = members.size();
            if (members.size() <= kScanned) {
              for (std::size_t m = 0; m < members.size(); ++m) {
                if (members[m].first == key) {
                  found = m;
                  break;
                }
              }
            } else {
              // Members are scanned while 32 or fewer are stored. The key that arrives with 33
              // stored builds the index from them, and later keys reuse it.
              if (index.empty()) {
                for (std::size_t m = 0; m < members.size(); ++m) index.emplace(members[m].first, m);
              }
              if (auto at = index.find(key); at != index.end()) found = at->second;
            }
            const bool repeated = found != members.size();
            // Checked before the value is parsed, so the error lies just past the repeated key and
            // any white space after it.
            if (repeated && reject_duplicate_keys) fail(duplicate_field(key));
            Value v;
            value<true>(&v, reject_duplicate_keys);
            if (repeated) {
              // `{"a":1,"b":2,"a":3}` ends as a = 3, b = 2. Positions do not change, so the index
              // needs no update.
              members[found].second = std::move(v);  // last wins, first position stays
            } else {
              // Must come before the append: the key is moved away there, and the current count is
              // the position the new member will get.
              if (!index.empty()) index.emplace(key, members.size());
              members.emplace_back(std::move(key), std::move(v));
            }
          }
        } else {
          while (next_key(scratch)) value<false>(nullptr, false);
        }
        return;
      }
    }
  }

 private:
  Reader& r_;
  std::string_view s_;
  std::size_t& i_;
};

namespace {

// Runs one step of the lexer; a fault becomes the reader's sticky error.
template <class F>
bool guarded(std::optional<ParseError>& error, F&& step) {
  // With an error already set the step does not run, so the first fault is the one kept. The
  // cursor is not rewound after a fault, and exceptions other than Failure pass through.
  if (error) return false;
  try {
    return step();
  } catch (const Failure& f) {
    error = f.error;
    return false;
  }
}

}  // namespace

// Consumes a pending colon and white space but not the value. After a peek at a member's value,
// that value must be read or skipped before the next `next_key`, which skips only when the colon
// is still pending.
std::optional<Reader::Kind> Reader::peek() {
  Kind k{};
  if (!guarded(error_, [&] {
        k = Impl(*this).kind();
        return true;
      })) {
    return std::nullopt;
  }
  return k;
}

bool Reader::read_null() {
  return guarded(error_, [&] {
    Impl impl(*this);
    // A kind mismatch sets the lasting error, so a caller that accepts several kinds has to call
    // `peek` first.
    if (impl.kind() != Kind::Null) impl.fail_peek("invalid type, expected null");
    impl.literal();
    return true;
  });
}

bool Reader::read_bool(bool& out) {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.kind() != Kind::Bool) impl.fail_peek("invalid type, expected a boolean");
    out = impl.literal();
    return true;
  });
}

bool Reader::read_number(Number& out) {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.kind() != Kind::Number) impl.fail_peek("invalid type, expected a number");
    out = impl.number();
    return true;
  });
}

// `out` is cleared and filled as the text is read, so after a failure it may hold part of the
// string.
bool Reader::read_string(std::string& out) {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.kind() != Kind::String) impl.fail_peek("invalid type, expected a string");
    ++i_;
    impl.string_body<true>(out);
    return true;
  });
}

bool Reader::begin_object() {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.kind() != Kind::Object) impl.fail_peek("invalid type, expected a map");
    impl.open();
    return true;
  });
}

bool Reader::next_key(std::string& key) {
  // For `{"a":[1,2],"b":0}`, two calls in a row return `a` and then `b`, with the array checked
  // and passed over in between.
  if (colon_pending_ && !skip_value()) return false;  // the previous member was left unread
  return guarded(error_, [&] { return Impl(*this).next_key(key); });
}

bool Reader::begin_array() {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.kind() != Kind::Array) impl.fail_peek("invalid type, expected a sequence");
    impl.open();
    return true;
  });
}

// Unlike `next_key`, this skips nothing: each element must be read or skipped before the next
// call.
bool Reader::next_element() {
  return guarded(error_, [&] { return Impl(*this).next_element(); });
}

bool Reader::skip_value() {
  return guarded(error_, [&] {
    Impl(*this).value<false>(nullptr, false);
    return true;
  });
}

// Builds straight into `out`, so a failure can leave a partly filled array or object there.
bool Reader::read_value(Value& out, bool reject_duplicate_keys) {
  return guarded(error_, [&] {
    Impl(*this).value<true>(&out, reject_duplicate_keys);
    return true;
  });
}

// Call after the top-level value: anything but white space left in the text is an error.
bool Reader::finish() {
  return guarded(error_, [&] {
    Impl impl(*this);
    if (impl.skip_ws_peek() >= 0) impl.fail_peek(kTrailingCharacters);
    return true;
  });
}

// Lets a caller refuse a value that parsed correctly, with the position counting its first byte.
// An earlier error is kept. The start is that of the value looked at last, so after a non-empty
// container has been read it is that of a value inside it.
void Reader::fail_value(std::string message) {
  if (error_) return;
  error_ = Impl(*this).position(std::move(message), std::min(s_.size(), value_start_ + 1));
}

// Reports at the cursor, that is, after whatever was consumed last, and likewise leaves an earlier
// error in place.
void Reader::fail_here(std::string message) {
  if (error_) return;
  error_ = Impl(*this).position(std::move(message), i_);
}

}  // namespace keel::core::json
