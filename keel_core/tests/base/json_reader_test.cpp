/*
 * Feeds JSON texts to the parser, and values to the typed getters, and compares what comes back
 * with literal results and literal error texts. Parsing yields either a value or an error whose
 * text joins message, line and column, so the wording and the position are both pinned. The
 * getters and the object reader work on values that are already parsed, which is why their errors
 * name a type or a range and carry no position. The strict getters explain a mismatch in words,
 * while the lenient ones answer the same mismatch with an empty optional. Two small structs with
 * reader functions show how single-field getters combine into a whole record.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"

namespace json = keel::core::json;

namespace {

// Both members are std::string so that the inputs can carry raw bytes such as 0x01 and 0xff next
// to ordinary text.
struct ErrorCase {
  std::string input;
  std::string text;
};

// Columns count bytes from 1, and 0 means that nothing on the line has been consumed yet. An
// unexpected character is reported at its own column: in "[1 2]" the 2 is byte 4. An early end is
// reported at the last byte read, so "[1,2" gives column 4 and the empty input gives column 0. A
// trailing comma is reported at the closing bracket, not at the comma.
TEST(JsonParse, ErrorMessagesWithPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1\f", "trailing characters at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[\n1,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    const auto r = json::parse(c.input);
    // Has to be an ASSERT: reading error() is valid just when the result holds no value. The input
    // is printed because the table rows have no names.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

// Checks the error's separate fields, so that a caller may use the position without taking the
// text apart.
TEST(JsonParse, ErrorParts) {
  const auto r = json::parse("[1 2]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected `,` or `]`");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 4u);
  EXPECT_EQ((json::ParseError{"m", 0, 0}.text()), "m");
}

// Takes one document through parsing, typed access and writing. The four whitespace characters of
// JSON stand before the value and a space and a newline after it; neither group may count as
// trailing characters.
TEST(JsonParse, Values) {
  const auto r =
      json::parse(" \t\r\n{\"a\":[1,-2,1.5,\"x\\u00e9\\ud83d\\ude00\\/\",true,false,null]} \n");
  // The streamed message is evaluated only if the assertion fails, so error() is not touched on a
  // successful parse.
  ASSERT_TRUE(r) << r.error().text();
  const auto& a = (*r)["a"];
  // The number kind follows from the spelling: 1 is stored as unsigned, -2 as a signed integer and
  // 1.5 as a float.
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_EQ(a[1].get<std::int64_t>(), -2);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[3].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80/");
  // Writing does not restore the input's escapes: the decoded characters go out as raw UTF-8 and
  // the slash stays unescaped.
  EXPECT_EQ(json::write_compact(*r),
            "{\"a\":[1,-2,1.5,\"x\xc3\xa9\xf0\x9f\x98\x80/\",true,false,null]}");
}

// Integers that fit 64 bits must not pass through a double, which has 53 bits of precision and
// would round both limits tested first.
TEST(JsonParse, NumbersKeepExactness) {
  auto u = json::parse("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // The lowest int64 is the edge case for the sign: its magnitude, 9223372036854775808, does not
  // fit a positive int64, so digits and sign have to be judged together.
  auto i = json::parse("-9223372036854775808");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->is_number_integer());
  EXPECT_EQ(i->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // Beyond 64 bits: floats.
  auto big = json::parse("18446744073709551616");
  ASSERT_TRUE(big);
  // One past the largest uint64 is 2^64. It is no error but changes kind to float, and 2^64
  // happens to be exact as a double.
  EXPECT_TRUE(big->is_number_float());
  EXPECT_EQ(big->get<double>(), 18446744073709551616.0);
  auto neg_big = json::parse("-9223372036854775809");
  ASSERT_TRUE(neg_big);
  EXPECT_TRUE(neg_big->is_number_float());
  // "-0" is the float -0.0.
  auto nz = json::parse("-0");
  ASSERT_TRUE(nz);
  EXPECT_TRUE(nz->is_number_float());
  // The sign bit is tested because -0.0 == 0.0 is true, so a plain comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(nz->get<double>()));
  // A fraction or an exponent makes the number a float even if its value is whole, so 1.0 does not
  // turn into the integer 1.
  EXPECT_EQ(json::parse("1.0")->type(), json::Value::value_t::number_float);
  EXPECT_EQ(json::parse("1e2")->get<double>(), 100.0);
  EXPECT_EQ(json::parse("1E-2")->get<double>(), 0.01);
  // Underflow is accepted and gives zero, whereas overflow such as 1e400 is an error.
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
  // With a zero mantissa the result is zero whatever the exponent, so a huge exponent alone must
  // not raise "number out of range".
  EXPECT_EQ(json::parse("0e999999999")->get<double>(), 0.0);
}

// Covers both policies for a repeated key: by default the later value wins, and with
// reject_duplicate_keys the document is refused.
TEST(JsonParse, DuplicateKeys) {
  const std::string doc = R"({"a":1,"b":2,"a":3})";
  auto lenient = json::parse(doc);
  ASSERT_TRUE(lenient);
  // The later value replaces the earlier one in place: "a" becomes 3 but still stands before "b",
  // where it first appeared.
  EXPECT_EQ(json::write_compact(*lenient), R"({"a":3,"b":2})");

  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto r = json::parse(R"({"a":1,"a" :2})", strict);
  ASSERT_FALSE(r);
  // The second key closes at column 10, the space is column 11 and the colon column 12, so the
  // reported position lies behind the key but before its value.
  EXPECT_EQ(r.error().text(), "duplicate field `a` at line 1 column 11");
  // The same key in different objects is fine.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1},"b":{"a":2}})", strict));

  // Small objects are searched member by member, large ones through an index: both find a
  // repeat, early or late in the object.
  for (const int repeated : {3, 31, 32, 45}) {
    std::string big = "{";
    std::string expected = "{";
    // Builds fifty different members k0 to k49. The repeat is added after them, so its first copy
    // is anywhere from 5 to 47 members back, depending on the key.
    for (int k = 0; k < 50; ++k) {
      const std::string member = "\"k" + std::to_string(k) + "\":";
      big += member + std::to_string(k) + ",";
      // The expected text has -1 at the place of the first copy and no member at the end, in line
      // with the rule that a repeat keeps its first position.
      expected += member + (k == repeated ? "-1" : std::to_string(k)) + (k == 49 ? "}" : ",");
    }
    big += "\"k" + std::to_string(repeated) + "\":-1}";
    auto last_wins = json::parse(big);
    ASSERT_TRUE(last_wins) << repeated;
    EXPECT_EQ(json::write_compact(*last_wins), expected);
    auto refused = json::parse(big, strict);
    ASSERT_FALSE(refused) << repeated;
    // Just the message is searched for, since the full text ends in a column that shifts with the
    // length of the key, as between k3 and k31.
    EXPECT_NE(refused.error().text().find("duplicate field `k" + std::to_string(repeated) + "`"),
              std::string::npos)
        << refused.error().text();
  }
}

// A limit of n lets n - 1 nested containers through and refuses the one that would be the n-th.
// The default therefore accepts 127 brackets and fails at the 128th, whose column is reported.
TEST(JsonParse, RecursionLimit) {
  // Gives n opening brackets followed by n closing ones, so that depth is the one thing that can
  // make the document fail.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  auto r = json::parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  json::ParseOptions opts;
  // With limit 3, the object and the array inside it are two levels and pass; the number in the
  // array adds none. In the next document the inner object is the third level, and its brace is
  // byte 7.
  opts.recursion_limit = 3;
  EXPECT_TRUE(json::parse(R"({"a":[1]})", opts));
  EXPECT_EQ(json::parse(R"({"a":[{}]})", opts).error().text(),
            "recursion limit exceeded at line 1 column 7");
  // Deep input is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

// describe() gives the phrase that the type and value errors put before "expected". Scalars are
// shown with their content, containers just as "sequence" or "map".
TEST(JsonMessages, Describe) {
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value(nullptr), "null"},
      {json::Value(true), "boolean `true`"},
      {json::Value(false), "boolean `false`"},
      {json::Value(5), "integer `5`"},
      {json::Value(5u), "integer `5`"},
      {json::Value(-5), "integer `-5`"},
      {json::Value(1.5), "floating point `1.5`"},
      {json::Value(1.0), "floating point `1.0`"},
      {json::Value(1e21), "floating point `1e21`"},
      {json::Value("ab"), "string \"ab\""},
      {json::Value("a\"b\\"), "string \"a\\\"b\\\\\""},
      {json::Value("t\tn\n\x07"), "string \"t\\tn\\n\\u{7}\""},
      {json::Value("\xc3\xa9\xcc\x81"), "string \"\xc3\xa9\\u{301}\""},
      {json::Value::array(), "sequence"},
      {json::Value::object(), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::describe(v), text);
}

// Pins the message builders on their own, since the getter and reader tests below expect the same
// sentences.
TEST(JsonMessages, Wording) {
  EXPECT_EQ(json::invalid_type(json::Value(nullptr), "struct LibrarySettings"),
            "invalid type: null, expected struct LibrarySettings");
  EXPECT_EQ(json::invalid_value(json::Value(-1), "u16"),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(json::invalid_length(3, "fewer elements in array"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(json::missing_field("enabled"), "missing field `enabled`");
  EXPECT_EQ(json::duplicate_field("path"), "duplicate field `path`");

  // The number of names picks the wording: none, a single name, two joined by "or", and a longer
  // list introduced by "one of".
  constexpr std::array<std::string_view, 1> one{"a"};
  constexpr std::array<std::string_view, 2> two{"auto", "polling_only"};
  constexpr std::array<std::string_view, 3> three{"system", "light", "dark"};
  EXPECT_EQ(json::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("Polling", two),
            "unknown variant `Polling`, expected `auto` or `polling_only`");
  EXPECT_EQ(json::unknown_variant("x", three),
            "unknown variant `x`, expected one of `system`, `light`, `dark`");
  EXPECT_EQ(json::unknown_field("x", two), "unknown field `x`, expected `auto` or `polling_only`");
}

// A strict getter tells two failures apart. A value of the wrong kind gives "invalid type", and an
// integer outside the target's range gives "invalid value". The cases sit on both sides of the
// limits, such as 4294967295 and 4294967296 for u32.
TEST(JsonGetters, Strict) {
  using json::Value;
  EXPECT_EQ(json::get_u16(Value(65535)).value(), 65535);
  EXPECT_EQ(json::get_u16(Value(70000)).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(json::get_u16(Value(-1)).error(), "invalid value: integer `-1`, expected u16");
  // A float is refused for an integer target even if it is whole; nothing is converted silently.
  EXPECT_EQ(json::get_u16(Value(1.0)).error(), "invalid type: floating point `1.0`, expected u16");
  EXPECT_EQ(json::get_u8(Value(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json::get_u32(Value("5")).error(), "invalid type: string \"5\", expected u32");
  EXPECT_EQ(json::get_u32(Value(nullptr)).error(), "invalid type: null, expected u32");
  EXPECT_EQ(json::get_u32(Value(4294967295u)).value(), 4294967295u);
  EXPECT_EQ(json::get_u32(Value(4294967296u)).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::get_u64(Value(std::numeric_limits<std::uint64_t>::max())).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::get_i32(Value(-2147483648LL)).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(json::get_i32(Value(-2147483649LL)).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(json::get_i32(Value(2147483648LL)).error(),
            "invalid value: integer `2147483648`, expected i32");
  // This is 2^63, one more than the largest int64. It exists as an unsigned value, so the getter
  // has to compare ranges and not merely reinterpret the bits.
  EXPECT_EQ(json::get_i64(Value(9223372036854775808ULL)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::get_i64(Value(std::numeric_limits<std::int64_t>::min())).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::get_bool(Value(nullptr)).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(json::get_bool(Value(true)).value(), true);
  EXPECT_EQ(json::get_string(Value(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::get_path(Value(true)).error(),
            "invalid type: boolean `true`, expected path string");
  // The float getter is the more generous one: integers of either sign are accepted and widened.
  EXPECT_EQ(json::get_f64(Value(5)).value(), 5.0);
  EXPECT_EQ(json::get_f64(Value(-5)).value(), -5.0);
  EXPECT_EQ(json::get_f64(Value("x")).error(), "invalid type: string \"x\", expected f64");

  // Null becomes an empty optional inside a successful result. Another value goes to the given
  // getter, whose error comes back unchanged.
  EXPECT_EQ(json::get_optional(Value(nullptr), json::get_u32).value(), std::nullopt);
  EXPECT_EQ(json::get_optional(Value(7), json::get_u32).value(), 7u);
  EXPECT_EQ(json::get_optional(Value(-7), json::get_u32).error(),
            "invalid value: integer `-7`, expected u32");
  // The parse result is dereferenced without a check, so the literal has to be valid JSON.
  EXPECT_EQ(json::get_array(*json::parse("[1,2]"), json::get_u32).value(),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(json::get_array(Value(1), json::get_u32).error(),
            "invalid type: integer `1`, expected a sequence");
  // An element that fails makes the whole array fail. The message is the element getter's own and
  // does not say which index was at fault.
  EXPECT_EQ(json::get_array(*json::parse("[1,true]"), json::get_u32).error(),
            "invalid type: boolean `true`, expected u32");
}

// An enum value may be written as a bare string or as an object whose single key is the name and
// whose value is null. The result is the index of the name in the given list.
TEST(JsonGetters, Enum) {
  constexpr std::array<std::string_view, 2> texts{"auto", "polling_only"};
  // The object form is checked for exactly one key, so both the empty object and the one with two
  // keys get the same message. A known name with a value other than null fails with "expected
  // unit".
  const std::pair<const char*, std::string> errors[] = {
      {R"("Polling")", "unknown variant `Polling`, expected `auto` or `polling_only`"},
      {R"({"x":null})", "unknown variant `x`, expected `auto` or `polling_only`"},
      {R"({"auto":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"auto":null,"polling_only":null})",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [doc, text] : errors) {
    EXPECT_EQ(json::get_enum(*json::parse(doc), texts).error(), text) << doc;
  }
  // Index 1 because "polling_only" is the second name in the list, so reordering the list would
  // change the result.
  EXPECT_EQ(json::get_enum(*json::parse(R"("polling_only")"), texts).value(), 1u);
  EXPECT_EQ(json::get_enum(*json::parse(R"({"auto":null})"), texts).value(), 0u);
}

// Target of read_folder. The initialiser is not a default for documents, as both members are
// registered as required.
struct Folder {
  std::string path;
  bool enabled = false;
};

// Each call ties a member of the local f to the getter that fills it, and read() then does the
// work. The order of registration matters: it gives the positions for the array form and decides
// which missing field is named first. The name passed to the reader turns up in the messages after
// "struct".
tl::expected<Folder, std::string> read_folder(const json::Value& v) {
  Folder f;
  auto ok = json::ObjectReader("LibraryFolder")
                .required("path", json::into(f.path, json::get_path))
                .required("enabled", json::into(f.enabled, json::get_bool))
                .read(v);
  // On failure f is dropped, so a caller never sees a folder that is half filled.
  if (!ok) return tl::make_unexpected(ok.error());
  return f;
}

// The initialisers are the real defaults here: a member absent from the document keeps the value
// given at this place.
struct Section {
  bool strip = true;
  std::uint32_t settle = 10;
  std::optional<std::uint32_t> buffer;
};

// Two ways of being optional meet here. optional() lets a key be absent, while into_optional()
// also lets its value be null. For "settle", which uses plain into(), a null is therefore still an
// error.
tl::expected<Section, std::string> read_section(const json::Value& v) {
  Section s;
  auto ok = json::ObjectReader("LibrarySettings")
                .optional("strip", json::into(s.strip, json::get_bool))
                .optional("settle", json::into(s.settle, json::get_u32))
                .optional("buffer", json::into_optional(s.buffer, json::get_u32))
                .read(v);
  if (!ok) return tl::make_unexpected(ok.error());
  return s;
}

TEST(JsonObjectReader, RequiredFields) {
  // An array is accepted in place of an object, with elements matched by position. Too few
  // elements for the required fields and too many for the struct give different messages. For an
  // empty object the first registered field, "path", is the one reported.
  const std::pair<const char*, std::string> errors[] = {
      {"null", "invalid type: null, expected struct LibraryFolder"},
      {R"("x")", "invalid type: string \"x\", expected struct LibraryFolder"},
      {R"({"path":"/a"})", "missing field `enabled`"},
      {R"({})", "missing field `path`"},
      {R"(["/a"])", "invalid length 1, expected struct LibraryFolder with 2 elements"},
      {R"([])", "invalid length 0, expected struct LibraryFolder with 2 elements"},
      {R"(["/a",true,3])", "invalid length 3, expected fewer elements in array"},
      {R"([5,true])", "invalid type: integer `5`, expected path string"},
      // Members are read in document order: the first bad one is named.
      {R"({"enabled":"yes","path":5})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [doc, text] : errors) {
    EXPECT_EQ(read_folder(*json::parse(doc)).error(), text) << doc;
  }
  // The unknown key "x" is skipped, and the keys may come in another order than they were
  // registered.
  const auto ok = read_folder(*json::parse(R"({"x":1,"enabled":true,"path":"/m"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/m");
  EXPECT_TRUE(ok->enabled);
  const auto arr = read_folder(*json::parse(R"(["/n",false])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->path, "/n");
  EXPECT_FALSE(arr->enabled);
}

TEST(JsonObjectReader, OptionalFieldsKeepDefaults) {
  const auto s = read_section(*json::parse(R"({"settle":3,"unknown":[1]})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->strip);
  EXPECT_EQ(s->settle, 3u);
  EXPECT_EQ(s->buffer, std::nullopt);
  // With optional fields the array may be shorter than the struct: the one element goes to strip,
  // and settle stays at 10.
  const auto arr = read_section(*json::parse(R"([false])"));
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->strip);
  EXPECT_EQ(arr->settle, 10u);
  const auto with_null = read_section(*json::parse(R"({"buffer":null})"));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->buffer, std::nullopt);
  EXPECT_EQ(read_section(*json::parse(R"({"buffer":64})"))->buffer, 64u);
  EXPECT_EQ(read_section(*json::parse(R"({"settle":null})")).error(),
            "invalid type: null, expected u32");
  // Extra array elements are refused, although extra object keys are ignored: four elements meet
  // three fields.
  EXPECT_EQ(read_section(*json::parse(R"([true,1,2,3])")).error(),
            "invalid length 4, expected fewer elements in array");
}

// The lenient getters apply the same kind and range rules as the strict integer, boolean and
// string getters but give an empty optional, so the caller learns that a value did not fit and not
// why.
TEST(JsonLenient, DropsWhatDoesNotFit) {
  using json::Value;
  EXPECT_EQ(json::lenient::get_u16(Value(180)), 180);
  // Being whole does not help: 180.0 and 1e2 are parsed as floats and so do not fit an integer
  // getter.
  EXPECT_EQ(json::lenient::get_u16(*json::parse("180.0")), std::nullopt);
  EXPECT_EQ(json::lenient::get_u16(*json::parse("1e2")), std::nullopt);
  EXPECT_EQ(json::lenient::get_u16(Value(-1)), std::nullopt);
  EXPECT_EQ(json::lenient::get_u16(Value(70000)), std::nullopt);
  EXPECT_EQ(json::lenient::get_u16(Value("5")), std::nullopt);
  EXPECT_EQ(json::lenient::get_i32(Value(-5)), -5);
  // 2^63 is too large for i64 but fits u64, as the next check shows.
  EXPECT_EQ(json::lenient::get_i64(Value(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(json::lenient::get_u64(Value(9223372036854775808ULL)), 9223372036854775808ULL);
  EXPECT_EQ(json::lenient::get_bool(Value("true")), std::nullopt);
  EXPECT_EQ(json::lenient::get_bool(Value(false)), false);
  EXPECT_EQ(json::lenient::get_string(Value(1)), std::nullopt);
  EXPECT_EQ(json::lenient::get_string(Value("a")), "a");
  EXPECT_EQ(json::lenient::get_f64(Value(3)), 3.0);
  const auto obj = *json::parse(R"({"a":1})");
  ASSERT_NE(json::lenient::member(obj, "a"), nullptr);
  EXPECT_EQ(json::lenient::member(obj, "b"), nullptr);
  // Asking a value that is not an object for a member gives a null pointer, so the caller needs no
  // type check beforehand.
  EXPECT_EQ(json::lenient::member(Value::array(), "a"), nullptr);
}

}  // namespace
