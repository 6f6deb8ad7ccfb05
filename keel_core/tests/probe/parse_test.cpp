/*
 * Feeds hand-written ffprobe JSON to parse() and checks what it makes of streams, format and error
 * objects. Most tests build a report with one video stream through report(), then take its
 * VideoInfo out with video_of(); those that need several streams or no video write the whole JSON
 * themselves. The tables pin down which source of a value wins, what counts as unreadable, and
 * whether an unreadable value becomes a default, an empty optional or a failed parse.
 */
#include "keel/core/probe/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keel::core::probe {
namespace {

using dto::HdrFormat;
using rules::ContainerMetadata;
using rules::ContainerProjection;
using rules::ContainerStereo;
using testing::StartsWith;

// A report with one video stream whose members are `video_members` (without braces) and a
// format with `format_members`.
std::string report(const std::string& video_members, const std::string& format_members = "") {
  // The comma is added only when there are members, because a trailing comma would make the JSON
  // invalid. An empty argument gives a stream with nothing but its codec_type.
  return R"({"streams":[{"codec_type":"video")" +
         (video_members.empty() ? "" : "," + video_members) + R"(}],"format":{)" + format_members +
         "}}";
}

// A failed parse and a report without a video stream both record a test failure and return a
// default VideoInfo. The caller's later checks therefore still run, without reading an empty
// optional.
VideoInfo video_of(const std::string& json) {
  auto r = parse(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r || !r->video) {
    ADD_FAILURE() << "no video in " << json;
    return {};
  }
  return *r->video;
}

// Returns a marker text on success, so that a wrongly accepted input shows up as a readable
// mismatch in the caller's comparison.
std::string probe_message(const std::string& json) {
  auto r = parse(json);
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Probe);
  return r.error().message();
}

TEST(ProbeParse, Failures) {
  const std::string not_ffprobe = "JSON without \"streams\" or \"format\" is not ffprobe output";
  struct Case {
    std::string input;
    std::string message;
  };
  // The two keys count only with the right JSON type: "streams" as an object and "format" as an
  // array are refused like a report without them. An error text from ffprobe wins even when both
  // keys are present and valid, as in the last row.
  const Case cases[] = {
      {"{}", not_ffprobe},
      {"[]", not_ffprobe},
      {"42", not_ffprobe},
      {R"({"streams":{},"format":[]})", not_ffprobe},
      {R"({"error":{"code":-2,"string":"No such file or directory"}})",
       "ffprobe: No such file or directory"},
      {R"({"streams":[],"format":{},"error":{"string":"Invalid data found"}})",
       "ffprobe: Invalid data found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(probe_message(c.input), c.message);
  }
  // An error object without a text is not an ffprobe error.
  EXPECT_TRUE(parse(R"({"format":{},"error":{"string":5}})"));

  // The whole input must be one JSON document, so text or a second object after the first is an
  // error too. text() puts its own prefix before message().
  for (const char* bad : {"", "{\"format\":{}} x", "{\"format\":{}}{}", "{\"format\":", "nul"}) {
    SCOPED_TRACE(bad);
    auto r = parse(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("ffprobe output is not JSON: "));
    EXPECT_THAT(r.error().text(),
                StartsWith("probe output not understood: ffprobe output is not JSON: "));
  }
  // Surrounding white space is fine.
  EXPECT_TRUE(parse(" \n{\"format\":{}}\n "));
}

TEST(ProbeParse, FormatOnlyReport) {
  auto r = parse(R"({"format":{"format_name":"mov,mp4","duration":"12.5","size":"1000",
                    "bit_rate":"800"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->format_name, "mov,mp4");
  EXPECT_EQ(r->duration_sec, 12.5);
  EXPECT_EQ(r->size_bytes, 1000u);
  EXPECT_EQ(r->bit_rate_bps, 800u);
  EXPECT_FALSE(r->video);
  EXPECT_TRUE(r->audio.empty());
  EXPECT_EQ(r->subtitle_streams, 0u);
  EXPECT_FALSE(r->container_metadata);
  EXPECT_FALSE(r->content_rect);
  EXPECT_TRUE(r->subtitle_languages.empty());
  EXPECT_TRUE(r->subtitles_over_picture.empty());

  // Either of the two keys is enough. Without a format the name is empty and the duration absent.
  auto streams_only = parse(R"({"streams":[]})");
  ASSERT_TRUE(streams_only);
  EXPECT_EQ(streams_only->format_name, "");
  EXPECT_FALSE(streams_only->duration_sec);
}

TEST(ProbeParse, ChoosesTheFirstVideoStreamThatIsNoCoverPicture) {
  // The cover flag is read both as the number 1 and as a string, so "0" must not be taken for set
  // merely because it is present. The cover carries stereo side data, which would show up in
  // container_metadata if the wrong stream were used.
  auto r = parse(R"({"streams":[
      {"codec_type":"audio","codec_name":"aac","channels":2},
      {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1},
       "side_data_list":[{"side_data_type":"Stereo3D","type":"side by side"}]},
      {"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
       "disposition":{"attached_pic":"0"}},
      {"codec_type":"video","codec_name":"vp9"}],"format":{}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->video);
  EXPECT_EQ(r->video->codec, "h264");
  EXPECT_EQ(r->video->width, 1920u);
  EXPECT_FALSE(r->container_metadata);  // the cover's side data is not looked at

  // With nothing but a cover there is no video at all, and the cover's stereo tag is ignored as
  // well; the audio stream is still listed.
  auto cover_only = parse(R"({"streams":[
      {"codec_type":"video","codec_name":"png","disposition":{"attached_pic":"1"},
       "tags":{"stereo_mode":"left_right"}},
      {"codec_type":"audio","codec_name":"flac","channels":2}],"format":{}})");
  ASSERT_TRUE(cover_only);
  EXPECT_FALSE(cover_only->video);
  EXPECT_FALSE(cover_only->container_metadata);
  ASSERT_EQ(cover_only->audio.size(), 1u);
  EXPECT_EQ(cover_only->audio[0].codec, "flac");
}

