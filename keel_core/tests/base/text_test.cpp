#include "keel/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = keel::core::text;

namespace {

// Each step of decode_next: the character it yields and where it leaves the position.
struct StepCase {
  std::string bytes;
  std::vector<std::pair<char32_t, std::size_t>> steps;
};

TEST(Text, DecodeNextStepsOverMaximalSubparts) {
  const std::vector<StepCase> cases = {
      {"a\xC3\xA9", {{U'a', 1}, {0xE9, 3}}},
      {"\xF0\x9F\x8E\xAC", {{0x1F3AC, 4}}},
      {"\xE2\x82z", {{0xFFFD, 2}, {U'z', 3}}},   // truncated, then the next byte stands alone
      {"\xFF\xFE", {{0xFFFD, 1}, {0xFFFD, 2}}},  // never a lead byte
      {"\xC0\x80", {{0xFFFD, 1}, {0xFFFD, 2}}},  // overlong: the lead is refused at once
      {"\xE0\x80\xAF", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},  // surrogate
      {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}, {0xFFFD, 4}}},
      {"\xF0\x9F\x8E", {{0xFFFD, 3}}},  // truncated at the end: one replacement
      {"\xEF\xBF\xBD", {{0xFFFD, 3}}},  // U+FFFD written out
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t pos = 0;
    for (const auto& [want, next] : c.steps) {
      ASSERT_LT(pos, c.bytes.size());
      EXPECT_EQ(text::decode_next(c.bytes, pos), want);
      EXPECT_EQ(pos, next);
    }
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(Text, LossyFormsAgreeWithTheSteps) {
  EXPECT_EQ(text::decode_utf8_lossy("a\xE2\x82z\xFF"), U"a\uFFFDz\uFFFD");
  EXPECT_EQ(text::to_valid_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(text::char_count("\xC0\x80\xC3\xA9"), 3u);
  EXPECT_TRUE(text::is_valid_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(text::is_valid_utf8("\xEF\xBF"));
}

}  // namespace
