/*
 * Checks the two id types, which share one form: a two-character prefix and sixteen lower-case
 * base32 characters. Ids are made from full text, from a bare sixteen-character hash or from JSON,
 * and each route must refuse whatever breaks the form. The last tests cover the written forms,
 * ordering and hashing, all of which follow the id's text.
 */
#include "keel/core/dto/ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace keel::core::dto {
namespace {

struct ValidityCase {
  std::string text;
  std::string prefix;
  bool valid;
};

// A valid id is 18 bytes: 2 for the prefix and 16 from a to z and 2 to 7. That leaves out 0, 1, 8,
// 9, capitals and the padding sign. The accented case is 2 + 14 + 2 = 18 bytes long, so it has the
// right length and is refused for its characters.
TEST(IdsTest, ValidityTable) {
  const std::vector<ValidityCase> cases = {
      {"i_abcdefghijklmnop", "i_", true},
      {"i_2345672345672345", "i_", true},
      {"p_abcdefghijklmnop", "p_", true},
      {"i_ABCDEFGHIJKLMNOP", "i_", false},
      {"i_abcdefghijklmnoP", "i_", false},
      {"i_abcdefgh8jklmnop", "i_", false},
      {"i_abcdefgh0jklmnop", "i_", false},
      {"i_abcdefgh1jklmnop", "i_", false},
      {"i_abcdefgh9jklmnop", "i_", false},
      {"i_abcdefgh=jklmnop", "i_", false},
      {"i_abcdefghijklmn", "i_", false},     // 14 after the prefix
      {"i_abcdefghijklmnopq", "i_", false},  // 19 bytes
      {"p_abcdefghijklmnop", "i_", false},
      {"i_abcdefghijklmnop", "p_", false},
      {"I_abcdefghijklmnop", "i_", false},
      {"i-abcdefghijklmnop", "i_", false},
      {"i_abcdefghijklmn\xc3\xa9", "i_", false},  // a two-byte character
      {"", "i_", false},
      {"i", "i_", false},
      {"i_", "i_", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids::is_valid_id(c.text, c.prefix), c.valid) << c.text << " / " << c.prefix;
  }
}

// Each type knows its own prefix, so a part's id cannot be read as an item's even though the rest
// of the text is the same.
TEST(IdsTest, ParseAcceptsOnlyItsOwnPrefix) {
  EXPECT_EQ(ItemId::parse("i_abcdefghijklmnop")->text(), "i_abcdefghijklmnop");
  EXPECT_FALSE(ItemId::parse("p_abcdefghijklmnop"));
  EXPECT_EQ(PartId::parse("p_abcdefghijklmnop")->text(), "p_abcdefghijklmnop");
  EXPECT_FALSE(PartId::parse("i_abcdefghijklmnop"));
  // No trimming, no case folding.
  EXPECT_FALSE(ItemId::parse(" i_abcdefghijklmnop"));
  EXPECT_FALSE(ItemId::parse("i_abcdefghijklmnop "));
  EXPECT_FALSE(ItemId::parse("i_ABCDEFGHIJKLMNOP"));
}

TEST(IdsTest, FromHash16) {
  // The hash comes without a prefix and the type adds its own, so one hash gives both an i_ and a
  // p_ id.
  EXPECT_EQ(ItemId::from_hash16("abcdefgh23456777")->text(), "i_abcdefgh23456777");
  EXPECT_EQ(PartId::from_hash16("abcdefgh23456777")->text(), "p_abcdefgh23456777");
  EXPECT_FALSE(ItemId::from_hash16("abcdefgh234567777"));  // seventeen
  EXPECT_FALSE(ItemId::from_hash16("abcdefgh2345677="));
  EXPECT_FALSE(ItemId::from_hash16("ABCDEFGH23456777"));
  EXPECT_FALSE(ItemId::from_hash16("abcdefgh2345677"));  // fifteen, never padded
  EXPECT_FALSE(ItemId::from_hash16(""));
}

struct JsonCase {
  json::Value input;
  std::string error;  // empty: accepted
};

// A string that breaks the form is echoed unchanged in the message, while a value of another type
// gets a type error that names what was found.
TEST(IdsTest, ItemIdJsonReading) {
  const std::vector<JsonCase> cases = {
      {"i_abcdefghijklmnop", ""},
      {"x", "not a valid id (expected i_<16 base32>): x"},
      {"p_abcdefghijklmnop", "not a valid id (expected i_<16 base32>): p_abcdefghijklmnop"},
      {"I_ABC DEF", "not a valid id (expected i_<16 base32>): I_ABC DEF"},
      {"", "not a valid id (expected i_<16 base32>): "},
      {5, "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto id = ItemId::from_json(c.input);
    if (c.error.empty()) {
      // Streams the error only when the check fails, which is also the only time the result holds
      // one.
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(id->text(), c.input.get<std::string>());
    } else {
      ASSERT_FALSE(id) << c.input.dump();
      EXPECT_EQ(id.error(), c.error);
    }
  }
}

TEST(IdsTest, PartIdJsonReading) {
  EXPECT_EQ(PartId::from_json("p_abcdefghijklmnop")->text(), "p_abcdefghijklmnop");
  EXPECT_EQ(PartId::from_json("i_abcdefghijklmnop").error(),
            "not a valid id (expected p_<16 base32>): i_abcdefghijklmnop");
  // The refused boolean is shown with its value, as the integer is in the item table, whereas null
  // is named alone.
  EXPECT_EQ(PartId::from_json(true).error(), "invalid type: boolean `true`, expected a string");
}

TEST(IdsTest, TextJsonAndDebugForms) {
  const auto item = *ItemId::parse("i_abcdefghijklmnop");
  const auto part = *PartId::parse("p_abcdefghijklmnop");
  EXPECT_EQ(json::write_compact(to_json(item)), "\"i_abcdefghijklmnop\"");
  EXPECT_EQ(fmt::format("{}", part), "p_abcdefghijklmnop");
  EXPECT_EQ(item.debug_string(), "ItemId(\"i_abcdefghijklmnop\")");
  EXPECT_EQ(part.debug_string(), "PartId(\"p_abcdefghijklmnop\")");
}

// Order is by bytes, so digits come before letters: 2 sorts before a, although the base32 alphabet
// itself starts with the letters.
TEST(IdsTest, OrderAndHashFollowTheText) {
  const auto two = *ItemId::parse("i_2aaaaaaaaaaaaaaa");
  const auto a = *ItemId::parse("i_aaaaaaaaaaaaaaaa");
  const auto b = *ItemId::parse("i_baaaaaaaaaaaaaaa");
  EXPECT_LT(two, a);
  EXPECT_LT(a, b);
  std::vector<ItemId> ids = {b, two, a};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<ItemId>{two, a, b}));
  // The third id is parsed separately from a but has the same text, so it must hash and compare
  // equal and leave two elements in the set.
  std::unordered_set<ItemId> set = {a, b, *ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace keel::core::dto
