#include "keel/core/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

using keel::core::SharedText;

namespace {

TEST(SharedText, ReadsAndComparesLikeTheStringItReplaces) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(SharedText(""), empty);
  EXPECT_TRUE(SharedText(std::string()).empty());
  EXPECT_STREQ(empty.c_str(), "");

  const std::string path = "/srv/media/Films/A film (2019) 3D-SBS.mkv";
  const SharedText text(path);
  EXPECT_EQ(text, path);
  EXPECT_EQ(text.str(), path);
  const std::string copy = text;
  EXPECT_EQ(copy, path);
  EXPECT_EQ(text.size(), path.size());
  EXPECT_STREQ(text.c_str(), path.c_str());
  EXPECT_EQ(std::string_view(text), path);
  EXPECT_NE(text, "/srv/media/other.mkv");
  EXPECT_LT(SharedText("a"), SharedText("b"));
  EXPECT_LT(SharedText("ab"), SharedText("abc"));
  EXPECT_EQ(text + "!", path + "!");
  EXPECT_EQ(">" + text, ">" + path);
  EXPECT_EQ(sizeof(SharedText), sizeof(void*));
  // Inner null bytes are kept: names from a file system are any bytes.
  const std::string with_null("a\0b", 3);
  EXPECT_EQ(SharedText(with_null).size(), 3u);
  EXPECT_EQ(SharedText(with_null), with_null);
}

// Copies share one block; moves, assignments and self-assignment leave every value whole
// (ASan sees a double free or a leak here).
TEST(SharedText, CopiesShareOneBlockAndEachValueStaysWhole) {
  const SharedText a("/srv/media/shelf 1");
  SharedText b = a;
  EXPECT_TRUE(b.shares_with(a));
  EXPECT_EQ(b.c_str(), a.c_str());
  EXPECT_FALSE(SharedText("/srv/media/shelf 1").shares_with(a));
  EXPECT_EQ(SharedText("/srv/media/shelf 1"), a);

  SharedText moved = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(moved.shares_with(a));
  moved = moved;
  EXPECT_EQ(moved, "/srv/media/shelf 1");
  moved = std::move(moved);
  EXPECT_EQ(moved, "/srv/media/shelf 1");
  b = SharedText("other");
  moved = b;
  EXPECT_EQ(moved, "other");
  EXPECT_EQ(a, "/srv/media/shelf 1");
  b = SharedText();
  EXPECT_EQ(moved, "other");

  std::vector<SharedText> many(100, a);
  many.resize(10);
  many.insert(many.begin(), SharedText("first"));
  EXPECT_EQ(many.front(), "first");
  EXPECT_EQ(many.back(), a);
}

// Copies made and dropped on many threads at once count right: the block outlives them all.
TEST(SharedText, CopiesOnManyThreadsAtOnce) {
  const SharedText shared(std::string(100, 'x'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20'000; ++i) {
        SharedText copy = shared;
        SharedText again = copy;
        if (again.size() != 100) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, std::string(100, 'x'));
}

}  // namespace
