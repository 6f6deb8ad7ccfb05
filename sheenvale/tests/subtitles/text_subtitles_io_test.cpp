/*
 * Runs the text subtitle store on a real film, with its default readers instead of fakes. One SRT
 * file is muxed twice, as an SRT track and as an ASS track, so the same cues can be followed
 * through both the WebVTT and the ASS output. The WebVTT result is then given back to ffprobe to
 * show that it parses.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/subtitles/text_subtitles.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;

TEST(TextSubtitlesOnFfmpeg, ATextTrackBecomesWebVttThatParsesAndAssKeepsItsForm) {
  TempDir dir;
  std::ofstream(dir / "a.srt") << "1\n00:00:01,000 --> 00:00:02,500\nFirst line\n\n"
                                  "2\n00:00:20,000 --> 00:00:21,000\nSecond <i>one</i>\n\n";
  make_fixture({"-f",
                "lavfi",
                "-i",
                "color=black:s=64x64:r=5:d=30",
                "-i",
                (dir / "a.srt").string(),
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "1",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-c:s:0",
                "srt",
                "-c:s:1",
                "ass",
                (dir / "film.mkv").string()});
  // A single part that starts at 0 s, so the film's times and the title's times are the same.
  std::vector<TvPart> parts{{(dir / "film.mkv").string(), "", 0}};
  TextSubtitles subs;

  auto doc = subs.segment(parts, "t", 0, 0, 6);
  ASSERT_TRUE(doc) << doc.error().text();
  // rfind with position 0 tests for a prefix: it gives 0 only when the text begins with the
  // string.
  EXPECT_EQ(doc->rfind("WEBVTT\n", 0), 0u);
  EXPECT_NE(doc->find("00:00:01.000 --> 00:00:02.500\nFirst line"), std::string::npos);
  EXPECT_EQ(doc->find("Second"), std::string::npos);
  auto later = subs.segment(parts, "t", 0, 18, 24);
  EXPECT_NE(later->find("Second <i>one</i>"), std::string::npos);
  // ffmpeg reads the document back as two-cue WebVTT.
  std::ofstream(dir / "seg.vtt") << *doc << later->substr(later->find("\n\n") + 2);
  // ffprobe reports one packet per cue, so 2 means that both cues survived. The later document's
  // header, up to its first blank line, was cut off before joining, as a second header has no
  // place among the cues.
  auto back =
      run_tool({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                "stream=codec_name,nb_read_packets", "-of", "csv=p=0", (dir / "seg.vtt").string()});
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "webvtt,2\n");

  auto header = subs.ass_header(parts, "t", 1);
  // Two layers are checked: the outer one holds a read error, the inner one is empty when the
  // track is not ASS.
  ASSERT_TRUE(header && *header) << (header ? "not ass" : header.error().text());
  EXPECT_NE((*header)->find("[Script Info]"), std::string::npos);
  EXPECT_EQ((*header)->find("Dialogue:"), std::string::npos);
  auto events = subs.ass_events(parts, "t", 1, 0, 10);
  ASSERT_TRUE(events) << events.error().text();
  // The line begins with the start and the duration in milliseconds, the read order and the layer:
  // 1 s to 2.5 s gives 1000,1500.
  EXPECT_EQ(events->rfind("; covered\n1000,1500,0,0,Default,", 0), 0u) << *events;
  EXPECT_EQ(subs.ass_header(parts, "t", 0).value(), std::nullopt);
}

}  // namespace
}  // namespace sheenvale
