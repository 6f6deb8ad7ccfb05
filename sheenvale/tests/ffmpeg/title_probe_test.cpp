/*
 * Checks the pure text-to-value steps around ffmpeg and ffprobe, with no process started.
 * Hand-written ffprobe JSON goes through the parse functions to give a title's shape, colours,
 * sound choice and picture start, and hand-built titles and plans go the other way, into ffmpeg
 * arguments and filter strings. Damaged input is part of most groups, since some parsers answer
 * with an error and others with a default. The argument tests compare exact text, so a change in
 * option order or number format shows up here.
 */
#include "sheenvale/ffmpeg/title_probe.hpp"

#include <gtest/gtest.h>

#include "sheenvale/ffmpeg/pictures.hpp"

namespace sheenvale {
namespace {

std::string video_with_sar(const std::string& sar) {
  return R"({"streams":[{"codec_type":"video","sample_aspect_ratio":")" + sar + R"("}]})";
}

TEST(ProbeParse, SampleAspectRatios) {
  struct Case {
    const char* sar;
    double want;
  } cases[] = {{"0:1", 1},    {"abc", 1},  {"1:2:3", 1}, {"64:45", 64.0 / 45},
               {"1:8", 0.25}, {"10:1", 4}, {"", 1},      {"1:4", 0.25}};
  for (const auto& c : cases) {
    auto t = parse_probe(video_with_sar(c.sar), 0, "");
    ASSERT_TRUE(t) << c.sar;
    EXPECT_DOUBLE_EQ(t->sar, c.want) << c.sar;
  }
}

TEST(ProbeParse, SoundStreamChoiceAndDefaults) {
  const std::string json = R"({"streams":[
    {"codec_type":"video","color_primaries":"bt2020","color_transfer":"smpte2084","color_space":"bt2020nc"},
    {"codec_type":"audio","codec_name":"eac3","sample_rate":"48000"},
    {"codec_type":"audio","codec_name":"aac","channels":6,"sample_rate":"48000"},
    {"codec_type":"audio","channels":2}]})";
  // The ordinal counts audio streams alone, so 0 is the eac3 stream although a video stream
  // precedes it. With three audio streams, 5 and -1 are out of range and fall back to the first.
  for (std::int64_t ordinal : {5, -1, 0}) {
    auto t = parse_probe(json, ordinal, "");
    ASSERT_TRUE(t && t->sound);
    EXPECT_EQ(t->sound->ordinal, 0);
    EXPECT_EQ(t->sound->codec, "eac3");
    EXPECT_EQ(t->sound->channels, 2);  // no "channels": two
    EXPECT_EQ(t->sound->rate_hz, 48000);
  }
  // A stream with neither codec name nor rate is still chosen when asked for; its empty codec and
  // zero rate rule out copying.
  auto third = parse_probe(json, 2, "");
  EXPECT_EQ(third->sound->codec, "");
  EXPECT_EQ(third->sound->rate_hz, 0);
  EXPECT_FALSE(third->sound->copies());
  EXPECT_EQ(third->color, (SourceColor{"ITU_R_2020", "SMPTE_ST_2084_PQ", "ITU_R_2020"}));

  // An empty stream list is a valid answer, unlike the wrongly shaped ones in the next test: the
  // title has no sound and its colours default to BT.709.
  auto silent = parse_probe(R"({"streams":[]})", 0, "");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->sound);
  EXPECT_EQ(silent->color, (SourceColor{"ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2"}));
}

TEST(ProbeParse, UnreadableAnswersNameTheLastErrorLine) {
  // The list covers no output, a wrong top-level type, a wrong type for the list, a wrong type
  // within it, and JSON cut short.
  for (const char* bad : {"", "[]", R"({"streams":1})", R"({"streams":[1]})", "{"}) {
    auto t = parse_probe(bad, 0, "moov atom not found");
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text(), "ffprobe could not read this title: moov atom not found");
  }
  EXPECT_EQ(parse_probe("", 0, "").error().text(), "ffprobe could not read this title: ");
}

