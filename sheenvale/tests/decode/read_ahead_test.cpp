/*
 * Tests ReadAhead over a made-up source that counts whole seconds, so a lost, repeated or
 * misplaced picture shows up in the list of times. The tests cover reading before a seek, to the
 * end and after a new seek, and check that errors from the inner source come through.
 */
#include "sheenvale/decode/read_ahead.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

// Pictures at whole seconds from the sought time up to `count`, then optionally a failure.
class Counting final : public PictureSource {
 public:
  Counting(int count, bool fails) : count_(count), fails_(fails) {}
  tl::expected<void, EnhanceError> seek(double seconds) override {
    if (seconds < 0) return tl::make_unexpected(EnhanceError("no such time"));
    // The fraction is cut off, so a seek to 1.5 would start at 1.
    at_ = static_cast<int>(seconds);
    return {};
  }
  tl::expected<std::optional<DecodedFrame>, EnhanceError> read() override {
    // The position does not move here, so each further read gives the same end or the same failure
    // until a new seek.
    if (at_ >= count_) {
      if (fails_) return tl::make_unexpected(EnhanceError("broken"));
      return std::optional<DecodedFrame>{};
    }
    // The picture is null because the tests look at the time alone.
    return std::optional<DecodedFrame>{DecodedFrame{nullptr, static_cast<double>(at_++)}};
  }
  SourceColor source_color() override { return SourceColor{"ITU_R_709_2", {}, {}}; }

 private:
  int count_;
  bool fails_;
  int at_ = 0;
};

// Collects times until the end or a failure. The error text is written only on a failure, so an
// empty optional afterwards means a normal end.
std::vector<double> times(ReadAhead& r, std::optional<std::string>* error = nullptr) {
  std::vector<double> out;
  while (true) {
    auto f = r.read();
    if (!f) {
      if (error) *error = f.error().text();
      break;
    }
    if (!*f) break;
    out.push_back((*f)->pts);
  }
  return out;
}

TEST(ReadAhead, HandsOutTheInnerPicturesInOrderAndSeeksAgain) {
  ReadAhead r(std::make_unique<Counting>(20, false), 3);
  // Before any seek there is nothing to hand out, and that counts as an end, not an error.
  auto none = r.read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(r.seek(0));
  EXPECT_EQ(r.source_color().primaries, "ITU_R_709_2");
  EXPECT_EQ(times(r).size(), 20u);
  auto end = r.read();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // A seek after the end starts reading afresh, and nothing from the first run may appear.
  ASSERT_TRUE(r.seek(17));
  EXPECT_EQ(times(r), (std::vector<double>{17, 18, 19}));
  EXPECT_FALSE(r.seek(-1));
}

TEST(ReadAhead, PicturesBeforeAFailureComeFirst) {
  ReadAhead r(std::make_unique<Counting>(4, true), 2);
  ASSERT_TRUE(r.seek(1));
  std::optional<std::string> error;
  // The source fails on its fourth read. The three pictures before that must still arrive, and the
  // error only after them.
  EXPECT_EQ(times(r, &error), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(error, "broken");
}

}  // namespace
}  // namespace sheenvale
