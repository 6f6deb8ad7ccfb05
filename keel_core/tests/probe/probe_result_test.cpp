/*
 * Checks how probe results are written to JSON and read back, both through a parsed document and
 * through read_plain, which works straight from the text. Filled and minimal results go through
 * to_json and write_compact, and the text is compared exactly or read again and compared with the
 * original. Reading failures are matched by their full message. The last test runs both readers
 * over the same texts: whatever read_plain accepts, the document reader must accept with an equal
 * result.
 */
#include "keel/core/probe/probe_result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace keel::core::probe {
namespace {

using dto::HdrFormat;

// Gives a value to each of the 15 fields that the JSON form holds, so a field lost or swapped in a
// round trip shows up as a difference.
VideoInfo full_video() {
  VideoInfo v;
  v.codec = "hevc";
  v.codec_tag = "hvc1";
  v.profile = "Main 10";
  v.width = 3840;
  v.height = 2160;
  v.fps_num = 24000;
  v.fps_den = 1001;
  v.bit_rate_bps = 40000000;
  v.bit_depth = 10;
  v.pix_fmt = "yuv420p10le";
  v.hdr = HdrFormat::Hdr10;
  // A negative start time is a legal value and has to survive the round trip, whereas a negative
  // duration reads as absent.
  v.start_time_sec = -0.5;
  v.nb_frames = 1440;
  v.field_order = "progressive";
  v.set_sar(std::pair{4u, 3u});
  return v;
}

ProbeResult full_result() {
  ProbeResult p;
  p.format_name = "matroska,webm";
  p.duration_sec = 12.5;
  // The value is 2^64 - 2, which a double cannot hold exactly, so the round trip also fails if the
  // number passes through floating point.
  p.size_bytes = 18446744073709551614u;  // the largest: the one above stands for none
  p.bit_rate_bps = 800;
  p.video = full_video();
  // The first track has its optional fields set and the second leaves them empty, so one round
  // trip covers values and nulls alike.
  p.audio = {AudioInfo{"aac", 2, 48000, "eng", 128000},
             AudioInfo{"ac3", 6, std::nullopt, std::nullopt, std::nullopt}};
  p.subtitle_streams = 2;
  p.subtitle_languages = {"eng", "fra"};
  p.subtitles_over_picture = {true, false};
  p.container_metadata = rules::ContainerMetadata{rules::ContainerStereo::SbsLeftFirst,
                                                  rules::ContainerProjection::Equirect180, 180};
  p.content_rect = dto::ContentRect{0.0, 0.125, 1.0, 0.75};
  return p;
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  // EXPECT and not ASSERT, because ASSERT may only be used in functions returning void. On bad
  // text the caller goes on with a default Value and the failure is already recorded.
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ProbeResultJson, WritesEveryKeyInOrderWithNulls) {
  ProbeResult p;
  p.format_name = "mp3";
  // The sample rate is the third member here, but in the JSON below "language" is written before
  // "sample_rate". The array form of an audio track follows the JSON order, not the member order.
  p.audio = {AudioInfo{"mp3", 2, 44100, std::nullopt, std::nullopt}};
  EXPECT_EQ(json::write_compact(to_json(p)),
            R"({"format_name":"mp3","duration_sec":null,"size_bytes":null,"bit_rate_bps":null,)"
            R"("video":null,"audio":[{"codec":"mp3","channels":2,"language":null,)"
            R"("sample_rate":44100,"bit_rate_bps":null}],"subtitle_streams":0,)"
            R"("subtitle_languages":[],"subtitles_over_picture":[],"container_metadata":null,)"
            R"("content_rect":null})");

  // A fresh VideoInfo shows which fields have no null form: sizes and frame rate are written as 0,
  // codec_tag as an empty string and hdr as "sdr".
  VideoInfo v;
  v.codec = "h264";
  EXPECT_EQ(json::write_compact(to_json(v)),
            R"({"codec":"h264","codec_tag":"","profile":null,"width":0,"height":0,)"
            R"("fps_num":0,"fps_den":0,"bit_rate_bps":null,"bit_depth":null,"pix_fmt":null,)"
            R"("hdr":"sdr","start_time_sec":0.0,"nb_frames":null,"field_order":null,"sar":null})");
  v.set_sar(std::pair{4u, 3u});
  // JSON has no spelling for NaN or infinity, so both must come out as null, even for
  // start_time_sec, which is a plain double and not an optional.
  v.start_time_sec = std::numeric_limits<double>::quiet_NaN();
  auto j = to_json(v);
  EXPECT_EQ(json::write_compact(j["sar"]), "[4,3]");
  EXPECT_TRUE(j["start_time_sec"].is_null());

  p.duration_sec = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(p)["duration_sec"].is_null());
}

