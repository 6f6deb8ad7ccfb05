#include <gtest/gtest.h>

#include "sheenvale/base/picture.hpp"

namespace sheenvale {
namespace {

TEST(PicturePool, ReusesReturnedPicturesOfTheSameSize) {
  PicturePool pool(2);
  auto first = pool.take(8, 4);
  ASSERT_EQ(first->luma.size(), 32u);
  ASSERT_EQ(first->chroma.size(), 16u);
  const std::uint16_t* memory = first->luma.data();
  first->luma[0] = 7;
  first.reset();
  auto again = pool.take(8, 4);
  EXPECT_EQ(again->luma.data(), memory) << "the returned picture is handed out again";
  EXPECT_EQ(again->luma[0], 7) << "reused samples are not cleared";

  // Another size drops the kept pictures and makes a fresh one of that size.
  again.reset();
  auto other = pool.take(4, 2);
  EXPECT_EQ(other->width, 4);
  EXPECT_EQ(other->luma.size(), 8u);
  EXPECT_EQ(other->chroma.size(), 4u);
}

TEST(PicturePool, KeepsAtMostItsLimitAndPicturesOutliveIt) {
  auto pool = std::make_unique<PicturePool>(1);
  auto a = pool->take(2, 2);
  auto b = pool->take(2, 2);
  const std::uint16_t* a_memory = a->luma.data();
  a.reset();
  b.reset();  // the shelf is full: freed
  auto c = pool->take(2, 2);
  auto d = pool->take(2, 2);
  EXPECT_EQ(c->luma.data(), a_memory);
  EXPECT_NE(d->luma.data(), a_memory);
  pool.reset();
  c->luma[0] = 1;  // still valid; freed when let go
  c.reset();
  d.reset();
}

}  // namespace
}  // namespace sheenvale
