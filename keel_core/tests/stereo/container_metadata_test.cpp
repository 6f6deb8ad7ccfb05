/*
 * Checks how stereo layout, projection and field of view are taken from an ffprobe stream
 * description, and how the resulting metadata is written to and read from JSON. The first half is
 * one table of stream texts with expected results, run through a single parameterised test that
 * feeds each text in twice, once per JSON library type. The second half works on the stored form:
 * key order and nulls on writing, a round trip over the enumeration values, and the accepted
 * shapes and exact error texts on reading. Both halves build their expected values with the same
 * small helper, and no state is shared between cases.
 */
#include "keel/core/stereo/container_metadata.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keel::core::rules {
namespace {

using json::Value;
using CS = ContainerStereo;
using CP = ContainerProjection;

// One row of the ffprobe table. The stream is kept as raw JSON text, so the test can parse it with
// both libraries; width and height are the coded picture size that the tiled bounds are measured
// against, and rows that don't depend on size pass 0.
struct FfprobeCase {
  const char* name;
  const char* stream;
  std::uint32_t width;
  std::uint32_t height;
  // An empty optional means the stream states nothing usable. That differs from a present value
  // holding Other, which means something was stated but not recognised: a null stereo_mode tag
  // gives the former, the number 3 gives the latter.
  std::optional<ContainerMetadata> expected;
};

// Facts left out stay empty, so an expected value also asserts that nothing else was found. For
// example, meta(CS::Mono) fails if the reader reports a projection or a field of view as well.
ContainerMetadata meta(std::optional<CS> s, std::optional<CP> p = std::nullopt,
                       std::optional<std::uint16_t> fov = std::nullopt) {
  return ContainerMetadata{s, p, fov};
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FfprobeCase& c, std::ostream* os) { *os << c.name; }

class StereoContainerFromFfprobe : public ::testing::TestWithParam<FfprobeCase> {};

TEST_P(StereoContainerFromFfprobe, ReadsTheStatedFacts) {
  const auto& c = GetParam();
  // The default nlohmann object sorts its keys, so this pass sees a different key order than the
  // text may have. The result must not depend on that order.
  const auto stream = nlohmann::json::parse(c.stream);
  EXPECT_EQ(stereo::container_metadata_from_ffprobe(stream, c.width, c.height), c.expected);
  // The ordered DOM reads the same.
  const auto ordered = json::parse(c.stream).value();
  EXPECT_EQ(stereo::container_metadata_from_ffprobe(ordered, c.width, c.height), c.expected);
}

// The tiled rows fit 360 * width / (width + left + right) across and 180 * height / (height + top
// + bottom) down. With width 3840, a right bound of 3840 gives 180 and one of 1920 gives 240,
// which is Other. Bounds of 3900 and 30 at 3840 x 2160 give about 178.6 and 177.5, both within
// three degrees of 180. A left bound of -3840 makes the full width 0, and two bounds of 1e308 add
// up to infinity; both must end as Other instead of a bogus angle.
const FfprobeCase kFfprobeCases[] = {
    {"nothing", R"({"index":0,"codec_type":"video"})", 1920, 1080, std::nullopt},
    {"not_an_object", R"([1,2])", 1920, 1080, std::nullopt},
    {"empty_tags", R"({"tags":{"language":"eng"},"side_data_list":[]})", 0, 0, std::nullopt},
    {"sbs_inverted_number",
     R"({"side_data_list":[{"side_data_type":"Stereo 3D","type":"side by side","inverted":1}]})", 0,
     0, meta(CS::SbsRightFirst)},
    {"sbs_inverted_float",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"side by side","inverted":1.0}]})",
     0, 0, meta(CS::SbsRightFirst)},
    {"sbs_not_inverted",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"side by side","inverted":0}]})", 0,
     0, meta(CS::SbsLeftFirst)},
    {"inverted_text_is_not_inverted",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"side by side","inverted":"1"}]})",
     0, 0, meta(CS::SbsLeftFirst)},
    {"ou_inverted_bool",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"top and bottom","inverted":true}]})",
     0, 0, meta(CS::OuRightFirst)},
    {"ou", R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"top and bottom"}]})", 0, 0,
     meta(CS::OuLeftFirst)},
    {"two_d", R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"2D"}]})", 0, 0,
     meta(CS::Mono)},
    {"other_type", R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"frame alternate"}]})",
     0, 0, meta(CS::Other)},
    {"type_case_matters",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"Side By Side"}]})", 0, 0,
     meta(CS::Other)},
    {"missing_type", R"({"side_data_list":[{"side_data_type":"Stereo3D"}]})", 0, 0,
     meta(CS::Other)},
    {"side_data_type_case_matters",
     R"({"side_data_list":[{"side_data_type":"stereo3d","type":"2D"}]})", 0, 0, std::nullopt},
    {"side_data_wins_over_tag",
     R"({"side_data_list":[{"side_data_type":"Stereo3D","type":"top and bottom"}],
         "tags":{"stereo_mode":"left_right"}})",
     0, 0, meta(CS::OuLeftFirst)},
    {"first_stereo3d_wins",
     R"({"side_data_list":["junk",{"side_data_type":7},{"side_data_type":"Stereo3D","type":"2D"},
         {"side_data_type":"Stereo3D","type":"side by side"}]})",
     0, 0, meta(CS::Mono)},
    {"tag_left_right", R"({"tags":{"stereo_mode":"left_right"}})", 0, 0, meta(CS::SbsLeftFirst)},
    {"tag_right_left", R"({"tags":{"stereo_mode":"right_left"}})", 0, 0, meta(CS::SbsRightFirst)},
    {"tag_top_bottom", R"({"tags":{"stereo_mode":"top_bottom"}})", 0, 0, meta(CS::OuLeftFirst)},
    {"tag_bottom_top", R"({"tags":{"stereo_mode":"bottom_top"}})", 0, 0, meta(CS::OuRightFirst)},
    {"tag_mono", R"({"tags":{"stereo_mode":"mono"}})", 0, 0, meta(CS::Mono)},
    {"tag_other_text", R"({"tags":{"stereo_mode":"block_lr"}})", 0, 0, meta(CS::Other)},
    {"tag_number", R"({"tags":{"stereo_mode":3}})", 0, 0, meta(CS::Other)},
    {"tag_null", R"({"tags":{"stereo_mode":null}})", 0, 0, std::nullopt},
    {"tags_not_object", R"({"tags":"stereo_mode"})", 0, 0, std::nullopt},
    {"equirect",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"equirectangular"}]})",
     3840, 1920, meta(std::nullopt, CP::Equirect360, 360)},
    {"cubemap",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"cubemap"}]})", 0, 0,
     meta(std::nullopt, CP::Cubemap)},
    {"mesh_is_other",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"mesh"}]})", 0, 0,
     meta(std::nullopt, CP::Other)},
    {"fisheye_is_other",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"fisheye"}]})", 0, 0,
     meta(std::nullopt, CP::Other)},
    {"projection_missing", R"({"side_data_list":[{"side_data_type":"Spherical Mapping"}]})", 0, 0,
     meta(std::nullopt, CP::Other)},
    {"tiled_180",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_left":0,"bound_right":3840,
         "bound_top":0,"bound_bottom":0}]})",
     3840, 2160, meta(std::nullopt, CP::Equirect180, 180)},
    {"tiled_360_without_bounds",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular"}]})",
     3840, 1920, meta(std::nullopt, CP::Equirect360, 360)},
    {"tiled_bounds_not_numbers_count_as_zero",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_left":"x","bound_right":null}]})",
     3840, 1920, meta(std::nullopt, CP::Equirect360, 360)},
    {"tiled_zero_width",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_right":3840}]})",
     0, 2160, meta(std::nullopt, CP::Other)},
    {"tiled_zero_height",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_right":3840}]})",
     3840, 0, meta(std::nullopt, CP::Other)},
    {"tiled_vertical_off",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_top":1000}]})",
     3840, 1920, meta(std::nullopt, CP::Other)},
    {"tiled_horizontal_240",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_right":1920}]})",
     3840, 1920, meta(std::nullopt, CP::Other)},
    {"tiled_within_three_degrees",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_right":3900,"bound_bottom":30}]})",
     3840, 2160, meta(std::nullopt, CP::Equirect180, 180)},
    {"tiled_negative_bounds_cancel_out",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_left":-3840,"bound_top":-1920}]})",
     3840, 1920, meta(std::nullopt, CP::Other)},
    {"tiled_huge_bounds",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping",
         "projection":"tiled equirectangular","bound_left":1e308,"bound_right":1e308}]})",
     3840, 1920, meta(std::nullopt, CP::Other)},
    {"both_facts",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"equirectangular"},
         {"side_data_type":"Stereo3D","type":"top and bottom"}]})",
     4096, 4096, meta(CS::OuLeftFirst, CP::Equirect360, 360)},
    {"tag_with_projection",
     R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"cubemap"}],
         "tags":{"stereo_mode":"left_right"}})",
     0, 0, meta(CS::SbsLeftFirst, CP::Cubemap)},
    {"side_data_list_not_array", R"({"side_data_list":{"side_data_type":"Stereo3D","type":"2D"}})",
     0, 0, std::nullopt},
};

