/*
 * Checks the pull reader for JSON, which hands out keys, elements and values one call at a time,
 * against the parser that builds a whole document. Both must accept the same inputs and report the
 * same error text and position. The other tests walk a document by hand, let a caller report its
 * own faults, and check how nesting depth is counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"

namespace json = keel::core::json;

namespace {

// Skipping must refuse exactly what parsing refuses, at the same place.
TEST(JsonPull, SkipAgreesWithParse) {
  const std::string_view inputs[] = {
      "",
      "[1,2",
      "[1,]",
      "[1 2]",
      "[,1]",
      R"({"a" 1})",
      R"({"a")",
      "{1:2}",
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      R"({"a":1,)",
      "[1,",
      "nulx",
      "01",
      "-",
      "1.x",
      "1e400",
      "\"abc",
      "\"a\x01\"",
      R"("\x")",
      R"("\ud800")",
      R"("\udc00")",
      "\"a\xff\"",
      "\"\xe2\\n\x82\"",
      "{\n  \"a\": [tru\n]}",
      R"({"a":{"a":1},"b":[[],{}],"c":"\u00e9\ud83d\ude00","d":-0,"e":1e5,"f":null})",
      "[[[[[]]]]]",
  };
  for (const auto input : inputs) {
    // Both sides get the same recursion limit; the five nested arrays of the last input would
    // otherwise be judged differently.
    json::Reader r(input, 5);
    // skip_value covers one value only; finish is what checks the rest of the input.
    const bool skipped = r.skip_value() && r.finish();
    const auto parsed = json::parse(input, {.recursion_limit = 5});
    // ASSERT, because the error of `parsed` may be read below only when parsing failed as well.
    ASSERT_EQ(skipped, parsed.has_value()) << input;
    if (!skipped) {
      EXPECT_EQ(r.error().text(), parsed.error().text()) << input;
    }
  }
}

TEST(JsonPull, ObjectsArraysAndPositions) {
  json::Reader r("{\"a\": [1, -2, 1.5], \"b\" : \"x\", \"c\": true, \"a\": null}");
  ASSERT_TRUE(r.begin_object());
  std::string key;
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "a");
  EXPECT_EQ(r.peek(), json::Reader::Kind::Array);
  ASSERT_TRUE(r.begin_array());
  json::Reader::Number n;
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.read_number(n));
  // The spelling picks the form: a plain integer is Unsigned, one with a minus sign Signed, one
  // with a fraction Float. The matching member, u, i or d, holds the value.
  EXPECT_EQ(n.form, json::Reader::Number::Form::Unsigned);
  EXPECT_EQ(n.u, 1u);
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.form, json::Reader::Number::Form::Signed);
  EXPECT_EQ(n.i, -2);
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.form, json::Reader::Number::Form::Float);
  EXPECT_EQ(n.d, 1.5);
  // next_element returns false both at the end of the array and on an error; failed() tells the
  // two apart.
  EXPECT_FALSE(r.next_element());
  EXPECT_FALSE(r.failed());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "b");
  std::string s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "x");
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "c");
  // A member left unread is skipped by the next key.
  ASSERT_TRUE(r.next_key(key));
  // A repeated key is handed out like any other, so refusing it is up to the caller.
  EXPECT_EQ(key, "a");
  // A caller's own fault: at the key, or at the value's first byte.
  r.fail_here("duplicate field `a`");
  // Column 45 is the closing quote of the second "a", the last byte read.
  EXPECT_EQ(r.error().text(), "duplicate field `a` at line 1 column 45");
  EXPECT_FALSE(r.next_key(key));  // sticky

  json::Reader v("{\n \"k\":  \"secret\"}");
  ASSERT_TRUE(v.begin_object());
  ASSERT_TRUE(v.next_key(key));
  EXPECT_EQ(v.peek(), json::Reader::Kind::String);
  v.fail_value("invalid type: string, expected u64");
  // fail_value skips the blanks after the colon first: column 8 is the opening quote of the
  // string.
  EXPECT_EQ(v.error().text(), "invalid type: string, expected u64 at line 2 column 8");
}

TEST(JsonPull, DepthCountsEveryWayIn) {
  json::Reader r("[[[1]]]", 3);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  // Two levels were entered by hand, so the array that skip_value meets is the third and reaches
  // the limit of 3.
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 3");

  // Leaving a container gives its level back.
  json::Reader ok("[[],[],[],[]]", 3);
  // Never more than two levels are open at once; if closing did not give a level back, the second
  // inner array would already count as the third.
  EXPECT_TRUE(ok.skip_value() && ok.finish());
}

TEST(JsonPull, ReadValueBuildsTheDocument) {
  json::Reader r(R"( {"a":[1,{"b":null}],"a":2} x)");
  json::Value v;
  // With true as second argument a repeated key is an error, reported at its closing quote, before
  // the stray "x" is reached.
  EXPECT_FALSE(r.read_value(v, true));
  EXPECT_EQ(r.error().text(), "duplicate field `a` at line 1 column 24");

  json::Reader lenient(R"({"a":[1,{"b":null}]} )");
  ASSERT_TRUE(lenient.read_value(v));
  // The blank after the value is no trailing content.
  EXPECT_TRUE(lenient.finish());
  EXPECT_EQ(json::write_compact(v), R"({"a":[1,{"b":null}]})");
}

}  // namespace
