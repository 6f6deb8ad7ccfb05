/*
 * Checks how lenient_number reads a JSON value, bare or quoted, into an optional unsigned integer
 * of a given width. There are three outcomes to keep apart: a number, a well-formed value that
 * counts as absent, and a failed read. The lenient helper covers the first two on a whole
 * document, while the last test drives the Reader itself to see the error text.
 */
#include "keel/server/plex/model/reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "keel/core/json_reader.hpp"

namespace json = keel::core::json;
namespace model = keel::server::plex::model;

namespace {

template <class U>
std::optional<U> lenient(const std::string& doc) {
  json::Reader r(doc);
  std::optional<U> out = U{7};  // must be overwritten
  // finish() has to succeed as well, so a value that counts as absent, even an array or object,
  // must still be consumed to its end.
  EXPECT_TRUE(model::lenient_number(r, out) && r.finish()) << doc;
  return out;
}

TEST(PlexLenientNumber, ThirtyTwoBitGivesTheNumber) {
  // Quoted numbers may have white space around them, a plus sign and leading zeros. Some literals
  // are split after a hex escape because the digits of 6000 would otherwise be taken as part of
  // that escape.
  const char* holds[] = {
      "6000",
      R"("6000")",
      R"("  6000  ")",
      R"("+6000")",
      R"("0006000")",
      "\"\xc2\xa0"
      "6000\xc2\xa0\"",                 // no-break spaces
      "\"\\t\\n6000\\r\xe3\x80\x80\"",  // escaped controls, ideographic space
      "\"\xc2\x85\xe2\x80\xa8"
      "6000\xe2\x80\xaf\"",  // U+0085, U+2028, U+202F
  };
  for (const char* doc : holds) EXPECT_EQ(lenient<std::uint32_t>(doc), 6000u) << doc;
}

TEST(PlexLenientNumber, ThirtyTwoBitAbsent) {
  // Absent is a successful read without a number. The notation decides, not the value: 6e3 and
  // 6000.0 equal 6000 and -0 equals 0, yet none of them counts.
  const char* absent[] = {
      R"("-6000")",    R"("6000.0")",
      R"("6 000")",    R"("6000k")",
      R"("   ")",      R"("+")",
      R"("")",         R"("-")",
      R"("++6")",      R"("+-6")",
      R"("6e3")",      R"("0x10")",
      R"("\u200b6")",  // a zero-width space is no White_Space
      "6000.0",        "6e3",
      "-6000",         "-0",
      "null",          "true",
      "false",         "[6000]",
      R"({"a":6000})", "18446744073709551616",
  };
  for (const char* doc : absent) EXPECT_EQ(lenient<std::uint32_t>(doc), std::nullopt) << doc;
}

// A number too large for the type is absent rather than wrapped: 256 would become 0 in eight bits,
// and so would 4294967296 in thirty-two. lenient_digits has the same edge at 64 bits.
TEST(PlexLenientNumber, WidthLimits) {
  EXPECT_EQ(lenient<std::uint8_t>("255"), 255);
  EXPECT_EQ(lenient<std::uint8_t>(R"("255")"), 255);
  EXPECT_EQ(lenient<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(lenient<std::uint8_t>(R"("256")"), std::nullopt);
  EXPECT_EQ(lenient<std::uint32_t>(R"("4294967295")"), 4294967295u);
  EXPECT_EQ(lenient<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(lenient<std::uint32_t>(R"("4294967296")"), std::nullopt);
  EXPECT_EQ(lenient<std::uint32_t>(R"("18446744073709551615")"), std::nullopt);
  EXPECT_EQ(lenient<std::uint32_t>(R"("18446744073709551616")"), std::nullopt);
  EXPECT_EQ(model::lenient_digits("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(model::lenient_digits("18446744073709551616"), std::nullopt);
}

TEST(PlexLenientNumber, FailsOnlyOnMalformedOrTooDeep) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"\"6000", "EOF while parsing a string at line 1 column 5"},
      {std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [doc, text] : cases) {
    // With this limit the 128th opening bracket is the one that fails, as the column in the error
    // shows.
    json::Reader r(doc, keel::server::plex::kMaxNesting + 1);
    std::optional<std::uint32_t> out;
    EXPECT_FALSE(model::lenient_number(r, out)) << doc;
    EXPECT_EQ(r.error().text(), text);
  }
  // Deep but within the limit, and objects with repeated keys, are well-formed: absent.
  EXPECT_EQ(lenient<std::uint32_t>(std::string(127, '[') + std::string(127, ']')), std::nullopt);
  EXPECT_EQ(lenient<std::uint32_t>(R"({"a":1,"a":2})"), std::nullopt);
}

}  // namespace
