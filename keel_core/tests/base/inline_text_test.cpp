#include "keel/core/inline_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using keel::core::InlineText;

namespace {

// Each length on both sides of the bound reads back whole, null-terminated, inner nulls kept;
// copies, moves and assignments between the two forms leave every value whole (ASan sees a
// double free or a leak here).
TEST(InlineText, KeepsEveryLengthWholeOnBothSidesOfTheBound) {
  const std::vector<std::string> texts{
      "",
      "\"t1-a\"",
      std::string(InlineText::kInline, 'i'),
      std::string(InlineText::kInline + 1, 'h'),
      "\"t18446744073709551615-0123456789abcdef\"",
      std::string("a\0b", 3),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    const InlineText text(t);
    EXPECT_EQ(text, t);
    EXPECT_EQ(text.size(), t.size());
    EXPECT_EQ(text.empty(), t.empty());
    EXPECT_EQ(text.inlined(), t.size() <= InlineText::kInline);
    EXPECT_EQ(text.c_str()[t.size()], '\0');
    EXPECT_EQ(std::string(text), t);

    InlineText copy = text;
    EXPECT_EQ(copy, text);
    InlineText moved = std::move(copy);
    EXPECT_EQ(moved, t);
    EXPECT_TRUE(copy.empty());
    for (const std::string& other : texts) {
      InlineText into(other);
      into = text;
      EXPECT_EQ(into, t);
      into = InlineText(other);
      EXPECT_EQ(into, other);
      into = std::move(moved);
      EXPECT_EQ(into, t);
      moved = into;
    }
    moved = moved;
    EXPECT_EQ(moved, t);
    moved = std::move(moved);
    EXPECT_EQ(moved, t);
  }
  EXPECT_LT(InlineText("a"), InlineText(std::string(40, 'b')));
  EXPECT_EQ(InlineText("x") + "y", "xy");

  std::vector<InlineText> many(50, InlineText(std::string(40, 'z')));
  many.insert(many.begin(), InlineText("first"));
  many.resize(10);
  EXPECT_EQ(many.front(), "first");
  EXPECT_EQ(many.back(), std::string(40, 'z'));
}

}  // namespace
