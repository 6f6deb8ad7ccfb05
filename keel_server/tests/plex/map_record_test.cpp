/*
 * Checks the enhancer record, the JSON description of a title's parts, sound, picture and stereo
 * layout. Titles are parsed from JSON and passed to enhancer_record, which gives no value when
 * there is no part or no picture size. Some tests pin the whole text, others single members,
 * covering the fallbacks from stream to part to title.
 */
#include <gtest/gtest.h>

#include <string>

#include "keel/server/platform/title.hpp"
#include "keel/server/plex/map/enhancer_record.hpp"
#include "plex/map_support.hpp"

namespace keel::server::plex::map {
namespace {

using testing::title_from;
using testing::with_streams;

// Uses an empty LocalFiles, so local_path is null throughout the text. An absent record stays
// nullopt, apart from any JSON null.
std::optional<std::string> record_text(const Metadata& m) {
  const auto r = enhancer_record(m, LocalFiles{});
  if (!r) return std::nullopt;
  return core::json::write_compact(*r);
}

// Closer facts win: the stream's hevc over the Media's h264, the part's 6000000 ms over the
// title's 999. The bit rate comes from size and time, 3000000000 * 8 / 6000 = 4000000. A sound
// stream without details is kept with 2 channels and an empty codec, while the subtitle stream is
// left out.
TEST(PlexEnhancerRecord, FlatFilmPinned) {
  const Metadata film = title_from(R"({"ratingKey":"42","type":"movie","title":"Heat",
      "duration":999,
      "Media":[{"width":1920,"height":1080,"videoCodec":"h264","Part":[{
        "id":77,"key":"/library/parts/77/1/file.mkv","file":"/media/films/Heat (1995)/Heat.mkv",
        "duration":6000000,"size":3000000000,"container":"mkv","Stream":[
          {"streamType":1,"codec":"hevc","width":1920,"height":1080,"frameRate":29.97,
           "bitDepth":10,"colorTrc":"smpte2084","pixelAspectRatio":"4:3"},
          {"streamType":2,"codec":"eac3","channels":6,"languageCode":"eng",
           "samplingRate":48000,"bitrate":640},
          {"streamType":2},
          {"streamType":3,"codec":"srt"}]}]}]})");
  EXPECT_EQ(
      record_text(film),
      R"({"audio":[{"bitrate_kbps":640,"channels":6,"codec":"eac3","language":"eng",)"
      R"("sample_rate":48000},{"bitrate_kbps":null,"channels":2,"codec":"",)"
      R"("language":null,"sample_rate":null}],"duration_sec":6000.0,"id":"plex-42",)"
      R"("parts":[{"duration_sec":6000.0,"file_name":"file.mkv","id":"x_77","index":0,)"
      R"("local_path":null,"media_path":"/v1/plex/parts/77/file.mkv",)"
      R"("original_bytes":3000000000,"playable":{"mode":"direct"},"video":{"bit_depth":10}}],)"
      R"("state":"ready","stereo":{"layout":"mono","projection":"flat","swap_eyes":false},)"
      R"("title":"Heat","total_bytes":3000000000,"video":{"bit_depth":10,)"
      R"("bit_rate_bps":4000000,"codec":"hevc","fps":29.97002997002997,"fps_den":1001,)"
      R"("fps_num":30000,"hdr":"sdr","height":1080,"sar_den":3,"sar_num":4,"width":1920}})");
}

TEST(PlexEnhancerRecord, MultiPartFilm) {
  // Part 2 has no container, so its file name takes the extension from the key, in lower case. It
  // has no streams either; the picture facts come from part 1.
  const Metadata film = title_from(R"({"ratingKey":"7","title":"Long","Media":[{"Part":[
      {"id":1,"duration":1000000,"size":1000,"container":"mp4",
       "Stream":[{"streamType":1,"width":1280,"height":720,"frameRate":25.0,"bitrate":8000}]},
      {"id":2,"duration":2000000,"key":"/library/parts/2/9/file.MKV"}]}]})");
  const auto r = enhancer_record(film, LocalFiles{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["duration_sec"], 3000.0);
  // A part without a size adds 0, so the total covers the known sizes only.
  EXPECT_EQ((*r)["total_bytes"], 1000u);
  // A stream bitrate is in kbps and beats the estimate from size: 8000 becomes 8000000.
  EXPECT_EQ((*r)["video"]["bit_rate_bps"], 8000000u);
  EXPECT_EQ((*r)["video"]["fps_num"], 25u);
  EXPECT_EQ((*r)["video"]["fps_den"], 1u);
  EXPECT_EQ((*r)["video"]["bit_depth"], 8u);
  EXPECT_EQ(core::json::write_compact((*r)["parts"][1]),
            R"({"duration_sec":2000.0,"file_name":"file.mkv","id":"x_2","index":1,)"
            R"("local_path":null,"media_path":"/v1/plex/parts/2/file.mkv","original_bytes":0,)"
            R"("playable":{"mode":"direct"},"video":{"bit_depth":8}})");
  EXPECT_EQ((*r)["parts"][0]["index"], 0u);
  EXPECT_EQ((*r)["parts"][0]["duration_sec"], 1000.0);
}