// The arguments are primaries, transfer and matrix, each looked up on its own: bt470bg gives
// EBU_3213 as primaries but ITU_R_601_4 as a matrix. An absent or unknown name becomes ITU_R_709_2
// without touching the other two.
TEST(ColourNames, TablesFallBackToBt709) {
  EXPECT_EQ(source_color_names("smpte170m", "arib-std-b67", "smpte170m"),
            (SourceColor{"SMPTE_C", "ITU_R_2100_HLG", "ITU_R_601_4"}));
  EXPECT_EQ(source_color_names("smpte240m", "bt709", "bt470bg"),
            (SourceColor{"SMPTE_C", "ITU_R_709_2", "ITU_R_601_4"}));
  EXPECT_EQ(source_color_names("bt470bg", std::nullopt, "weird"),
            (SourceColor{"EBU_3213", "ITU_R_709_2", "ITU_R_709_2"}));
}

TEST(ColourNames, ChromaLocationFromTheProbe) {
  // Each case supplies the whole JSON member, so a value of the wrong type, 7, can be tried too.
  // It leaves the location unset and does not fail the probe.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("chroma_location":"left")", "Left"},
      {R"("chroma_location":"topleft")", "TopLeft"},
      {R"("chroma_location":"center")", "Center"},
      {R"("chroma_location":"bottom")", "Bottom"},
      {R"("chroma_location":"unspecified")", std::nullopt},
      {R"("chroma_location":7)", std::nullopt},
  };
  for (const auto& [member, want] : cases) {
    auto t =
        parse_probe(std::string(R"({"streams":[{"codec_type":"video",)") + member + "}]}", 0, "");
    ASSERT_TRUE(t) << member;
    EXPECT_EQ(t->color.chroma_location, want) << member;
  }
}

