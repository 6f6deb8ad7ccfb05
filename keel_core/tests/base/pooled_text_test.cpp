/*
 * Checks a string value one pointer wide that keeps short texts in a shared table and gives long
 * ones a private copy, together with its optional form of the same size. Several checks compare
 * the address of the string behind a value: equal addresses mean one shared copy, different ones a
 * copy each. Texts stay in the table after the values that made them are gone, and the table
 * carries over from test to test. The test that fills it must therefore run last, or new short
 * texts in later tests would no longer be pooled.
 */
#include "keel/core/pooled_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

using keel::core::OptPooledText;
using keel::core::PooledText;

namespace {

TEST(PooledText, ReadsAndComparesLikeTheStringItReplaces) {
  const PooledText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(PooledText(""), empty);
  EXPECT_EQ(PooledText(std::string()).str(), "");

  const PooledText h264("h264");
  // This compiles only while the conversion to a string is implicit.
  const std::string& as_string = h264;
  EXPECT_EQ(as_string, "h264");
  EXPECT_EQ(h264.size(), 4u);
  EXPECT_STREQ(h264.c_str(), "h264");
  EXPECT_EQ(h264, std::string("h264"));
  EXPECT_EQ(h264, std::string_view("h264"));
  EXPECT_NE(h264, "hevc");
  EXPECT_LT(PooledText("aac"), PooledText("h264"));
  EXPECT_EQ(sizeof(PooledText), sizeof(void*));
}

TEST(PooledText, ShortTextsShareOneCopyAndLongOnesKeepTheirOwn) {
  const PooledText a(std::string("mov,mp4,m4a,3gp,3g2,mj2"));
  const PooledText b("mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_TRUE(a.pooled());
  // One value came from a std::string and one from a literal, so equal addresses show that the
  // text decides the sharing, not how it was passed in.
  EXPECT_EQ(&a.str(), &b.str());

  // One character above the limit, so the text must stay out of the table.
  const std::string long_text(PooledText::kMaxPooledSize + 1, 'x');
  const PooledText own(long_text);
  EXPECT_FALSE(own.pooled());
  EXPECT_EQ(own, long_text);
  const PooledText copy = own;
  EXPECT_NE(&copy.str(), &own.str());
  EXPECT_EQ(copy, own);
}

// Copies, moves and assignments between shared and own texts leave each value whole, and
// releasing one never touches another (ASan sees a double free or a leak here).
TEST(PooledText, CopiesMovesAndAssignmentsKeepEachValue) {
  // This length has to stay above kMaxPooledSize; with a higher limit the test would run on pooled
  // texts only and no longer exercise owned memory.
  const std::string long_text(200, 'y');
  std::vector<PooledText> values = {PooledText("aac"), PooledText(long_text), PooledText()};
  std::vector<PooledText> copies = values;
  PooledText moved = std::move(copies[1]);
  // A moved-from value reads as empty, a firmer promise than std::string makes.
  EXPECT_TRUE(copies[1].empty());
  EXPECT_EQ(moved, long_text);
  copies[1] = values[0];
  EXPECT_EQ(copies[1], "aac");
  copies[0] = values[1];
  EXPECT_EQ(copies[0], long_text);
  // Self-assignment of an owned text: releasing the old text before copying would read freed
  // memory.
  copies[0] = copies[0];
  EXPECT_EQ(copies[0], long_text);
  moved = PooledText("eac3");
  EXPECT_EQ(moved, "eac3");
  EXPECT_EQ(values[1], long_text);
}

TEST(PooledText, TextsMadeOnManyThreadsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<const std::string*> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      // All threads make the same 200 texts, so they compete to add the same entries.
      for (int i = 0; i < 200; ++i) PooledText(std::to_string(i) + "-threads");
      // The temporary dies here, but a pooled text stays at its address, so the pointers can still
      // be compared after the join.
      seen[t] = &PooledText("yuv420p10le").str();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(PooledText("150-threads"), "150-threads");
}

// The one-word optional keeps "no value" apart from the empty text, and reads, compares, copies
// and moves like the std::optional<PooledText> it replaces, also for texts too long to pool.
TEST(PooledText, TheOptionalFormKeepsNoneApartFromEmpty) {
  const std::string long_text(200, 'z');
  const OptPooledText none;
  // The braces matter: with `PooledText()` this line would declare a function.
  const OptPooledText empty(PooledText{});
  const OptPooledText hevc("hevc");
  const OptPooledText longer(long_text);
  // There is no room for a separate flag, so "no value" has to be told from the one word itself.
  EXPECT_EQ(sizeof(OptPooledText), sizeof(void*));

  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(none.value_or("fallback"), "fallback");
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(none == empty);
  EXPECT_FALSE(none == "");
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(hevc == "hevc");
  EXPECT_TRUE(hevc == std::string("hevc"));
  EXPECT_FALSE(hevc == "h264");
  EXPECT_TRUE(hevc == OptPooledText(std::optional<std::string>("hevc")));
  EXPECT_FALSE(OptPooledText(std::optional<std::string>()).has_value());
  EXPECT_EQ(longer->str(), long_text);

  std::vector<OptPooledText> values = {none, empty, hevc, longer};
  std::vector<OptPooledText> copies = values;
  EXPECT_EQ(copies, values);
  OptPooledText moved = std::move(copies[3]);
  // A moved-from optional holds nothing, whereas a moved-from std::optional would still have a
  // value.
  EXPECT_FALSE(copies[3].has_value());
  EXPECT_EQ(moved, longer);
  copies[3] = values[0];
  EXPECT_FALSE(copies[3].has_value());
  copies[0] = values[3];
  EXPECT_EQ(copies[0], longer);
  copies[0] = copies[0];
  EXPECT_EQ(copies[0], longer);
  copies[0] = std::nullopt;
  EXPECT_FALSE(copies[0].has_value());
  copies[1].reset();
  EXPECT_FALSE(copies[1].has_value());
  EXPECT_EQ(values[3], longer);  // the copies own their own long text
  EXPECT_EQ(static_cast<std::optional<PooledText>>(hevc), std::optional<PooledText>("hevc"));
}

// Last in this program: it fills the table.
TEST(PooledText, AFullTableKeepsNewTextsByTheValue) {
  const PooledText before("hevc");
  // Each temporary is gone at once but its text keeps a place, so this many different fillers use
  // up the table whatever it held before.
  for (std::size_t i = 0; i < PooledText::kMaxPooledTexts; ++i) {
    PooledText("filler " + std::to_string(i));
  }
  const PooledText after("a text never seen before");
  EXPECT_FALSE(after.pooled());
  EXPECT_EQ(after, "a text never seen before");
  // A full table still finds the texts it already has, at their old address.
  EXPECT_TRUE(PooledText("hevc").pooled());
  EXPECT_EQ(&PooledText("hevc").str(), &before.str());
}

}  // namespace
