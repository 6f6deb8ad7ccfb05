/*
 * Pins the exact text that values turn into, for floats, integers, strings, containers and whole
 * documents. The same number or string is often sent down two paths, a bare formatting function
 * and a value writer, or a value tree and the streaming writer, and both must give the same bytes.
 * Several results are also parsed again, which ties the writer to the parser. Values that JSON
 * cannot express come out as null, and broken UTF-8 comes out as replacement characters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "keel/core/json.hpp"

namespace json = keel::core::json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

// Digits are the shortest that read back to the same double, and whole numbers keep ".0" so that
// they stay floats when parsed. In these cases the layout turns to an exponent at 1e16 and
// upwards, and below 0.00001: 1e15 is written out, 1e16 is not.
TEST(JsonWriter, FloatForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 12345678901234567 lies where doubles are 2 apart, so the stored neighbour ends in 68 and that
  // is what gets written.
  const FloatCase cases[] = {
      {60.0, "60.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789.125, "123456789.125"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1234.5e20, "1.2345e23"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;
    EXPECT_EQ(json::write_compact(json::Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonWriter, FloatsReadBackExactly) {
  for (double d : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 123.456e200, 9007199254740993.0}) {
    const auto back = json::parse(json::format_f64(d));
    ASSERT_TRUE(back.has_value());
    // Compared with == on purpose: the text has to identify the very same double, not one close to
    // it.
    EXPECT_EQ(back->get<double>(), d);
  }
}

// Floats of 32 bits switch to an exponent earlier than doubles: 1e12 is still written out, 1e13 is
// not.
TEST(JsonWriter, F32Forms) {
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(1e13f), "1e13");
  EXPECT_EQ(json::format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  // f32_value goes by the float's shortest decimal text, giving the double 0.1. A plain cast would
  // give 0.10000000149..., and those digits would show up in the output.
  EXPECT_EQ(json::f32_value(0.1f), 0.1);
  EXPECT_EQ(json::write_compact(json::Value(json::f32_value(0.1f))), "0.1");
  EXPECT_EQ(json::write_compact(json::Value(json::f32_value(16777216.0f))), "16777216.0");
  EXPECT_EQ(json::write_compact(json::Value(json::f32_value(3.4028235e38f))), "3.4028235e38");
}

TEST(JsonWriter, F32ValueWritesTheSameDigitsAsTheF32Form) {
  // Whole floats above 2^24 are where an exact-integer text and the shortest text part.
  for (float f : {111111112.0f, 16777218.0f, 123456790000.0f, 3e9f, -5e10f, 1.5e-7f, 0.3f}) {
    const double d = json::f32_value(f);
    EXPECT_EQ(json::format_f64(d), json::format_f32(f)) << json::format_f32(f);
  }
  // Eight digits, 11111111, are enough to identify this float, and the remaining place is filled
  // with a zero. The double therefore differs from the float's exact value, 111111112.
  EXPECT_EQ(json::f32_value(111111112.0f), 111111110.0);
  // From 1e13 up to 1e16 the two layouts differ although the digits agree, so the values in the
  // loop above stay outside that range.
  EXPECT_EQ(json::format_f64(json::f32_value(1e14f)), "100000000000000.0");
  EXPECT_EQ(json::format_f32(1e14f), "1e14");
}

TEST(JsonWriter, Integers) {
  json::Value v = json::Value::array();
  // The two extremes need different kinds: the first is beyond int64 and the second is negative.
  v.push_back(std::numeric_limits<std::uint64_t>::max());
  v.push_back(std::numeric_limits<std::int64_t>::min());
  v.push_back(0);
  v.push_back(-5);
  EXPECT_EQ(json::write_compact(v), "[18446744073709551615,-9223372036854775808,0,-5]");
}

TEST(JsonWriter, StringEscapes) {
  // Invalid input is replaced by U+FFFD (ef bf bd), never dropped. The overlong pair, the
  // surrogate and the value past the limit give one mark for each byte, while a sequence cut
  // short, e2 82, gives a single mark. The control characters are built with a length of 3 because
  // a zero byte would otherwise end the string at once.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf",
       "\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf\""},
      // Invalid UTF-8 never reaches the output.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                    // overlong
      {"x\xed\xa0\x80", "\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\"\xe2\x82", "\"\\\"\xef\xbf\xbd\""},                          // cut short
      {"\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(json::Value(c.in)), c.out);
}

// The keys are added out of alphabetical order, so a container that sorts them would fail here.
TEST(JsonWriter, CompactKeepsMemberOrder) {
  json::Value v = json::Value::object();
  v["z"] = 1;
  v["a"] = nullptr;
  v["m"] = json::Value::array({true, false});
  v["e"] = json::Value::object();
  EXPECT_EQ(json::write_compact(v), R"({"z":1,"a":null,"m":[true,false],"e":{}})");
}

// Nesting indents by two spaces, but empty containers stay on one line as {} or [], also when they
// are the whole document.
TEST(JsonWriter, PrettyLayout) {
  json::Value v = json::Value::object();
  v["a"] = 1;
  v["b"] = json::Value::array({1, 2});
  v["c"] = json::Value::object();
  v["d"] = json::Value::array();
  v["e"] = json::Value::object();
  v["e"]["f"] = nullptr;
  v["g"] = 60.0;
  EXPECT_EQ(json::write_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  },\n"
            "  \"g\": 60.0\n"
            "}");
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(json::Value("x")), "\"x\"");
}

// The append functions add to the text already in the buffer and do not clear it, which lets a
// caller build a longer line piece by piece.
TEST(JsonWriter, AppendCompactAppends) {
  std::string out = "x=";
  json::append_compact(out, json::Value::array({1.0, "s"}));
  EXPECT_EQ(out, "x=[1.0,\"s\"]");
  out.clear();
  json::append_string(out, "q\"");
  EXPECT_EQ(out, "\"q\\\"\"");
}

TEST(JsonWriter, OptionalAndNonFiniteValuesBecomeNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::or_null(std::optional<std::string>("a")), json::Value("a"));
  EXPECT_EQ(json::or_null(std::optional<std::uint64_t>(7)), json::Value(7u));
  EXPECT_TRUE(json::or_null(std::optional<bool>()).is_null());
  // or_null keeps a NaN; finite_or_null does not.
  EXPECT_TRUE(json::or_null(std::optional<double>(nan)).is_number_float());
  // The difference from or_null shows in the value tree alone; once written, a NaN that was kept
  // becomes null as well.
  for (double d : {nan, inf, -inf}) {
    EXPECT_TRUE(json::finite_or_null(d).is_null()) << d;
    EXPECT_TRUE(json::finite_or_null(std::optional<double>(d)).is_null()) << d;
  }
  EXPECT_EQ(json::finite_or_null(-0.5), json::Value(-0.5));
  EXPECT_EQ(json::finite_or_null(std::optional<double>(2.0)), json::Value(2.0));
  EXPECT_TRUE(json::finite_or_null(std::optional<double>()).is_null());
}

TEST(JsonWriter, StreamingWriterMatchesTheValueWriter) {
  std::string out = "x";
  // The writer puts its output straight into the string it was given, behind the "x" already
  // there. Commas are its own task: the calls below name just keys, values and the begin and end
  // of containers. member() stands for key() followed by value(), and an empty optional or an
  // infinity is written as null.
  json::Writer w(out);
  w.begin_object()
      .member("a", 1)
      .member("b", std::uint64_t{18446744073709551615u})
      .member("c", -2.5)
      .member("d", std::string("t\"x"))
      .member("e", std::optional<int>())
      .member("f", true)
      .key("g")
      .begin_array()
      .value(std::int64_t{-7})
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .null()
      .value(json::Value::parse(R"({"z":[1,2.0]})"))
      .end_array()
      .key("h")
      .value(std::numeric_limits<double>::infinity())
      .end_object();
  const std::string expected =
      R"({"a":1,"b":18446744073709551615,"c":-2.5,"d":"t\"x","e":null,"f":true,)"
      R"("g":[-7,{},[],null,{"z":[1,2.0]}],"h":null})";
  EXPECT_EQ(out, "x" + expected);
  // Parses the expected text and writes it from the tree, which proves that both writers agree on
  // it.
  EXPECT_EQ(json::write_compact(json::Value::parse(expected)), expected);
}

TEST(JsonWriter, AppendedMembersKeepTheirOrder) {
  json::Value o;
  // Starts from a null value, which the first append turns into an object. The names run down from
  // k999 to k0, so neither sorting nor reordering could go unnoticed.
  for (int i = 0; i < 1000; ++i) json::append_member(o, "k" + std::to_string(999 - i), i);
  ASSERT_TRUE(o.is_object());
  ASSERT_EQ(o.size(), 1000u);
  EXPECT_EQ(o.begin().key(), "k999");
  EXPECT_EQ(o["k0"], 999);
  EXPECT_EQ(json::write_compact(o).substr(0, 19), R"({"k999":0,"k998":1,)");
}

}  // namespace
