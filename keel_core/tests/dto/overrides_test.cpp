/*
 * Checks how user overrides are cleaned when read. Most cases go from JSON text through
 * Overrides::try_from and back to compact JSON, so one string shows which members survived. Input
 * that is not an object is refused as a whole, while a bad member in an object just becomes null.
 * Titles have a stricter rule of their own, tested both directly and through a raw record.
 */
#include "keel/core/dto/overrides.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::core::dto {
namespace {

// Reads `input` leniently and returns the written form, or "error: " + message.
std::string normalised(std::string_view input) {
  auto v = json::parse(input);
  // Has a different prefix from a refusal by try_from, so a typing mistake in a case's JSON cannot
  // pass for an expected error.
  if (!v) return "parse error: " + v.error().text();
  auto o = Overrides::try_from(*v);
  if (!o) return "error: " + o.error();
  return json::write_compact(to_json(*o));
}

std::string with(std::string_view members) {
  // The all-null form with some members replaced, in declared order.
  json::Value out = json::Value::object();
  // Adding the keys first fixes their order. The loop below then replaces values in place, so the
  // members passed in may come in any order and the result still matches what to_json writes.
  for (const char* key :
       {"layout", "swap_eyes", "projection", "fov_deg", "title", "split", "force_remux"}) {
    out[key] = nullptr;
  }
  auto given = json::parse("{" + std::string(members) + "}");
  EXPECT_TRUE(given);
  for (const auto& [k, v] : given->items()) out[k] = v;
  return json::write_compact(out);
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(OverridesTest, NormalisingRules) {
  const std::string all_null = with("");
  // Nothing is converted: "true" and 1 are not booleans, and 180.0 and 1.8e2 are not integers.
  // fov_deg keeps 0 to 65535, so 65536 is dropped. An unknown layout or projection counts as no
  // override. A false split or force_remux becomes null, but a false swap_eyes is kept, since it
  // is a choice in itself.
  const std::vector<Case> cases = {
      {R"({"layout":"sbs_half","fov_deg":180})",
       R"({"layout":"sbs_half","swap_eyes":null,"projection":null,"fov_deg":180,"title":null,"split":null,"force_remux":null})"},
      {"{}", all_null},
      {R"({"layout":null,"title":null})", all_null},
      // layout
      {R"({"layout":"unknown","projection":"unknown"})", all_null},
      {R"({"layout":"SBS_HALF"})", all_null},
      {R"({"layout":"sbs"})", all_null},
      {R"({"layout":3})", all_null},
      {R"({"layout":true})", all_null},
      {R"({"layout":["mono"]})", all_null},
      {R"({"layout":"mv_hevc"})", with(R"("layout":"mv_hevc")")},
      {R"({"layout":"mono"})", with(R"("layout":"mono")")},
      // projection
      {R"({"projection":"fisheye"})", with(R"("projection":"fisheye")")},
      {R"({"projection":"equirect_360"})", with(R"("projection":"equirect_360")")},
      {R"({"projection":"fisheye_220"})", all_null},
      {R"({"projection":"eac"})", all_null},
      {R"({"projection":"cubemap"})", all_null},
      {R"({"projection":"mesh"})", all_null},
      {R"({"projection":180})", all_null},
      // swap_eyes
      {R"({"swap_eyes":false})", with(R"("swap_eyes":false)")},
      {R"({"swap_eyes":true})", with(R"("swap_eyes":true)")},
      {R"({"swap_eyes":"true"})", all_null},
      {R"({"swap_eyes":1})", all_null},
      // fov_deg
      {R"({"fov_deg":0})", with(R"("fov_deg":0)")},
      {R"({"fov_deg":65535})", with(R"("fov_deg":65535)")},
      {R"({"fov_deg":65536})", all_null},
      {R"({"fov_deg":70000})", all_null},
      {R"({"fov_deg":-1})", all_null},
      {R"({"fov_deg":180.0})", all_null},
      {R"({"fov_deg":1.8e2})", all_null},
      {R"({"fov_deg":180.5})", all_null},
      {R"({"fov_deg":"180"})", all_null},
      {R"({"fov_deg":18446744073709551616})", all_null},
      // split and force_remux
      {R"({"split":false,"force_remux":false})", all_null},
      {R"({"split":true,"force_remux":true})", with(R"("split":true,"force_remux":true)")},
      {R"({"split":"true"})", all_null},
      {R"({"force_remux":1})", all_null},
      // extra keys are ignored
      {R"({"mode":"x","layout":"ou_full","swap":true})", with(R"("layout":"ou_full")")},
      // refusals
      {"[]", "error: an overrides record is a JSON object"},
      {R"("sbs_half")", "error: an overrides record is a JSON object"},
      {"null", "error: an overrides record is a JSON object"},
      {"3", "error: an overrides record is a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.input;
}

// Repeats the whole string and not single bytes, so a character of several bytes stays intact.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct TitleCase {
  std::string name;
  std::string input;
  std::optional<std::string> expected;
};

// White space is trimmed from both ends before the other checks. A line feed at the end is
// therefore harmless, while one inside drops the title. Length is counted in characters: 256
// accented letters take 512 bytes and pass, and 257 fail. 256 letters with a space on each side
// also pass.
TEST(OverridesTest, TitleRule) {
  const std::string e_acute = "\xc3\xa9";
  // Some literals are split in two because a hex escape takes in all the hex digits that follow:
  // \xa0 directly before Alps would swallow the A. The nul case passes its length, 9, since the
  // text would otherwise end at the nul.
  const std::vector<TitleCase> cases = {
      {"word", "Alps", "Alps"},
      {"spaces around a word", "  Alps Tour \n", "Alps Tour"},
      {"two spaces", "  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"tab inside", "Alps\tTour", std::nullopt},
      {"line feed inside", "Alps\nTour", std::nullopt},
      {"nul inside", std::string("Alps\0Tour", 9), std::nullopt},
      {"bell at the end", "Alps\x07", std::nullopt},
      {"delete", "Alps\x7f", std::nullopt},
      {"C1 control", "Alps\xc2\x85Tour", std::nullopt},
      {"C1 control U+009F", "Alps\xc2\x9fTour", std::nullopt},
      {"no-break spaces trimmed",
       "\xc2\xa0"
       "Alps\xe3\x80\x80",
       "Alps"},
      {"no-break space inside stays", "Alps\xc2\xa0Tour", "Alps\xc2\xa0Tour"},
      {"256 non-ASCII letters", repeat(e_acute, 256), repeat(e_acute, 256)},
      {"257 non-ASCII letters", repeat(e_acute, 257), std::nullopt},
      {"256 letters after trimming", " " + repeat("a", 256) + " ", repeat("a", 256)},
      {"four-byte characters count once", repeat("\xf0\x9f\x8e\xac", 256),
       repeat("\xf0\x9f\x8e\xac", 256)},
      // Characters that break the single line or hide text.
      {"line separator inside", "Alps\xe2\x80\xa8Tour", std::nullopt},
      {"paragraph separator inside", "Alps\xe2\x80\xa9Tour", std::nullopt},
      {"line separator at the end is trimmed", "Alps\xe2\x80\xa8", "Alps"},
      {"zero-width space", "Al\xe2\x80\x8bps", std::nullopt},
      {"zero-width joiner", "Al\xe2\x80\x8dps", std::nullopt},
      {"right-to-left mark", "Alps\xe2\x80\x8f", std::nullopt},
      {"left-to-right mark",
       "\xe2\x80\x8e"
       "Alps",
       std::nullopt},
      {"Arabic letter mark", "Alps\xd8\x9c", std::nullopt},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "Alps",
       std::nullopt},
      {"right-to-left override",
       "Alps\xe2\x80\xae"
       "Tour",
       std::nullopt},
      {"first strong isolate",
       "\xe2\x81\xa8"
       "Alps",
       std::nullopt},
      {"invalid UTF-8", "Alps\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // A broken title is dropped whole and not repaired, so the result is either the trimmed text
    // or nothing.
    EXPECT_EQ(normalize_title(c.input), c.expected) << c.name;
    // The same through a JSON value.
    RawOverrides raw;
    raw.title = json::Value(c.input);
    EXPECT_EQ(Overrides::normalize(raw).title, c.expected) << c.name;
  }
  // Trimming touches the ends alone: the two spaces inside the title stay.
  EXPECT_EQ(normalised(R"({"title":"  My  Film "})"), with(R"("title":"My  Film")"));
  EXPECT_EQ(normalised(R"({"title":12})"), with(""));
}

// Writing does not clean a record, but reading does. The unknown layout and projection and the
// false split and force_remux are gone after the round trip, while the false swap_eyes and the
// title remain.
TEST(OverridesTest, StoredValuesComeBackNormalised) {
  Overrides o;
  o.layout = Layout::Unknown;
  o.projection = Projection::Unknown;
  o.split = false;
  o.force_remux = false;
  o.swap_eyes = false;
  o.title = "Alps";
  auto back = Overrides::try_from(to_json(o));
  // Checked before the reads through back below, which need a value to be there.
  ASSERT_TRUE(back);
  Overrides expected;
  expected.swap_eyes = false;
  expected.title = "Alps";
  EXPECT_EQ(*back, expected);
  EXPECT_FALSE(back->empty());
  EXPECT_TRUE(Overrides{}.empty());
}

// Members appear in declared order as Some(...) or None. Enum values show their bare wire text,
// while the title is quoted and its inner quotes escaped.
TEST(OverridesTest, DebugForm) {
  Overrides o;
  o.layout = Layout::SbsHalf;
  o.fov_deg = 180;
  o.title = "A \"b\"";
  EXPECT_EQ(o.debug_string(),
            "Overrides { layout: Some(sbs_half), swap_eyes: None, projection: None, "
            "fov_deg: Some(180), title: Some(\"A \\\"b\\\"\"), split: None, force_remux: None }");
}

}  // namespace
}  // namespace keel::core::dto