// GoogleTest builds test names from these strings, so each row's name has to be unique and made of
// letters, digits and underscores. A space or a repeated name would break the registration of the
// suite.
INSTANTIATE_TEST_SUITE_P(Cases, StereoContainerFromFfprobe, ::testing::ValuesIn(kFfprobeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StereoContainerMetadataJson, WritesAllKeysInOrder) {
  // The comparison is on the text, not on parsed values, because key order is part of what is
  // being checked.
  EXPECT_EQ(json::write_compact(to_json(meta(CS::SbsRightFirst, CP::Equirect180, 180))),
            R"({"container_stereo":"sbs_right_first","container_projection":"equirect_180",)"
            R"("container_fov_deg":180})");
  // Empty facts are written as explicit nulls, so the three keys are present even when nothing is
  // known.
  EXPECT_EQ(json::write_compact(to_json(ContainerMetadata{})),
            R"({"container_stereo":null,"container_projection":null,"container_fov_deg":null})");
}

TEST(StereoContainerMetadataJson, RoundTripsEveryEnumerationValue) {
  // Both loops cast plain integers to enumerators, which needs the values to run from 0 without
  // gaps and Other to stay last. An enumerator added after Other would not be visited here.
  for (int s = 0; s <= static_cast<int>(CS::Other); ++s) {
    for (int p = 0; p <= static_cast<int>(CP::Other); ++p) {
      const auto m = meta(static_cast<CS>(s), static_cast<CP>(p), 360);
      // Going through text rather than handing the DOM straight back also covers the spelling of
      // each name.
      const std::string text = json::write_compact(to_json(m));
      EXPECT_EQ(container_metadata_from_json(json::parse(text).value()), m) << text;
    }
  }
}

// One stored text with either the metadata it must give or the exact error message. A change of
// wording in the reader therefore fails the test just like a change of value.
struct ReadCase {
  const char* text;
  tl::expected<ContainerMetadata, std::string> expected;
};

TEST(StereoContainerMetadataJson, ReadsTheStoredForms) {
  // An object may have its keys in any order, may leave some out and may carry unknown ones. An
  // array is positional and needs exactly three elements, nulls included, so two and four both
  // fail, with different messages. An enumeration value may also be an object with the name as its
  // key and null as its value. The field of view must be an integer from 0 to 65535, so 70000, -1
  // and 180.5 are refused, the last as a wrong type rather than a wrong value.
  const ReadCase cases[] = {
      {R"({"container_fov_deg":360,"container_stereo":"mono","extra":[1]})",
       meta(CS::Mono, std::nullopt, 360)},
      {R"({})", ContainerMetadata{}},
      {R"({"container_stereo":{"mv_hevc":null}})", meta(CS::MvHevc)},
      {R"(["ou_left_first","mesh",null])", meta(CS::OuLeftFirst, CP::Mesh)},
      {R"(["ou_left_first","mesh"])",
       tl::make_unexpected("invalid length 2, expected struct ContainerMetadata with 3 elements")},
      {R"({"container_stereo":"side_by_side"})",
       tl::make_unexpected("unknown variant `side_by_side`, expected one of `mono`, "
                           "`sbs_left_first`, `sbs_right_first`, `ou_left_first`, "
                           "`ou_right_first`, `mv_hevc`, `other`")},
      {R"({"container_projection":"fisheye_220"})",
       tl::make_unexpected("unknown variant `fisheye_220`, expected one of `flat`, "
                           "`equirect_180`, `equirect_360`, `fisheye`, `eac`, `cubemap`, "
                           "`mesh`, `other`")},
      {R"({"container_fov_deg":70000})",
       tl::make_unexpected("invalid value: integer `70000`, expected u16")},
      {R"({"container_fov_deg":-1})",
       tl::make_unexpected("invalid value: integer `-1`, expected u16")},
      {R"({"container_fov_deg":180.5})",
       tl::make_unexpected("invalid type: floating point `180.5`, expected u16")},
      {R"(null)", tl::make_unexpected("invalid type: null, expected struct ContainerMetadata")},
      {R"("mono")",
       tl::make_unexpected("invalid type: string \"mono\", expected struct ContainerMetadata")},
      {R"(["mono",null,null,null])",
       tl::make_unexpected("invalid length 4, expected fewer elements in array")},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON in itself, so the errors compared here come from the metadata reader
    // and not from the parser.
    EXPECT_EQ(container_metadata_from_json(json::parse(c.text).value()), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace keel::core::rules