// The two flags act on different codecs: with six channels, the first turns aac into AAC stereo,
// while the second does so to eac3 and leaves aac copied. Eight channels are copied as aac but
// reduced to 5.1 as eac3.
TEST(SoundPlan, CopyRuleArgumentsAndSummary) {
  struct Case {
    SoundPlan plan;
    const char* summary;
    const char* codec_arg;
  } cases[] = {
      {{0, "aac", 8, 48000, false, false}, "aac 8 ch at 48000 Hz, copied", "copy"},
      {{0, "eac3", 8, 48000, false, false}, "eac3 8 ch at 48000 Hz, to E-AC-3 5.1", "eac3"},
      {{0, "ac3", 2, 44100, false, false}, "ac3 2 ch at 44100 Hz, to AAC stereo", "aac"},
      {{0, "aac", 6, 48000, true, false}, "aac 6 ch at 48000 Hz, to AAC stereo", "aac"},
      {{0, "eac3", 6, 48000, false, true}, "eac3 6 ch at 48000 Hz, to AAC stereo", "aac"},
      {{0, "eac3", 6, 48000, false, false}, "eac3 6 ch at 48000 Hz, copied", "copy"},
      {{0, "aac", 6, 48000, false, true}, "aac 6 ch at 48000 Hz, copied", "copy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.summary(), c.summary);
    // Element 0 is the option "-c:a", so element 1 is the codec handed to ffmpeg.
    EXPECT_EQ(c.plan.codec_arguments().at(1), c.codec_arg) << c.summary;
  }
  EXPECT_EQ((SoundPlan{0, "flac", 6, 48000, false, false}.codec_arguments()),
            (std::vector<std::string>{"-c:a", "eac3", "-b:a", "640k", "-ac", "6", "-ar", "48000"}));
}

// The length is passed explicitly because the data holds zero bytes, at which a plain C string
// would end. Width and height are big-endian pairs: 0x0780 is 1920 and 0x0438 is 1080. A different
// first byte, a zero width or a missing last byte gives no canvas.
TEST(PgsCanvas, OnlyACompositionWithASize) {
  EXPECT_EQ(pgs_canvas_from(std::string("\x16\x00\x13\x07\x80\x04\x38", 7)),
            (std::pair<int, int>{1920, 1080}));
  EXPECT_FALSE(pgs_canvas_from(std::string("\x14\x00\x13\x07\x80\x04\x38", 7)));
  EXPECT_FALSE(pgs_canvas_from(std::string("\x16\x00\x13\x00\x00\x04\x38", 7)));
  EXPECT_FALSE(pgs_canvas_from(std::string("\x16\x00\x13\x07\x80\x04", 6)));
}

TEST(SubtitleCodecs, ShapeErrorsGiveAnEmptyList) {
  // A stream without a codec name keeps its place as an empty string, so list positions still
  // match stream positions.
  EXPECT_EQ(parse_subtitle_codecs(R"({"streams":[{"codec_name":"subrip"},{}]})"),
            (std::vector<std::string>{"subrip", ""}));
  EXPECT_TRUE(parse_subtitle_codecs("nope").empty());
}

// The result is the stream's start minus the container's: 1.521 - 1.5 = 0.021. A missing or
// unreadable time gives 0 and no error.
TEST(PictureStart, CountedFromTheInputsStart) {
  struct Case {
    std::string json;
    double start;
  } cases[] = {
      {R"({"streams":[{"start_time":"0.021000"}],"format":{"start_time":"0.000000"}})", 0.021},
      {R"({"streams":[{"start_time":"1.521000"}],"format":{"start_time":"1.500000"}})", 0.021},
      {R"({"streams":[{}],"format":{"start_time":"0.000000"}})", 0},
      {R"({"streams":[],"format":{"start_time":"0.000000"}})", 0},
      {R"({"streams":[{"start_time":"N/A"}],"format":{"start_time":"0"}})", 0},
      {"nope", 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(parse_picture_start(c.json), c.start, 1e-9) << c.json;
}

FfmpegTitle two_parts() {
  FfmpegTitle t;
  t.parts = {{"/media/a.mkv", "", 0}, {"/media/b.mkv", "", 20}};
  t.width = 1920;
  t.height = 800;
  t.codec = "av1";
  t.fps_num = 24000;
  t.fps_den = 1001;
  return t;
}

// Every argument is followed by a space, the last included, which is why the full expected command
// ends in one. Joining also lets a search span neighbouring arguments.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

TEST(PictureArguments, PlainReadWithoutBurn) {
  auto t = two_parts();
  // A part begins at its offset, here 0 and 20, and times before the title clamp to the first
  // part.
  EXPECT_EQ(part_for_time(t.parts, 25), 1u);
  EXPECT_EQ(part_for_time(t.parts, -3), 0u);
  EXPECT_EQ(part_for_time(t.parts, 19.99), 0u);
  // The setpts expression puts the first frame on a whole frame slot: a start at 0.1 s is 0.1 ×
  // 23.976 = 2.4, so slot 2. The added 0.001 absorbs rounding just under a slot, and max keeps a
  // negative start at slot 0.
  auto args = picture_arguments(t, 0, 0);
  ASSERT_TRUE(args);
  EXPECT_EQ(joined(*args),
            "-hide_banner -nostdin -loglevel error -protocol_whitelist file -i file:/media/a.mkv "
            "-map 0:v:0 -vf "
            "setpts=PTS-STARTPTS+max(0\\,floor(STARTPTS*TB*(24000/1001)+0.001))/"
            "((24000/1001)*TB),scale=1920:800:flags=lanczos,format=yuv420p|yuv420p10le -an -sn -dn "
            "-map_chapters -1 -fps_mode cfr -r 24000/1001 -strict -1 -f yuv4mpegpipe pipe:1 ");
  // The time is counted within the part: 5 stays 5 although part 1 begins at 20. Standing before
  // the input, -ss seeks in that input.
  EXPECT_NE(joined(*picture_arguments(t, 1, 5)).find("-ss 5.000000 -protocol_whitelist"),
            std::string::npos);
}

TEST(PictureArguments, StreamLayoutFromTheHeaderLine) {
  const std::string head = "YUV4MPEG2 W1920 H1080 F24:1 Ip A1:1";
  struct Case {
    std::string header;
    std::optional<StreamLayout> layout;
  };
  // A layout needs the right first word, a positive whole width and height, and 4:2:0 at 8 or 10
  // bits. The X fields do not affect it.
  const std::vector<Case> cases{
      {head + " C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=LIMITED", StreamLayout{1920, 1080, false}},
      {head + " C420jpeg", StreamLayout{1920, 1080, false}},
      {head, StreamLayout{1920, 1080, false}},  // 4:2:0 of 8 bits unless said
      {head + " C420p10 XYSCSS=420P10", StreamLayout{1920, 1080, true}},
      {head + " C444", std::nullopt},
      {head + " C422p10", std::nullopt},
      {head + " C420p12", std::nullopt},
      {"YUV4MPEG2 W1920 F24:1 C420", std::nullopt},
      {"YUV4MPEG2 W0 H8 C420", std::nullopt},
      {"YUV4MPEG2 W16x H8 C420", std::nullopt},
      {"RIFF W16 H8 C420", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_layout(c.header), c.layout) << c.header;
  }
  // 4:2:0 has half as many chroma samples as luma: 16 × 8 × 1.5 = 192 bytes, doubled at 10 bits,
  // where a sample takes two.
  EXPECT_EQ((StreamLayout{16, 8, false}.frame_bytes()), 192u);
  EXPECT_EQ((StreamLayout{16, 8, true}.frame_bytes()), 384u);
}

TEST(PictureArguments, BurnPrerollAndCaptionFilters) {
  auto t = two_parts();
  t.burn = SubtitleBurn{2, 1920, 1080, 1.0};
  // With a caption to burn, reading starts up to 10 s early and trim drops the surplus, so
  // captions shown shortly before the start are decoded too. A start of 4 reads from the beginning
  // and trims 4; a start of 100 seeks to 90 and trims 10.
  const std::string early = joined(*picture_arguments(t, 0, 4));
  EXPECT_EQ(early.find("-ss"), std::string::npos);
  EXPECT_NE(early.find("-canvas_size 1920x1080"), std::string::npos);
  // Picture and caption meet on the file's time line; the first frame then fills its slot
  // with its caption on it.
  EXPECT_NE(early.find("[0:v:0]trim=start=4.000000,setpts=PTS-4.000000/TB,scale=1920:800"),
            std::string::npos);
  EXPECT_NE(early.find("[0:s:2]setpts=PTS-4.000000/TB,scale=1920:800:flags=bicubic:"
                       "out_color_matrix=bt709:out_range=tv,format=yuva444p10le[caption];"),
            std::string::npos);
  // The slot expression comes after the overlay, because shifting the picture before it would part
  // it from its caption. Once captions run out, eof_action=pass lets the picture through.
  EXPECT_NE(early.find("[picture][caption]overlay=format=yuv420p10:eof_action=pass,setpts=PTS-"
                       "STARTPTS+max(0\\,floor(STARTPTS*TB*(24000/1001)+0.001))/"
                       "((24000/1001)*TB),format=yuv420p10le[out]"),
            std::string::npos);
  const std::string late = joined(*picture_arguments(t, 0, 100));
  EXPECT_NE(late.find("-ss 90.000000"), std::string::npos);
  EXPECT_NE(late.find("trim=start=10.000000,"), std::string::npos);

  // The same title is changed step by step from here, so the order shows precedence: source_pq
  // wins over the HLG transfer still set.
  EXPECT_EQ(caption_white_filter(t), "");
  t.source_color.transfer = "ITU_R_2100_HLG";
  EXPECT_EQ(caption_white_filter(t), "lutrgb=r='val*0.75':g='val*0.75':b='val*0.75',");
  t.source_pq = true;
  // Finding the text at position 0 makes this a prefix check. Full white, val 255, enters the PQ
  // curve as 1 × 0.0203 and comes out near 148.
  EXPECT_EQ(caption_white_filter(t).rfind(
                "lutrgb=r='255*pow((0.8359+18.8516*pow(pow(val/255\\,2.2)*0.0203\\,0.1593)", 0),
            0u);
  EXPECT_NE(caption_white_filter(t).find(
                ")/(1+18.6875*pow(pow(val/255\\,2.2)*0.0203\\,0.1593))\\,78.8438)':g='255*pow("),
            std::string::npos);
  // An HDR output takes lifted_white as a plain factor, even with source_pq and the HLG name still
  // set.
  t.hdr = true;
  t.burn->lifted_white = 1.25;
  EXPECT_EQ(caption_white_filter(t), "lutrgb=r='val*1.2500':g='val*1.2500':b='val*1.2500',");
  t.source_color.matrix = "ITU_R_2020";
  EXPECT_EQ(caption_matrix(t), "bt2020");
  t.source_color.matrix = "ITU_R_601_4";
  EXPECT_EQ(caption_matrix(t), "bt601");
}

TEST(Inputs, OnlyAbsoluteFilesAndLoopbackHttp) {
  EXPECT_EQ(*input_arguments("http://127.0.0.1:47800/v1/media/x"),
            (std::vector<std::string>{"-protocol_whitelist", "http,tcp", "-i",
                                      "http://127.0.0.1:47800/v1/media/x"}));
  // The loopback address must be the entire host: as the start of a longer name or as the user
  // part before an @ it does not count. Relative paths, option-like text, https and ffmpeg's
  // concat protocol are refused as well.
  for (const char* bad : {"relative.mkv", "-i", "http://example.com/x", "https://127.0.0.1/x",
                          "concat:/a|/b", "http://127.0.0.1.evil.com/", "http://127.0.0.1@evil/"}) {
    EXPECT_FALSE(input_arguments(bad)) << bad;
  }
}

}  // namespace
}  // namespace sheenvale
