/*
 * Checks the texts that job errors and raw tool output turn into, mostly through tables of input
 * and expected string. One table pairs Error values with their text(). The others feed tool output
 * to reason_text, which reduces it to one short line without paths or log addresses, or to
 * without_log_addresses, which keeps the lines. The tests share no state and start no process.
 */
#include "keel/jobs/error/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace keel::jobs::error {
namespace {

using namespace std::chrono_literals;

// Time limits read in whole seconds, rounded up: 60 s stays 60, while 60,200 ms becomes 61.
TEST(JobError, Texts) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error::not_implemented("thumbs"), "not implemented yet (owner: thumbs)"},
      {Error::spawn(core::IoError::message(core::IoErrorKind::NotFound, "gone"), "/bin/ffmpeg"),
       "could not start `/bin/ffmpeg`: gone"},
      {Error::exited("exit status: 1", "ffprobe", "bad input"),
       "`ffprobe` exited with exit status: 1: bad input"},
      {Error::non_utf8_output("/x/ffprobe"), "`/x/ffprobe` printed non-UTF-8 output"},
      {Error::cancelled(), "cancelled"},
      {Error::timed_out(10), "timed out after 10 s"},
      {Error::timed_out_after(60s), "timed out after 60 s"},
      {Error::timed_out_after(60200ms), "timed out after 61 s"},
      {Error::tools_missing(), "ffmpeg/ffprobe not found"},
      {Error::io(core::IoError::message(core::IoErrorKind::Other, "the child has no pipes")),
       "i/o error: the child has no pipes"},
      {Error::core(core::Error::probe("x")), "probe output not understood: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The result is the first line with something left on it, trimmed of blanks, quotes and separators
// at both ends. When nothing is left, as with a bare "/m/a.mkv: ", the fallback is returned.
TEST(ReasonText, LinesPathsAndEdges) {
  const std::string fb = "could not make a thumbnail";
  struct Case {
    std::string text;
    std::vector<std::filesystem::path> paths;
    std::string reason;
  };
  const Case cases[] = {
      {"", {}, fb},
      {"/m/a.mkv: ", {"/m/a.mkv"}, fb},
      {"/m/a.mkv: Invalid data found when processing input",
       {"/m/a.mkv"},
       "Invalid data found when processing input"},
      {"\n  \r\n\tfirst line \r\nsecond", {}, "first line"},
      // The longer path goes first, so the folder does not eat the file path's start.
      {"error in /m/films/a.mkv, see /m/films", {"/m/films", "/m/films/a.mkv"}, "error in , see"},
      {"C:/Films/a b.mkv: broken", {"C:\\Films\\a b.mkv"}, "broken"},
      {"`'\";,: quoted ;:", {}, "quoted"},
      {"\xff\xfe", {}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_text(c.text, c.paths, fb), c.reason) << c.text;
}

// ffmpeg's log prefix carries an address that changes every run; the reason must not.
TEST(ReasonText, DropsTheAddressesOfFfmpegLogPrefixes) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // An address goes only as " @ 0x", at least one hex digit of either case, and "]" right after.
  // The path is cut out separately; in mid-line it leaves its separators behind, hence ": : gone".
  const Case cases[] = {
      {"[h264 @ 0x55d0c8a1b2c0] error while decoding MB 3 4", "[h264] error while decoding MB 3 4"},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5600A1B2C3D0] moov atom not found",
       "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"},
      {"[AVIOContext @ 0x1f] [in#0/matroska @ 0x7ffd2a] Error opening input: /m/a.mkv: gone",
       "[AVIOContext] [in#0/matroska] Error opening input: : gone"},
      {"[vost#0:0/mjpeg @ 0xabc] Error while opening encoder",
       "[vost#0:0/mjpeg] Error while opening encoder"},
      // Only an address that closes a prefix goes.
      {"mail me @ 0xbeef later", "mail me @ 0xbeef later"},
      {"[x @ 0x] no digits", "[x @ 0x] no digits"},
      {"[x @ 0x12zz] not hex", "[x @ 0x12zz] not hex"},
      {"tail @ 0x12", "tail @ 0x12"},
      {"[h264 @ 0x1]", "[h264]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_text(c.text, {"/m/a.mkv"}, "fb"), c.reason) << c.text;
  }
}

// Whole tool output keeps its lines and everything else; only the prefixes' addresses go.
TEST(LogAddresses, GoFromEveryLineOfAToolsOutput) {
  // Line ends stay as they are, "\r\n" included. "[a @ 0x" stops before a digit or bracket, so it
  // stays whole.
  const std::pair<std::string, std::string> cases[] = {
      {"[srt @ 0x55d0c8a1b2c0] Invalid data\n[in#0 @ 0x7f] Error opening input\n",
       "[srt] Invalid data\n[in#0] Error opening input\n"},
      {"[webvtt @ 0xABCDEF] line\r\nplain line @ 0x12 here\n",
       "[webvtt] line\r\nplain line @ 0x12 here\n"},
      {"[a @ 0x1][b @ 0x2]", "[a][b]"},
      {"[a @ 0x", "[a @ 0x"},
      {"", ""},
  };
  for (const auto& [text, without] : cases) EXPECT_EQ(without_log_addresses(text), without) << text;
}

// The limit counts characters, not bytes: 250 two-byte characters are 500 bytes, and the first 200
// of them are 400. A limit of 200 bytes would keep only 100.
TEST(ReasonText, CutsAfterTwoHundredCharacters) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "\xc3\xa9";  // é, two bytes each
  const std::string reason = reason_text(text, {}, "fb");
  EXPECT_EQ(reason.size(), 400u);
  EXPECT_EQ(reason, text.substr(0, 400));
}

}  // namespace
}  // namespace keel::jobs::error
