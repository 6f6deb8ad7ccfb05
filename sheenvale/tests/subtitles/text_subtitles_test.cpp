/*
 * Covers the WebVTT and ASS parsers as plain functions, then the store that reads subtitle text in
 * windows and keeps it. In the store tests a request goes to a TextSubtitles built from three
 * lambdas, which stand for the text reader, the codec probe and the probe for a part's first
 * picture. They log their calls in the fixture and answer from its members, so the tests can count
 * reads and change answers or failures between requests.
 */
#include "sheenvale/subtitles/text_subtitles.hpp"

#include <gtest/gtest.h>

namespace sheenvale {
namespace {

// Line ends may be CRLF or LF, and hours may be left out: 01:02.500 is 62.5 s. Three blocks are
// dropped without harm to their neighbours: one with a comma in its time, one with no text and one
// whose end is not a time. Settings keep their leading space.
TEST(WebVtt, TimingSettingsAndSkippedBlocks) {
  auto cues = parse_webvtt(
      "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.500 align:start position:10%\r\nHello\r\nthere\r\n"
      "\r\n00:00:03,000 --> 00:00:04.000\nskipped: comma\n\n01:02.500 --> 1:00:00.000\nlong\n\n"
      "00:00:05.000 --> 00:00:06.000\n\nnote\n00:00:07.000 --> x\nbad end\n");
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0], (Cue{1, 2.5, " align:start position:10%", "Hello\nthere"}));
  EXPECT_EQ(cues[1], (Cue{62.5, 3600, "", "long"}));
}

// Negative times are held at zero, hours grow past two digits, and half a millisecond rounds up.
TEST(WebVtt, Times) {
  EXPECT_EQ(vtt_time(-2), "00:00:00.000");
  EXPECT_EQ(vtt_time(3723.25), "01:02:03.250");
  EXPECT_EQ(vtt_time(360000.25), "100:00:00.250");
  EXPECT_EQ(vtt_time(0.0005), "00:00:00.001");
}