// Rates near a common one snap to its exact fraction: 29.97 becomes 30000/1001 and 50.005 becomes
// 50/1. Others are kept in thousandths without reducing, so 12.5 is 12500/1000. A missing rate and
// 1.0 both fall back to 24000/1001.
TEST(PlexEnhancerRecord, FrameRates) {
  struct Case {
    // Starts with its own comma, so an empty text leaves the JSON valid.
    std::string rate;
    std::uint64_t num;
    std::uint64_t den;
    double fps;
  };
  const Case cases[] = {
      {R"(,"frameRate":29.97)", 30000, 1001, 30000.0 / 1001.0},
      {R"(,"frameRate":23.976)", 24000, 1001, 24000.0 / 1001.0},
      {R"(,"frameRate":59.94)", 60000, 1001, 60000.0 / 1001.0},
      {R"(,"frameRate":119.88)", 120000, 1001, 120000.0 / 1001.0},
      {R"(,"frameRate":25.0)", 25, 1, 25.0},
      {R"(,"frameRate":50.005)", 50, 1, 50.0},
      {R"(,"frameRate":12.5)", 12500, 1000, 12.5},
      {"", 24000, 1001, 24000.0 / 1001.0},
      {R"(,"frameRate":1.0)", 24000, 1001, 24000.0 / 1001.0},
  };
  for (const auto& c : cases) {
    const auto r = enhancer_record(
        with_streams(R"({"streamType":1,"width":8,"height":8)" + c.rate + "}"), LocalFiles{});
    ASSERT_TRUE(r) << c.rate;
    EXPECT_EQ((*r)["video"]["fps_num"], c.num) << c.rate;
    EXPECT_EQ((*r)["video"]["fps_den"], c.den) << c.rate;
    // Exact equality holds because fps is the quotient of the chosen fraction, not the rate that
    // was read.
    EXPECT_EQ((*r)["video"]["fps"], c.fps) << c.rate;
  }
  const auto r = enhancer_record(
      with_streams(R"({"streamType":1,"width":8,"height":8,"frameRate":29.97})"), LocalFiles{});
  EXPECT_NE(core::json::write_compact(*r).find(R"("fps":29.97002997002997)"), std::string::npos);
}

// The title's duration is used when the part has none, but without a part size there is no bit
// rate. A stream bitrate of 0 counts as unknown, so the estimate is used: 2000000000 * 8 / 4000 =
// 4000000.
TEST(PlexEnhancerRecord, DurationsAndBitRates) {
  struct Case {
    std::string title_extra;
    std::string part;
    std::string stream;
    std::string duration;
    std::string bit_rate;
  };
  // In the last row the held product divided by 1000 ms gives 18446744073709551; a product that
  // wrapped would end in 543 instead.
  const Case cases[] = {
      {R"("duration":5400000,)", "", "", "5400.0", "null"},
      {"", "", "", "null", "null"},
      {"", R"("duration":4000000,"size":2000000000,)", "", "4000.0", "4000000"},
      {"", R"("duration":4000000,"size":2000000000,)", R"(,"bitrate":0)", "4000.0", "4000000"},
      {"", R"("duration":4000000,)", "", "4000.0", "null"},
      // The product is held at the 64-bit maximum before the division.
      {"", R"("duration":1000,"size":18446744073709551615,)", "", "1.0", "18446744073709551"},
  };
  for (const auto& c : cases) {
    const Metadata m = title_from("{" + c.title_extra + R"("Media":[{"Part":[{)" + c.part +
                                  R"("id":1,"Stream":[{"streamType":1,"width":8,"height":8)" +
                                  c.stream + "}]}]}]}");
    const auto r = enhancer_record(m, LocalFiles{});
    ASSERT_TRUE(r);
    // Compared as text so that null and numbers share one column and large integers are checked
    // digit by digit.
    EXPECT_EQ(core::json::write_compact((*r)["duration_sec"]), c.duration) << c.part;
    EXPECT_EQ(core::json::write_compact((*r)["video"]["bit_rate_bps"]), c.bit_rate) << c.part;
  }
}