TEST(ProbeResultJson, RoundTrips) {
  const ProbeResult p = full_result();
  auto text = json::write_compact(to_json(p));
  auto back = probe_result_from_json(parsed(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // Writing the result again must give the same bytes, which also catches a difference that
  // operator== might not see.
  EXPECT_EQ(json::write_compact(to_json(*back)), text);

  // The array form: every field in order.
  json::Value as_array = json::Value::array();
  // Kept in a named constant because the loop walks its items. Before C++23, a temporary inside
  // the range expression could be destroyed before the first pass.
  const json::Value as_object = to_json(p);
  // The keys are dropped here, so the array is only right while to_json writes them in the order
  // in which the array reader expects the fields.
  for (const auto& [key, value] : as_object.items()) as_array.push_back(value);
  auto from_array = probe_result_from_json(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, p);
}

TEST(ProbeResultJson, ReadingFailuresNameWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first three cases leave out one required field each, and the array is one element short of
  // 11. In the nested cases the message names the inner field, such as `channels`, and not the
  // audio list or the video around it.
  const Case results[] = {
      {R"({"audio":[],"subtitle_streams":0})", "missing field `format_name`"},
      {R"({"format_name":"x","subtitle_streams":0})", "missing field `audio`"},
      {R"({"format_name":"x","audio":[]})", "missing field `subtitle_streams`"},
      {R"(["x",null,null,null,null,[],0,[],[],null])",
       "invalid length 10, expected struct ProbeResult with 11 elements"},
      {R"({"format_name":"x","audio":[{"codec":"aac"}],"subtitle_streams":0})",
       "missing field `channels`"},
      {R"({"format_name":"x","audio":[],"subtitle_streams":0,"video":{"codec":"h264",
          "codec_tag":"","width":1,"height":1,"fps_num":0,"fps_den":0,"start_time_sec":0.0}})",
       "missing field `hdr`"},
      {R"({"format_name":"x","audio":[],"subtitle_streams":0,"video":{"codec":"h264",
          "codec_tag":"","width":1,"height":1,"fps_num":0,"fps_den":0,"start_time_sec":0.0,
          "hdr":"hdr11"}})",
       "unknown variant `hdr11`, expected one of `sdr`, `hdr10`, `hlg`, `dolby_vision`"},
  };
  for (const auto& c : results) {
    SCOPED_TRACE(c.text);
    // parsed() reports text that is not JSON as a failure of its own, so the messages compared
    // here come from the reader of the document.
    auto r = probe_result_from_json(parsed(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto short_video = video_info_from_json(parsed(R"(["h264"])"));
  ASSERT_FALSE(short_video);
  EXPECT_EQ(short_video.error(), "invalid length 1, expected struct VideoInfo with 15 elements");
  auto short_audio = audio_info_from_json(parsed(R"(["aac",2])"));
  ASSERT_FALSE(short_audio);
  EXPECT_EQ(short_audio.error(), "invalid length 2, expected struct AudioInfo with 5 elements");

  // A key given twice is refused by the text reader the state files use.
  auto twice =
      json::parse(R"({"format_name":"a","format_name":"b","audio":[],"subtitle_streams":0})",
                  json::ParseOptions{.reject_duplicate_keys = true});
  ASSERT_FALSE(twice);
  // Matched as a part of the text, since this message comes from the parser and may have more
  // around it.
  EXPECT_THAT(twice.error().text(), testing::HasSubstr("duplicate field `format_name`"));
}

TEST(ProbeResultJson, OptionalMembersMayBeLeftOut) {
  // The keys stand in another order than the writer's and "extra" is unknown; in the object form
  // neither is an error.
  auto r = probe_result_from_json(
      parsed(R"({"subtitle_streams":1,"audio":[],"format_name":"mov","extra":true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->subtitle_languages.empty());
  EXPECT_TRUE(r->subtitles_over_picture.empty());
  EXPECT_FALSE(r->video);
  EXPECT_FALSE(r->duration_sec);
  EXPECT_EQ(r->subtitle_streams, 1u);

  // The variant is given as an object with a null value, which reads the same as the string "hlg".
  // The whole number 1 is accepted for a floating-point field.
  auto v = video_info_from_json(parsed(R"({"codec":"vp9","codec_tag":"","width":2,"height":3,
      "fps_num":25,"fps_den":1,"hdr":{"hlg":null},"start_time_sec":1})"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->hdr, HdrFormat::Hlg);
  EXPECT_EQ(v->start_time_sec, 1.0);
  EXPECT_FALSE(v->sar());
  EXPECT_FALSE(v->profile);
}

// The reading without a document takes what this program writes, and never gives another
// result than the strict reading: anything else it leaves to that one.
TEST(ProbeResultJson, ThePlainReadingAgreesWithTheStrictOne) {
  ProbeResult minimal;
  minimal.format_name = "mp3";
  minimal.audio = {AudioInfo{"mp3", 2, 44100, std::nullopt, std::nullopt}};
  // Starts from the full result and changes it to forms the writer can also produce: whole numbers
  // in floating-point fields, and nulls in place of sar and container_metadata.
  ProbeResult odd = full_result();
  odd.video->start_time_sec = 3;  // written as a whole number
  odd.duration_sec = 0;
  odd.video->set_sar(std::nullopt);
  odd.container_metadata.reset();
  struct Case {
    std::string text;
    bool plain;  // the plain reading takes it
  };
  // The closing brace is left off on purpose, so that a case can append one more key and then
  // close the object.
  const std::string written = R"({"format_name":"x","audio":[],"subtitle_streams":0)";
  // A false flag says only that read_plain must decline the text; the document reader may still
  // accept it. Among the refused numbers, 4294967296 is one above the largest 32-bit unsigned
  // value, and 2.0 is not written as an integer.
  const Case cases[] = {
      {json::write_compact(to_json(full_result())), true},
      {json::write_compact(to_json(minimal)), true},
      {json::write_compact(to_json(odd)), true},
      // Left to the strict reading, which takes them...
      {R"({"subtitle_streams":1,"audio":[],"format_name":"mov","extra":true})", false},
      {written + R"(,"subtitle_languages":null})", false},
      {R"(["x",null,null,null,null,[],0,[],[],null,null])", false},
      {written + R"(,"video":{"codec":"vp9","codec_tag":"","width":2,"height":3,"fps_num":25,)"
                 R"("fps_den":1,"hdr":{"hlg":null},"start_time_sec":1}})",
       false},
      // ...or refuses them.
      {R"({"audio":[],"subtitle_streams":0})", false},
      {R"({"format_name":"a","format_name":"b","audio":[],"subtitle_streams":0})", false},
      {written + R"(,"duration_sec":"12"})", false},
      {R"({"format_name":"x","audio":[{"codec":"aac","channels":-2}],"subtitle_streams":0})",
       false},
      {R"({"format_name":"x","audio":[{"codec":"aac","channels":2.0}],"subtitle_streams":0})",
       false},
      {R"({"format_name":"x","audio":[],"subtitle_streams":4294967296})", false},
      {written + R"(,"video":{"codec":"h264","codec_tag":"","width":1,"height":1,"fps_num":0,)"
                 R"("fps_den":0,"start_time_sec":null,"hdr":"sdr"}})",
       false},
      {written + R"(,"video":{"codec":"h264","codec_tag":"","width":1,"height":1,"fps_num":0,)"
                 R"("fps_den":0,"start_time_sec":0,"hdr":"sdr","sar":[1,2,3]}})",
       false},
      {written + R"(,"subtitles_over_picture":[1]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    ProbeResult plain;
    const bool took = read_plain(r, plain);
    EXPECT_EQ(took, c.plain);
    // Duplicate keys are rejected here, so the text with two `format_name` keys never becomes a
    // document and ends up as "unparsed".
    auto doc = json::parse(c.text, json::ParseOptions{.reject_duplicate_keys = true});
    auto strict = doc ? probe_result_from_json(*doc)
                      : tl::expected<ProbeResult, std::string>(tl::unexpect, "unparsed");
    // The comparison goes one way. When read_plain declines, its half-filled result is not looked
    // at and the document reader's answer is not checked.
    if (took) {
      ASSERT_TRUE(strict) << strict.error();
      EXPECT_EQ(plain, *strict);
      EXPECT_TRUE(r.finish());
    }
  }
  // A negative duration reads as absent, as the strict reading has it.
  const std::string negative = written + R"(,"duration_sec":-1})";
  json::Reader r(negative);
  ProbeResult p;
  // The reading as a whole still succeeds and only this field is left empty, unlike the duration
  // "12" given as a string above, which makes read_plain decline.
  ASSERT_TRUE(read_plain(r, p));
  EXPECT_FALSE(p.duration_sec);
}

}  // namespace
}  // namespace keel::core::probe