// An event keeps its layer and whatever follows the two times, so commas in the text survive. An
// empty remainder is accepted ("1,"), but a line with too few fields or with a space before its
// start time is dropped.
TEST(Ass, EventsAndHeader) {
  auto events = parse_ass_events(
      "[Events]\r\nDialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Hi, you\n"
      "Dialogue: 1,0:00:04.00,0:00:05.00,\nDialogue: 0,0:00:01.00\n"
      "Dialogue: 0, 0:00:01.00,0:00:02.00,x\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (AssEvent{1.5, 3, "0,Default,,0,0,0,,Hi, you"}));
  EXPECT_EQ(events[1], (AssEvent{4, 5, "1,"}));
  // The header ends at the first Dialogue line, and lines after it are lost even when they are not
  // events.
  EXPECT_EQ(ass_header_of("[Script Info]\n\nA: b\nDialogue: x\nmore\n"), "[Script Info]\n\nA: b\n");
  EXPECT_EQ(ass_header_of("[Script Info]\n"), "[Script Info]\n\n");
}

// One request made to the text reader, with times on the part's own clock.
struct Call {
  std::string input;
  double from;
  double seconds;
  std::string format;
};

class StoreTest : public ::testing::Test {
 protected:
  // The lambdas refer to the fixture, so a store must not outlive it, and two stores made in one
  // test share the same answers and counters but not what they have cached.
  TextSubtitles store() {
    return TextSubtitles(
        [this](const TvPart& part, int, double from, double seconds, std::string_view format,
               std::string_view) -> tl::expected<WindowRead, EnhanceError> {
          calls.push_back({*part.local_path, from, seconds, std::string(format)});
          return WindowRead{answer, ended_well};
        },
        [this](std::string_view) -> tl::expected<std::vector<std::string>, EnhanceError> {
          ++probes;
          if (probe_fails) return tl::unexpected(EnhanceError("ffprobe broke"));
          return std::vector<std::string>{"subrip", "ass"};
        },
        [this](std::string_view input) -> tl::expected<double, EnhanceError> {
          starts_asked.emplace_back(input);
          if (start_fails) return tl::unexpected(EnhanceError("ffprobe broke"));
          return picture_start;
        });
  }
  std::vector<TvPart> one{{"/m/a.mkv", "", 0}};
  std::vector<Call> calls;
  // Starts just before 30 s and ends after it, so it belongs to segments on both sides of that
  // point.
  std::string answer = "WEBVTT\n\n00:00:29.500 --> 00:00:31.000\nedge\n\n";
  bool ended_well = true;
  bool probe_fails = false;
  int probes = 0;
  double picture_start = 0.021;
  bool start_fails = false;
  std::vector<std::string> starts_asked;
};

TEST_F(StoreTest, WindowsAreReadOnceAndCuesLandInEverySegmentTheyTouch) {
  auto s = store();
  auto first = s.segment(one, "t", 0, 30, 36);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n"
            "00:00:29.500 --> 00:00:31.000\nedge\n\n");
  ASSERT_EQ(calls.size(), 1u);
  // Reading starts 15 s early to catch cues already on screen, and runs 120 s past the segment's
  // start: 30 - 15 = 15, and 15 + 135 = 150.
  EXPECT_DOUBLE_EQ(calls[0].from, 15);
  EXPECT_DOUBLE_EQ(calls[0].seconds, 135);
  // The cue starts exactly where this segment ends, so it is left out: a segment's end is
  // exclusive.
  EXPECT_EQ(*s.segment(one, "t", 0, 24, 29.5),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n");
  EXPECT_EQ(calls.size(), 2u);  // 24 lies before the covered span (30, 150)
  s.segment(one, "t", 0, 120, 126);
  EXPECT_EQ(calls.size(), 2u);
  // The end, 151, lies past the covered 150, so a span that is only partly covered is read again,
  // from 145 - 15 = 130.
  s.segment(one, "t", 0, 145, 151);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_DOUBLE_EQ(calls[2].from, 130);
  // Read twice, held once.
  EXPECT_EQ(s.segment(one, "t", 0, 30, 31)->find("edge"),
            s.segment(one, "t", 0, 30, 31)->rfind("edge"));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(s.segment(one, "t", 2, 0, 6).error().text(), "no such subtitle track");
}

TEST_F(StoreTest, AFailedReadIsNotRecordedSoTheNextRequestReadsAgain) {
  auto s = store();
  ended_well = false;
  answer = "";
  // A read that did not end well still gives a document, but its window is not marked as covered,
  // so the second request reads again.
  ASSERT_TRUE(s.segment(one, "t", 0, 30, 36));
  ASSERT_TRUE(s.segment(one, "t", 0, 30, 36));
  EXPECT_EQ(calls.size(), 2u);
  ended_well = true;
  answer = "WEBVTT\n\n00:00:31.000 --> 00:00:32.000\nback\n";
  EXPECT_NE(s.segment(one, "t", 0, 30, 36)->find("back"), std::string::npos);
  s.segment(one, "t", 0, 30, 36);
  EXPECT_EQ(calls.size(), 3u);

  probe_fails = true;
  EXPECT_EQ(s.segment(one, "other", 0, 0, 6).error().text(), "ffprobe broke");
  probe_fails = false;
  EXPECT_TRUE(s.segment(one, "other", 0, 0, 6));  // a failed probe is not cached
  // One probe for "t", one failed and one good for "other".
  EXPECT_EQ(probes, 3);
}

TEST_F(StoreTest, PartsShiftWindowsAndCues) {
  auto s = store();
  std::vector<TvPart> two{{"/m/a.mkv", "", 0}, {"/m/b.mkv", "", 3600}};
  answer = "WEBVTT\n\n00:01:40.000 --> 00:01:42.000\nlater\n";
  auto doc = s.segment(two, "t", 0, 3700, 3706);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "/m/b.mkv");
  // Title time 3700 s is 100 s into the second part, less the 15 s lead. The cue found at 1:40 in
  // the file is moved back up by 3600 s to 1:01:40.
  EXPECT_DOUBLE_EQ(calls[0].from, 85);
  EXPECT_NE(doc->find("01:01:40.000 --> 01:01:42.000\nlater"), std::string::npos);
}

