/*
 * Fixes the wire text of each enum's values and checks that texts read back to the same value,
 * both directly and through JSON. One helper handles a whole enum, so a value added, renamed or
 * moved fails that enum's table. The other tests cover texts and JSON values that must be refused.
 */
#include "keel/core/dto/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::core::dto {
namespace {

template <WireEnum E>
std::vector<std::string> texts_of() {
  std::vector<std::string> out;
  for (E e : all_values<E>()) out.emplace_back(to_text(e));
  return out;
}

// Every value's text in declaration order, and each text reads back to its value.
template <WireEnum E>
void expect_table(const std::vector<std::string>& expected) {
  // Comparing whole lists checks the count and the order as well as the texts. The enum's name is
  // printed because all the tables run inside one test.
  EXPECT_EQ(texts_of<E>(), expected) << EnumTexts<E>::name;
  for (E e : all_values<E>()) {
    EXPECT_EQ(from_text<E>(to_text(e)), e);
    EXPECT_EQ(enum_from_json<E>(to_json(e)), e);
    EXPECT_EQ(json::write_compact(to_json(e)), "\"" + std::string(to_text(e)) + "\"");
  }
}

TEST(EnumsTest, WireTexts) {
  expect_table<ItemState>({"ready", "settling", "processing", "unsupported", "error"});
  expect_table<ServingMode>({"direct", "patched", "remuxed", "pending", "unsupported"});
  expect_table<HdrFormat>({"sdr", "hdr10", "hlg", "dolby_vision"});
  expect_table<Layout>(
      {"sbs_half", "sbs_full", "ou_half", "ou_full", "mv_hevc", "mono", "unknown"});
  expect_table<Projection>({"flat", "equirect_180", "equirect_360", "fisheye", "unknown"});
  expect_table<StereoSource>(
      {"override", "metadata", "filename", "resolution", "detected", "none"});
  expect_table<UnsupportedProjection>({"eac", "cubemap", "mesh", "fisheye_220"});
  expect_table<DetectionReason>({"stereo_pair", "seam_continuous", "dual_fisheye_or_unrelated",
                                 "ambiguous", "insufficient_content", "not_vr_shape"});
}

TEST(EnumsTest, TextsAreExact) {
  EXPECT_FALSE(from_text<Layout>("SBS_HALF"));
  EXPECT_FALSE(from_text<Layout>(" sbs_half"));
  // A valid text of UnsupportedProjection, refused here because each enum reads just its own
  // texts.
  EXPECT_FALSE(from_text<Projection>("fisheye_220"));
  EXPECT_FALSE(from_text<HdrFormat>(""));
}

TEST(EnumsTest, StrictJsonReadingRefusals) {
  // The message quotes the refused text and lists the accepted ones in declaration order, so a new
  // HdrFormat value changes it.
  EXPECT_EQ(enum_from_json<HdrFormat>("hdr"),
            tl::unexpected(std::string(
                "unknown variant `hdr`, expected one of `sdr`, `hdr10`, `hlg`, `dolby_vision`")));
  EXPECT_FALSE(enum_from_json<Layout>(3));
  EXPECT_FALSE(enum_from_json<Layout>(nullptr));
}

}  // namespace
}  // namespace keel::core::dto