TEST(ProbeParse, FrameRate) {
  struct Case {
    std::string members;
    std::uint32_t num, den;
  };
  // avg_frame_rate is tried first and r_frame_rate steps in when it is unusable: a zero or
  // negative part, a fraction such as 29.97, or a value that does not fit. A rate that fits is
  // kept unreduced, so 50/2 stays 50/2. 60000000000/2000000000 shrinks to 30/1 by the divisor
  // 2000000000, but 8589934592/3 has no common divisor and gives way to 24/1. With neither usable,
  // both parts are 0.
  const Case cases[] = {
      {R"("avg_frame_rate":"0/0","r_frame_rate":"25/1")", 25, 1},
      {R"("avg_frame_rate":"24000/1001","r_frame_rate":"24/1")", 24000, 1001},
      {R"("avg_frame_rate":"30000/1001")", 30000, 1001},
      {R"("avg_frame_rate":"0/0","r_frame_rate":"0/0")", 0, 0},
      {R"("avg_frame_rate":"30")", 30, 1},
      {R"("avg_frame_rate":" +50 / 2 ")", 50, 2},
      {R"("avg_frame_rate":60)", 60, 1},
      {R"("avg_frame_rate":0,"r_frame_rate":"1/0")", 0, 0},
      {R"("avg_frame_rate":"25/-1","r_frame_rate":"x")", 0, 0},
      {R"("avg_frame_rate":29.97,"r_frame_rate":"30/1")", 30, 1},
      // Too large for 32 bits: reduced by the common divisor, kept when it then fits.
      {R"("avg_frame_rate":"60000000000/2000000000")", 30, 1},
      {R"("avg_frame_rate":"8589934592/3","r_frame_rate":"24/1")", 24, 1},
      {R"("avg_frame_rate":"18446744073709551615/1","r_frame_rate":"18446744073709551616/1")", 0,
       0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto v = video_of(report(c.members));
    EXPECT_EQ(v.fps_num, c.num);
    EXPECT_EQ(v.fps_den, c.den);
  }
}

TEST(ProbeParse, BitDepth) {
  struct Case {
    std::string members;
    std::optional<std::uint8_t> depth;
  };
  // bits_per_raw_sample wins unless it is 0 or too large, as 40 is. Otherwise the number before
  // "le" or "be" in pix_fmt decides, so "p010le" gives 10. The packed RGB names count the whole
  // pixel: 48 over three channels and 64 over four both give 16. Without that ending, known
  // families mean 8, so the 12 in "nv12" is no depth. The accepted range ends at 32: "grayf32le"
  // passes, "x33le" and "x256le" give none.
  const Case cases[] = {
      {R"("bits_per_raw_sample":"10","pix_fmt":"yuv420p")", 10},
      {R"("bits_per_raw_sample":"0","pix_fmt":"yuv420p10le")", 10},
      {R"("bits_per_raw_sample":40,"pix_fmt":"yuv420p")", 8},
      {R"("pix_fmt":"yuv420p")", 8},
      {R"("pix_fmt":"p010le")", 10},
      {R"("pix_fmt":"gray16be")", 16},
      {R"("pix_fmt":"rgb48le")", 16},
      {R"("pix_fmt":"rgba64le")", 16},
      {R"("pix_fmt":"yuv444p12be")", 12},
      {R"("pix_fmt":"nv12")", 8},
      {R"("pix_fmt":"nv")", 8},
      {R"("pix_fmt":"gbrp")", 8},
      {R"("pix_fmt":"gray")", 8},
      {R"("pix_fmt":"bgra")", 8},
      {R"("pix_fmt":"pal8")", std::nullopt},
      {R"("pix_fmt":"monob")", std::nullopt},
      {R"("pix_fmt":"y")", std::nullopt},
      {R"("pix_fmt":"le")", std::nullopt},
      {R"("pix_fmt":"yuvle")", std::nullopt},
      {R"("pix_fmt":"x256le")", std::nullopt},
      {R"("pix_fmt":"x99999999999999999999le")", std::nullopt},
      {R"("pix_fmt":"x0le")", std::nullopt},
      {R"("pix_fmt":"x33le")", std::nullopt},
      {R"("pix_fmt":"grayf32le")", 32},
      {R"("pix_fmt":5)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(video_of(report(c.members)).bit_depth, c.depth);
  }
}

TEST(ProbeParse, Hdr) {
  struct Case {
    std::string members;
    HdrFormat hdr;
  };
  // The Dolby Vision record outranks the transfer function, wherever it stands in the list. Names
  // must match exactly: capitals or a trailing space give Sdr, and so does a side_data_list that
  // is not an array. The bt2020 primaries alone do not make a stream HDR.
  const Case cases[] = {
      {R"("color_transfer":"smpte2084")", HdrFormat::Hdr10},
      {R"("color_transfer":"smpte2084",
          "side_data_list":[{"side_data_type":"Mastering display metadata"},
                            {"side_data_type":"DOVI configuration record"}])",
       HdrFormat::DolbyVision},
      {R"("color_transfer":"arib-std-b67")", HdrFormat::Hlg},
      {R"("color_transfer":"bt709","color_primaries":"bt2020")", HdrFormat::Sdr},
      {R"("color_transfer":"SMPTE2084")", HdrFormat::Sdr},
      {R"("side_data_list":[{"side_data_type":"DOVI configuration record "}])", HdrFormat::Sdr},
      {R"("side_data_list":{"side_data_type":"DOVI configuration record"})", HdrFormat::Sdr},
      {"", HdrFormat::Sdr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(video_of(report(c.members)).hdr, c.hdr);
  }
}

TEST(ProbeParse, SampleAspectRatioAndTheWireRecord) {
  struct Case {
    std::string sar;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  // Square pixels count as no ratio, also when written 2:2. Unlike the frame rate, the text may
  // not have a leading space, though a plus sign is accepted. 4294967296 is one more than 32 bits
  // can hold, and here it is refused, not clamped.
  const Case cases[] = {
      {R"("1:1")", std::nullopt},       {R"("4:3")", std::pair{4u, 3u}},
      {R"("0:1")", std::nullopt},       {R"("N/A")", std::nullopt},
      {R"("+4:3")", std::pair{4u, 3u}}, {R"(" 4:3")", std::nullopt},
      {R"("4:3:2")", std::nullopt},     {R"("2:2")", std::nullopt},
      {R"("4")", std::nullopt},         {R"("4294967296:1")", std::nullopt},
      {"[4,3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sar);
    auto v = video_of(report(R"("sample_aspect_ratio":)" + c.sar));
    EXPECT_EQ(v.sar(), c.expected);
    // The wire record uses 0 and 0 for no ratio, where sar() returns an empty optional.
    auto wire = v.to_wire();
    EXPECT_EQ(wire.sar_num, c.expected ? c.expected->first : 0u);
    EXPECT_EQ(wire.sar_den, c.expected ? c.expected->second : 0u);
  }
}

TEST(ProbeParse, ToWire) {
  auto v = video_of(report(R"("codec_name":"hevc","codec_tag_string":"hvc1","profile":"Main 10",
      "width":3840,"height":2160,"avg_frame_rate":"24000/1001","bit_rate":"40000000",
      "pix_fmt":"yuv420p10le","color_transfer":"smpte2084","start_time":"0.041708",
      "nb_frames":"1440","field_order":"progressive")"));
  auto w = v.to_wire();
  EXPECT_EQ(w.codec, "hevc");
  EXPECT_EQ(w.profile, "Main 10");
  EXPECT_EQ(w.width, 3840u);
  EXPECT_EQ(w.height, 2160u);
  // The wire record carries the rate both as a quotient, about 23.976, and as the exact fraction.
  EXPECT_DOUBLE_EQ(w.fps, 24000.0 / 1001.0);
  EXPECT_EQ(w.fps_num, 24000u);
  EXPECT_EQ(w.fps_den, 1001u);
  EXPECT_EQ(w.bit_rate_bps, 40000000u);
  EXPECT_EQ(w.bit_depth, 10);
  EXPECT_EQ(w.hdr, HdrFormat::Hdr10);
  EXPECT_EQ(w.pix_fmt, "yuv420p10le");
  EXPECT_FALSE(w.interlaced);
  EXPECT_EQ(w.sar_num, 0u);
  EXPECT_EQ(v.codec_tag, "hvc1");
  EXPECT_EQ(v.start_time_sec, 0.041708);
  EXPECT_EQ(v.nb_frames, 1440u);

  struct Case {
    std::optional<std::string> field_order;
    bool interlaced;
  };
  // Only the four two-letter orders in lower case mean interlaced. Every other value, or none, is
  // treated as progressive.
  const Case orders[] = {{"tt", true},  {"bb", true},           {"tb", true},
                         {"bt", true},  {"progressive", false}, {"unknown", false},
                         {"TT", false}, {std::nullopt, false}};
  for (const auto& c : orders) {
    VideoInfo vi;
    vi.field_order = c.field_order;
    EXPECT_EQ(vi.to_wire().interlaced, c.interlaced) << c.field_order.value_or("<none>");
  }
  // Without a rate the result must be 0.0. Dividing zero by zero would give NaN, which does not
  // compare equal to 0.0.
  VideoInfo no_rate;
  EXPECT_EQ(no_rate.to_wire().fps, 0.0);
}

TEST(ProbeParse, DefaultsOfAStreamWithNothing) {
  auto v = video_of(report(""));
  // Codec, tag, size and start time fall back to plain values, while the optional fields stay
  // empty, so a caller can tell "not reported" from a reported zero there.
  EXPECT_EQ(v.codec, "unknown");
  EXPECT_EQ(v.codec_tag, "");
  EXPECT_FALSE(v.profile);
  EXPECT_EQ(v.width, 0u);
  EXPECT_EQ(v.height, 0u);
  EXPECT_EQ(v.hdr, HdrFormat::Sdr);
  EXPECT_EQ(v.start_time_sec, 0.0);
  EXPECT_FALSE(v.pix_fmt);
  EXPECT_FALSE(v.nb_frames);
  EXPECT_FALSE(v.field_order);
  EXPECT_FALSE(v.bit_rate_bps);
}

TEST(ProbeParse, UnsignedReading) {
  struct Case {
    std::string width;
    std::uint32_t expected;
  };
  // A value is first read as an unsigned 64-bit number and then clamped to 32 bits. So 4294967296
  // and 18446744073709551615 both become 4294967295, but 18446744073709551616 no longer fits the
  // first step and gives 0. White space around the digits is dropped, including the no-break and
  // em spaces written as escapes. A JSON number with a decimal point is refused even when it is
  // whole, as 1920.0 is.
  const Case cases[] = {
      {"1920", 1920},
      {R"("1920")", 1920},
      {R"(" 1920 ")", 1920},
      {R"("+1920")", 1920},
      {R"("\u00a01920\u2003")", 1920},
      {"-1", 0},
      {"1920.0", 0},
      {"1.5", 0},
      {"true", 0},
      {R"("")", 0},
      {R"("19 20")", 0},
      {R"("-5")", 0},
      {R"("0x10")", 0},
      {R"("+")", 0},
      {"4294967296", 4294967295u},
      {R"("18446744073709551615")", 4294967295u},
      {R"("18446744073709551616")", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(video_of(report(R"("width":)" + c.width)).width, c.expected);
  }
  // The same reading for the 64-bit values of the format.
  // (The largest value stands for none: no file is that long.)
  auto r = parse(R"({"format":{"size":" 18446744073709551614","bit_rate":"-1"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size_bytes, 18446744073709551614u);
  EXPECT_FALSE(r->bit_rate_bps);
}

TEST(ProbeParse, DurationAndStartTime) {
  struct Case {
    std::string format;
    std::string stream;
    std::optional<double> duration;
  };
  // The format's duration comes first, and the video stream's is used when that one is no number,
  // negative or not finite. "1e400" overflows a double and so falls through to 3. A duration of 0
  // is valid and is not replaced by 12.5.
  const Case durations[] = {
      {R"("duration":"N/A")", R"("duration":"12.5")", 12.5},
      {R"("duration":"-1")", R"("duration":"12.5")", 12.5},
      {R"("duration":"0")", R"("duration":"12.5")", 0.0},
      {R"("duration":"30.000000")", R"("duration":"12.5")", 30.0},
      {R"("duration":" 7.25 ")", "", 7.25},
      {R"("duration":7)", "", 7.0},
      {R"("duration":"inf")", R"("duration":"nan")", std::nullopt},
      {R"("duration":"1e400")", R"("duration":"3")", 3.0},
      {"", "", std::nullopt},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.format + " | " + c.stream);
    auto r = parse(report(c.stream, c.format));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->duration_sec, c.duration);
  }
  // The fallback looks at the video stream only, so an audio stream's 5 seconds are not used.
  auto no_video = parse(R"({"streams":[{"codec_type":"audio","duration":"5"}],
                          "format":{"duration":"N/A"}})");
  ASSERT_TRUE(no_video);
  EXPECT_FALSE(no_video->duration_sec);

  // The order is reversed for the start time: the stream's value comes before the format's.
  // Negative times are accepted, and 0.0 stands for none. These rows reuse Case, with the expected
  // start in its duration member.
  const Case starts[] = {
      {R"("start_time":"1.4")", R"("start_time":"N/A")", 1.4},
      {R"("start_time":"1.4")", R"("start_time":"-0.5")", -0.5},
      {"", "", 0.0},
      {R"("start_time":"inf")", "", 0.0},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.format + " | " + c.stream);
    // The dereference needs a value in each row of starts; nullopt there would be undefined
    // behaviour.
    EXPECT_EQ(video_of(report(c.stream, c.format)).start_time_sec, *c.duration);
  }
}

TEST(ProbeParse, ContainerFactsAndMultiLayerHevc) {
  struct Case {
    std::string members;
    std::optional<ContainerMetadata> expected;
  };
  const ContainerMetadata mv{ContainerStereo::MvHevc, std::nullopt, std::nullopt};
  // A list of views counts as multi-layer only with at least two entries that are not blank, so
  // "0," and "0, ," do not. The multilayer flag is enough by itself, as a number or a string. Both
  // apply only to the codec name "hevc" in lower case. For other codecs the stereo layout comes
  // from side data or tags, and "inverted":1 turns top and bottom into right eye first.
  const Case cases[] = {
      {R"("codec_name":"hevc","view_ids_available":"0,1")", mv},
      {R"("codec_name":"hevc","view_ids_available":" 0 , 1 ")", mv},
      {R"("codec_name":"hevc","view_ids_available":"0")", std::nullopt},
      {R"("codec_name":"hevc","view_ids_available":"0,")", std::nullopt},
      {R"("codec_name":"hevc","view_ids_available":"0, ,")", std::nullopt},
      {R"("codec_name":"h264","view_ids_available":"0,1")", std::nullopt},
      {R"("codec_name":"hevc","disposition":{"multilayer":1})", mv},
      {R"("codec_name":"hevc","disposition":{"multilayer":"1"})", mv},
      {R"("codec_name":"hevc","disposition":{"multilayer":0})", std::nullopt},
      {R"("codec_name":"HEVC","disposition":{"multilayer":1})", std::nullopt},
      // Side data's stereo fact is replaced; its projection stays.
      {R"("codec_name":"hevc","view_ids_available":"0,1","side_data_list":[
          {"side_data_type":"Stereo3D","type":"side by side"},
          {"side_data_type":"Spherical Mapping","projection":"equirectangular"}])",
       ContainerMetadata{ContainerStereo::MvHevc, ContainerProjection::Equirect360, 360}},
      {R"("codec_name":"h264","side_data_list":[
          {"side_data_type":"Stereo3D","type":"top and bottom","inverted":1}])",
       ContainerMetadata{ContainerStereo::OuRightFirst, std::nullopt, std::nullopt}},
      {R"("codec_name":"h264","tags":{"stereo_mode":"left_right"})",
       ContainerMetadata{ContainerStereo::SbsLeftFirst, std::nullopt, std::nullopt}},
      {R"("codec_name":"h264")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = parse(report(c.members));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->container_metadata, c.expected);
  }
}