TEST_F(StoreTest, TheMapFollowsThePicturesOfThePartOnlyWhenTheirRateIsKnown) {
  auto s = store();
  std::vector<TvPart> two{{"/m/a.mkv", "", 0}, {"/m/b.mkv", "", 3600}};
  EXPECT_EQ(s.segment(two, "t", 0, 30, 36)
                ->rfind("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n", 0),
            0u);
  EXPECT_TRUE(starts_asked.empty());
  const PictureRate film{24, 1};
  // 0.021 s is less than one frame at 24 fps (about 0.042 s), so the whole offset goes into the
  // map. A start of 0.5 s is exactly 12 frames and leaves nothing over.
  EXPECT_NE(s.segment(two, "t", 0, 30, 36, film)->find("MPEGTS:0,LOCAL:00:00:00.021\n"),
            std::string::npos);
  s.segment(two, "t", 0, 36, 42, film);
  EXPECT_EQ(starts_asked, (std::vector<std::string>{"/m/a.mkv"}));  // read once per part
  picture_start = 0.5;  // whole frames late: nothing moves
  EXPECT_NE(s.segment(two, "t", 0, 3700, 3706, film)->find("MPEGTS:0,LOCAL:00:00:00.000\n"),
            std::string::npos);
  EXPECT_EQ(starts_asked.back(), "/m/b.mkv");

  // A start that cannot be read leaves the title's times, and is asked again next time.
  auto other = store();
  picture_start = 0.021;
  start_fails = true;
  EXPECT_NE(other.segment(one, "t", 0, 30, 36, film)->find("MPEGTS:0,LOCAL:00:00:00.000\n"),
            std::string::npos);
  start_fails = false;
  EXPECT_NE(other.segment(one, "t", 0, 30, 36, film)->find("LOCAL:00:00:00.021\n"),
            std::string::npos);
}

TEST_F(StoreTest, AssHeaderAndEventsKeepTheirFirstReadOrder) {
  auto s = store();
  EXPECT_EQ(s.ass_header(one, "t", 0).value(), std::nullopt);  // subrip
  // A track number past the end also gives an empty result here, where segment() reports an error.
  EXPECT_EQ(s.ass_header(one, "t", 5).value(), std::nullopt);
  answer = "[Script Info]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a\n";
  EXPECT_EQ(s.ass_header(one, "t", 1).value(), "[Script Info]\n");
  s.ass_header(one, "t", 1);
  EXPECT_EQ(calls.size(), 1u);

  answer = "Dialogue: 0,0:02:30.00,0:02:31.00,S,,0,0,0,,late\n";
  // The late event starts at 150 s, the exclusive end of the span, so it is not returned. It is
  // still held from this read, which gives it read order 0.
  EXPECT_EQ(s.ass_events(one, "t", 1, 140, 150).value(), "; covered\n");
  EXPECT_DOUBLE_EQ(calls[1].from, 125);
  EXPECT_DOUBLE_EQ(calls[1].seconds, 135);
  answer = "Dialogue: 0,0:00:01.00,0:00:02.50,S,,0,0,0,,early\n" + answer;
  // The early event is first seen in a later read and gets order 1, while the late one keeps 0
  // although it now comes second in the answer. Lines are sorted by time, not by read order.
  EXPECT_EQ(s.ass_events(one, "t", 1, 0, 200).value(),
            "; covered\n1000,1500,1,0,S,,0,0,0,,early\n150000,1000,0,0,S,,0,0,0,,late\n");
  // With the pictures' rate the events move back with pictures that start 21 ms late.
  EXPECT_EQ(s.ass_events(one, "t", 1, 0, 200, PictureRate{24, 1}).value(),
            "; covered\n979,1500,1,0,S,,0,0,0,,early\n149979,1000,0,0,S,,0,0,0,,late\n");
}

}  // namespace
}  // namespace sheenvale
