/*
 * Checks how progress records, and the map that holds them by item id, are read from JSON and
 * written back. Literal text is parsed and loaded, then the compact written form or the exact
 * error message is compared. The single-record table runs through one helper that folds loading
 * and writing into a string, so accepted and refused inputs share one table. The expected strings
 * fix field order, number format and error wording, so changing any of these means changing the
 * tables too.
 */
#include "keel/core/dto/progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace keel::core::dto {
namespace {

// A parse failure is recorded here but does not end the test. The caller then goes on with a
// default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Gives one string for either outcome, so a table row needs only one expected text. Success shows
// the normalised form, not the input: `"position_sec":12` comes back as `12.0`.
std::string read_and_write(std::string_view text) {
  auto r = ProgressRecord::from_json(parse(text));
  if (!r) return "error: " + r.error();
  return json::write_compact(to_json(*r));
}

struct Case {
  std::string input;
  std::string output;  // written form, or "error: " + message
};

// `position_sec`, `finished` and `part_ids` are required, while an absent `duration_sec` is
// written as null and an absent `updated_ms` as 0. Null is accepted for `duration_sec` but refused
// for `updated_ms`. An unknown key such as `extra` is dropped, and input order has no effect on
// output order. `updated_ms` covers the whole i64 range: 9223372036854775807 loads, and one more
// is refused.
TEST(ProgressTest, RecordReadingAndWriting) {
  const std::vector<Case> cases = {
      {R"({"position_sec":12,"finished":false,"part_ids":[]})",
       R"({"position_sec":12.0,"duration_sec":null,"finished":false,"updated_ms":0,"part_ids":[]})"},
      {R"({"part_ids":["p_bbbbbbbbbbbbbbbb","p_cccccccccccccccc"],"updated_ms":-7,)"
       R"("extra":{"x":1},"finished":true,"duration_sec":5400.5,"position_sec":0.5})",
       R"({"position_sec":0.5,"duration_sec":5400.5,"finished":true,"updated_ms":-7,)"
       R"("part_ids":["p_bbbbbbbbbbbbbbbb","p_cccccccccccccccc"]})"},
      {R"({"position_sec":1e21,"duration_sec":null,"finished":false,)"
       R"("updated_ms":9223372036854775807,"part_ids":[]})",
       R"({"position_sec":1e21,"duration_sec":null,"finished":false,)"
       R"("updated_ms":9223372036854775807,"part_ids":[]})"},
      {R"({"position_sec":3.0e-7,"finished":false,"part_ids":[],"updated_ms":-9223372036854775808})",
       R"({"position_sec":3e-7,"duration_sec":null,"finished":false,)"
       R"("updated_ms":-9223372036854775808,"part_ids":[]})"},
      // Missing fields, reported in declared order.
      {R"({})", "error: missing field `position_sec`"},
      {R"({"part_ids":[]})", "error: missing field `position_sec`"},
      {R"({"position_sec":1,"part_ids":[]})", "error: missing field `finished`"},
      {R"({"position_sec":12,"finished":false})", "error: missing field `part_ids`"},
      // Wrong types.
      {R"({"position_sec":1,"finished":false,"part_ids":[],"updated_ms":1.5})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"position_sec":1,"finished":false,"part_ids":[],"updated_ms":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"position_sec":1,"finished":false,"part_ids":[],"updated_ms":null})",
       "error: invalid type: null, expected i64"},
      {R"({"position_sec":null,"finished":false,"part_ids":[]})",
       "error: invalid type: null, expected f64"},
      {R"({"position_sec":"12","finished":false,"part_ids":[]})",
       "error: invalid type: string \"12\", expected f64"},
      {R"({"position_sec":1,"finished":0,"part_ids":[]})",
       "error: invalid type: integer `0`, expected a boolean"},
      {R"({"position_sec":1,"finished":false,"part_ids":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"position_sec":1,"finished":false,"part_ids":["p_bbbbbbbbbbbbbbbb","i_aaaaaaaaaaaaaaaa"]})",
       "error: not a valid id (expected p_<16 base32>): i_aaaaaaaaaaaaaaaa"},
      {R"({"position_sec":1,"finished":false,"part_ids":[7]})",
       "error: invalid type: integer `7`, expected a string"},
      {R"("text")", "error: invalid type: string \"text\", expected struct ProgressRecord"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the input is printed to tell which
  // row it was.
  for (const auto& c : cases) EXPECT_EQ(read_and_write(c.input), c.output) << c.input;
}

// JSON has no form for NaN or infinity, so the writer puts null for both.
TEST(ProgressTest, NonFiniteValues) {
  ProgressRecord r;
  r.position_sec = std::numeric_limits<double>::quiet_NaN();
  r.duration_sec = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      json::write_compact(to_json(r)),
      R"({"position_sec":null,"duration_sec":null,"finished":false,"updated_ms":0,"part_ids":[]})");

  // A Value holding infinity (a number a parser may give for 1e400) must not be stored: its
  // written form, null, would fail the next load of the whole file.
  json::Value v = json::Value::object();
  // Set directly on a Value because JSON text has no literal for infinity.
  v["position_sec"] = std::numeric_limits<double>::infinity();
  v["finished"] = false;
  v["part_ids"] = json::Value::array();
  EXPECT_FALSE(ProgressRecord::from_json(v));
  // Finite again, so the next load is decided by `duration_sec` alone.
  v["position_sec"] = 1.0;
  // An optional field can fall back to "absent", so a non-finite duration loads as nullopt, where
  // the required position was refused.
  v["duration_sec"] = -std::numeric_limits<double>::infinity();
  auto ok = ProgressRecord::from_json(v);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->duration_sec, std::nullopt);
}

// Refusal of repeated keys is an option of the parser, off by default. Without it a repeated key
// is accepted, as the repeated item test below shows.
TEST(ProgressTest, DuplicateKeyIsRefusedByTheStrictReader) {
  auto v = json::parse(R"({"position_sec":1,"finished":false,"finished":true,"part_ids":[]})",
                       {.reject_duplicate_keys = true});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `finished`");
}

// Both records are already in written form, with all five fields in declared order, so the same
// string serves as input and as expected output.
const std::string kRecordA =
    R"({"position_sec":1.0,"duration_sec":null,"finished":false,"updated_ms":1,"part_ids":[]})";
const std::string kRecordB =
    R"({"position_sec":2.0,"duration_sec":10.0,"finished":true,"updated_ms":2,"part_ids":[]})";

// Input order is c, 2 and then b is inserted, but the output order is 2, b, c: digits sort before
// letters. The unknown key `schema` is not written back.
TEST(ProgressTest, MapIsWrittenInIdOrder) {
  auto map =
      ProgressMap::from_json(parse(R"({"items":{"i_cccccccccccccccc":)" + kRecordA +
                                   R"(,"i_2aaaaaaaaaaaaaaa":)" + kRecordB + R"(},"schema":3})"));
  ASSERT_TRUE(map) << map.error();
  // The parse result is dereferenced unchecked, so the literal must be a valid id: `i_` and 16
  // base32 characters.
  map->items.insert_or_assign(*ItemId::parse("i_baaaaaaaaaaaaaaa"), ProgressRecord{});
  EXPECT_EQ(json::write_compact(to_json(*map)),
            R"({"items":{"i_2aaaaaaaaaaaaaaa":)" + kRecordB + R"(,"i_baaaaaaaaaaaaaaa":)" +
                R"({"position_sec":0.0,"duration_sec":null,"finished":false,"updated_ms":0,)"
                R"("part_ids":[]},"i_cccccccccccccccc":)" +
                kRecordA + "}}");
  EXPECT_EQ(json::write_compact(to_json(ProgressMap{})), R"({"items":{}})");
}

// One bad key or record refuses the whole map: the two good records before `movie` do not yield a
// partial result. An error inside a record comes out with the record's own message, without the
// item id.
TEST(ProgressTest, MapRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `items`"},
      {R"({"items":[]})", "invalid type: sequence, expected a map"},
      {R"({"items":{"i_aaaaaaaaaaaaaaaa":)" + kRecordA + R"(,"i_bbbbbbbbbbbbbbbb":)" + kRecordB +
           R"(,"movie":)" + kRecordA + "}}",
       "not a valid id (expected i_<16 base32>): movie"},
      {R"({"items":{"i_aaaaaaaaaaaaaaaa":{"position_sec":1,"finished":false,)"
       R"("part_ids":["p_x"]}}})",
       "not a valid id (expected p_<16 base32>): p_x"},
      {R"({"items":{"i_aaaaaaaaaaaaaaaa":{"position_sec":1,"finished":false}}})",
       "missing field `part_ids`"},
  };
  for (const auto& [input, error] : cases) {
    auto map = ProgressMap::from_json(parse(input));
    ASSERT_FALSE(map) << input;
    EXPECT_EQ(map.error(), error) << input;
  }
}

// With the default parser options both entries reach the loader as one. `updated_ms` is 2, from
// the second record, where the first has 1.
TEST(ProgressTest, RepeatedItemKeepsTheLaterRecord) {
  auto map = ProgressMap::from_json(parse(R"({"items":{"i_aaaaaaaaaaaaaaaa":)" + kRecordA +
                                          R"(,"i_aaaaaaaaaaaaaaaa":)" + kRecordB + "}}"));
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->items.size(), 1u);
  EXPECT_EQ(map->items.begin()->second.updated_ms, 2);
}

}  // namespace
}  // namespace keel::core::dto