// Either separator, spaces and plus signs are accepted, but a sign without digits is not. Ratios
// very close to square are dropped: 200:199 is about 1.005 and goes, 100:99 is about 1.010 and
// stays. 5:1 is too wide, and 4294967296 is one more than 32 bits can hold.
TEST(PlexEnhancerRecord, PixelAspect) {
  using Sar = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<std::optional<std::string>, Sar> cases[] = {
      {"4:3", Sar{{4, 3}}},           {"4/3", Sar{{4, 3}}},         {" 4 : 3 ", Sar{{4, 3}}},
      {"+4:+3", Sar{{4, 3}}},         {"100:99", Sar{{100, 99}}},   {"1:4", Sar{{1, 4}}},
      {"1:1", std::nullopt},          {"200:199", std::nullopt},    {"0:1", std::nullopt},
      {"4:0", std::nullopt},          {"a:b", std::nullopt},        {"-4:3", std::nullopt},
      {"5:1", std::nullopt},          {"4", std::nullopt},          {"+:3", std::nullopt},
      {"4294967296:1", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Stream s;
    s.pixel_aspect_ratio = text;
    EXPECT_EQ(pixel_aspect(s), want) << text.value_or("(none)");
  }
  // Without a usable ratio the record says 1:1.
  const auto r = enhancer_record(
      with_streams(R"({"streamType":1,"width":8,"height":8,"pixelAspectRatio":"5:1"})"),
      LocalFiles{});
  EXPECT_EQ((*r)["video"]["sar_num"], 1u);
  EXPECT_EQ((*r)["video"]["sar_den"], 1u);
}

// The three absent cases lack, in turn, any media, any part, and any picture size.
TEST(PlexEnhancerRecord, AbsentWithoutPictureOrPart) {
  EXPECT_EQ(record_text(title_from(R"({"ratingKey":"1"})")), std::nullopt);
  EXPECT_EQ(record_text(title_from(R"({"Media":[{"width":8,"height":8}]})")), std::nullopt);
  EXPECT_EQ(
      record_text(title_from(R"({"Media":[{"Part":[{"id":1,"Stream":[{"streamType":2}]}]}]})")),
      std::nullopt);
  // Media size stands in for a part with sound only.
  const auto sound_only = title_from(
      R"({"Media":[{"width":8,"height":8,"Part":[{"id":1,"Stream":[{"streamType":2}]}]}]})");
  EXPECT_TRUE(record_text(sound_only));
}

// The 180 and SBS in the file name decide the layout, as the title itself says neither. Side by
// side, each eye gets half the width: 3840 / 2 = 1920. The flat film's stereo object has three
// members, this one eleven.
TEST(PlexEnhancerRecord, StereoTitleGetsTheFullStereoRecord) {
  const Metadata m = title_from(R"({"ratingKey":"9","title":"Canyon","Media":[{"Part":[{"id":3,
      "file":"C:\\VR\\Canyon_180_SBS.mp4","container":"mp4",
      "Stream":[{"streamType":1,"width":3840,"height":1920,"colorTrc":"smpte2084"}]}]}]})");
  const auto r = enhancer_record(m, LocalFiles{});
  ASSERT_TRUE(r);
  const auto& stereo = (*r)["stereo"];
  EXPECT_EQ(stereo["layout"], "sbs_full") << stereo.dump();
  EXPECT_EQ(stereo["projection"], "equirect_180");
  EXPECT_EQ(stereo["needs_choice"], false);
  EXPECT_TRUE(stereo["content_rect"].is_null());
  EXPECT_EQ((*r)["video"]["hdr"], "sdr");
  // Members in ascending key order.
  std::string last;
  for (const auto& [key, value] : stereo.items()) {
    // Strictly less, so a repeated key would fail as well as a misplaced one.
    EXPECT_LT(last, key);
    last = key;
  }
  EXPECT_EQ(stereo.size(), 11u);
  EXPECT_EQ(core::json::write_compact(stereo),
            R"({"content_rect":null,"eye_height":1920,"eye_width":1920,"fov_deg":180,)"
            R"("layout":"sbs_full","needs_choice":false,"projection":"equirect_180",)"
            R"("projection_source":"filename","source":"filename","swap_eyes":false,)"
            R"("unsupported":null})");
}

}  // namespace
}  // namespace keel::server::plex::map