TEST(ProbeParse, TiledEquirectangularUsesTheStreamSize) {
  // The bounds are what was cut off at each edge, so the full picture is 0 + 3840 + 3840 = 7680
  // wide. The stream's 3840 is half of that, which gives 180 and not 360. The width is a string
  // here, so it must go through the same lenient reading as elsewhere.
  auto r = parse(report(R"("codec_name":"hevc","width":"3840","height":2160,"side_data_list":[
      {"side_data_type":"Spherical Mapping","projection":"tiled equirectangular",
       "bound_left":0,"bound_right":3840,"bound_top":0,"bound_bottom":0}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->container_metadata,
            (ContainerMetadata{std::nullopt, ContainerProjection::Equirect180, 180}));
}

TEST(ProbeParse, SoundTracks) {
  // Tag names match in any case, and the first in sorted order wins: "LANGUAGE" comes before
  // "language", giving "ENG" with its capitals kept. "und" in any case, or a value that is not
  // text, means no language. The sample rate 4294967296 is dropped, where a width would be
  // clamped. An array entry that is not an object is skipped without failing the parse, and an
  // attached_pic flag does not hide an audio stream.
  auto r = parse(R"({"streams":[
      {"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"48000",
       "bit_rate":"128000","tags":{"LANGUAGE":"ENG","language":"fra"}},
      {"codec_type":"video","codec_name":"h264"},
      {"codec_type":"audio","channels":"6","tags":{"language":"und"}},
      {"codec_type":"audio","codec_name":"ac3","sample_rate":"4294967296",
       "tags":{"Language":"","language":"deu"}},
      {"codec_type":"audio","codec_name":"dts","tags":{"language":7}},
      {"codec_type":"audio","codec_name":"opus","tags":{"LanGuage":"UND"},
       "disposition":{"attached_pic":1}},
      {"codec_type":"subtitle","codec_name":"subrip"},
      {"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle"},
      {"codec_type":"Subtitle"},
      "not an object",
      {"codec_type":"data"}],"format":{}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->audio.size(), 5u);
  EXPECT_EQ(r->audio[0], (AudioInfo{"aac", 2, 48000, "ENG", 128000}));
  EXPECT_EQ(r->audio[1], (AudioInfo{"unknown", 6, std::nullopt, std::nullopt, std::nullopt}));
  // "Language" sorts before "language": its empty text gives no language.
  EXPECT_EQ(r->audio[2], (AudioInfo{"ac3", 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(r->audio[3].language, std::nullopt);
  EXPECT_EQ(r->audio[4].codec, "opus");
  EXPECT_EQ(r->audio[4].language, std::nullopt);
  // "Subtitle" with a capital is not counted, because codec_type is matched exactly.
  EXPECT_EQ(r->subtitle_streams, 2u);
  EXPECT_TRUE(r->subtitle_languages.empty());
}

}  // namespace
}  // namespace keel::core::probe
