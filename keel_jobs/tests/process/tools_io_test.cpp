// The ffmpeg runner and `process::capture` against stand-in scripts and the real ffmpeg.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/collect_output.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"
#include "keel/jobs/process/progress_line.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using error::ErrorKind;
using jobs::testing::own_children;
using jobs::testing::read_file;
using jobs::testing::TempDir;
using jobs::testing::write_script;

// Every line as it arrived, and standard output split into lines as well.
class Lines final : public FfmpegObserver {
 public:
  // A chunk can end in the middle of a line, so the unfinished part waits in pending and joins the
  // start of the next chunk. Text with no final newline stays there and never reaches out.
  void on_stdout(std::string_view chunk) override {
    for (char c : chunk) {
      if (c == '\n') {
        out.push_back(pending);
        pending.clear();
      } else {
        pending += c;
      }
    }
    // Called once per chunk, after its lines are stored. The check is needed because calling an
    // empty std::function throws.
    if (on_out) on_out();
  }
  void on_stderr_line(std::string_view line) override { err.emplace_back(line); }
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string pending;
  std::function<void()> on_out;
};

// Takes one line of /proc/<pid>/stat. The second field is the command name in parentheses and may
// itself hold spaces or ')', so counting starts after the last ')': skipping ") " lands on field
// 3.
int nice_of(const std::string& stat_line) {
  std::istringstream rest(stat_line.substr(stat_line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  return std::stoi(field);
}

TEST(SystemFfmpeg, StandardErrorLines) {
  TempDir dir;
  const std::string long_line(10000, 'x');
  // Both '\r' and '\n' end a line here and blank lines are dropped, so the first printf yields
  // just two lines. Of the 10000 x's the first 8192 arrive and the rest are discarded rather than
  // delivered as a second line. The last text has no line end and is still delivered when the
  // stream closes.
  auto script = write_script(dir / "ffmpeg",
                             "printf 'frame=1\\rframe=2\\r\\n\\n\\r' >&2; "
                             "head -c 10000 /dev/zero | tr '\\0' x >&2; printf '\\nafter\\n' >&2; "
                             "printf 'tail without end' >&2; exit 4");
  Lines lines;
  auto r = SystemFfmpeg(script).run({}, lines, {});
  ASSERT_TRUE(r) << r.error().text();
  // A non-zero exit is a normal result that carries the code, not an error of run.
  EXPECT_EQ(*r, (FfmpegExit{false, 4}));
  EXPECT_EQ(lines.err, (std::vector<std::string>{"frame=1", "frame=2", std::string(8192, 'x'),
                                                 "after", "tail without end"}));
}

TEST(SystemFfmpeg, MegabytesOnStandardErrorNeverStall) {
  TempDir dir;
  // Far more than a pipe holds goes to standard error before the first byte of standard output, so
  // a runner that drained the two streams one after the other could block for good. The time limit
  // below turns such a stall into a failure.
  auto script = write_script(dir / "ffmpeg",
                             "yes 'frame=1 fps=25' | head -c 4000000 >&2; "
                             "head -c 3000000 /dev/zero | tr '\\0' w >&2; "
                             "head -c 3000000 /dev/zero; exit 0");
  CollectOutput out(1000);
  auto r = SystemFfmpeg(script).run({.time_limit = 30s}, out, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(out.stdout_bytes().size(), 1000u);
  EXPECT_TRUE(out.truncated());
  ASSERT_EQ(out.stderr_tail().size(), 20u);
  // Each repeated line is 15 bytes with its newline, and 4000000 leaves a remainder of 10. The
  // output is therefore cut inside a line, the w's continue that fragment, and entry 18 is the
  // last complete line.
  EXPECT_EQ(out.stderr_tail()[18], "frame=1 fps=25");
  EXPECT_EQ(out.stderr_tail()[19].size(), 8192u);  // the last line, cut
}

TEST(SystemFfmpeg, LowPriorityRunsUnderNice) {
  TempDir dir;
  // $$ is the shell's own pid, so cat prints the shell's nice value. The arguments go to standard
  // error one per line, which shows that "a b" stays a single argument.
  auto script = write_script(dir / "ffmpeg", "cat /proc/$$/stat; printf '%s\\n' \"$@\" >&2");
  std::ifstream self("/proc/self/stat");
  std::string own;
  std::getline(self, own);
  for (bool low : {false, true}) {
    CollectOutput out(4096);
    auto r = SystemFfmpeg(script).run({.args = {"-i", "a b"}, .low_priority = low}, out, {});
    ASSERT_TRUE(r) << r.error().text();
    // Nice values are inherited, so the expectation is relative to this test process. They stop at
    // 19: from 0 the script runs at 10, from 15 it runs at 19.
    EXPECT_EQ(nice_of(out.stdout_bytes()), low ? std::min(nice_of(own) + 10, 19) : nice_of(own));
    EXPECT_EQ(std::vector<std::string>(out.stderr_tail().begin(), out.stderr_tail().end()),
              (std::vector<std::string>{"-i", "a b"}));
  }
}

TEST(SystemFfmpeg, StopTimeLimitAndStartFailures) {
  TempDir dir;
  auto marker = dir / "ran";
  // The marker file proves whether the script ever ran. With exec, sleep takes over the shell's
  // pid, so killing that one process leaves no sleeping grandchild.
  auto script =
      write_script(dir / "ffmpeg", "touch '" + marker.string() + "'; printf x; exec sleep 30");
  Lines lines;

  std::stop_source before;
  before.request_stop();
  auto cancelled = SystemFfmpeg(script).run({}, lines, before.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(marker));

  // A limit below one second is reported as 1 s.
  auto timed = SystemFfmpeg(script).run({.time_limit = 250ms}, lines, {});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text(), "timed out after 1 s");
  EXPECT_TRUE(own_children().empty());

  auto missing = SystemFfmpeg(dir / "no-ffmpeg").run({}, lines, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Spawn);
  // rfind with position 0 matches only at the start, so this is a prefix test and the reason after
  // the colon is left open.
  EXPECT_EQ(
      missing.error().text().rfind("could not start `" + (dir / "no-ffmpeg").string() + "`: ", 0),
      0u);
}

// The watchdog kills a tool that goes silent, and only that one.
TEST(SystemFfmpeg, AToolThatGoesSilentIsKilledByTheWatchdog) {
  TempDir dir;
  auto silent = write_script(dir / "silent", "printf 'frame=1\\n' >&2; exec sleep 30");
  Lines lines;
  auto r = SystemFfmpeg(silent).run({.idle_limit = 300ms}, lines, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out after 1 s");
  EXPECT_EQ(lines.err, (std::vector<std::string>{"frame=1"}));
  EXPECT_TRUE(own_children().empty());

  // Talking more often than the limit keeps it alive past the limit: a line every 0.1 s for
  // 3 s or more against a 2 s limit, so a loaded machine stretching a gap cannot reach it.
  auto chatty = write_script(dir / "chatty", "for i in $(seq 30); do echo $i; sleep 0.1; done");
  auto kept = SystemFfmpeg(chatty).run({.idle_limit = 2s}, lines, {});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->success);
  // The same observer served the silent tool, but that one wrote only to standard error, so all 30
  // lines come from this run.
  EXPECT_EQ(lines.out.size(), 30u);

  process::RunOptions options;
  options.idle_limit = 200ms;
  auto captured = process::capture(silent, {}, options);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind(), ErrorKind::TimedOut);
}

// The real ffmpeg: a lavfi clip converts with its progress read from "-progress" lines.
TEST(SystemFfmpeg, ConvertsALavfiClipWithProgress) {
  TempDir dir;
  const auto out_file = dir / "out.m4a";
  Lines lines;
  // "-progress pipe:1" puts the progress lines on standard output, where Lines splits them for the
  // parser below.
  FfmpegRequest request{{"-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=2", "-c:a", "aac", "-progress", "pipe:1",
                         "-nostats", "-y", out_file.string()},
                        60s,
                        std::nullopt,
                        true};
  auto r = SystemFfmpeg("ffmpeg").run(request, lines, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success);
  std::vector<std::int64_t> times;
  bool ended = false;
  for (const auto& l : lines.out) {
    const auto p = parse_progress_line(l);
    if (p.kind == ProgressLine::Kind::OutTime) times.push_back(p.out_time_us);
    if (p.kind == ProgressLine::Kind::End) ended = true;
  }
  ASSERT_FALSE(times.empty());
  // Times are in microseconds: the clip lasts 2 s and the last report must reach at least 1.9 s.
  EXPECT_GE(times.back(), 1'900'000);
  EXPECT_TRUE(ended);
  EXPECT_GT(fs::file_size(out_file), 1000u);
}

TEST(SystemFfmpeg, AStopKillsFfmpegAndReapsIt) {
  Lines lines;
  std::stop_source stop;
  lines.on_out = [&] { stop.request_stop(); };  // at the first progress report
  // "-re" reads the input at its natural speed, so the clip would take a minute and the stop
  // surely lands while ffmpeg is running.
  FfmpegRequest request{{"-nostdin", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
                         "sine=duration=60", "-progress", "pipe:1", "-f", "null", "-"},
                        60s,
                        std::nullopt,
                        false};
  auto r = SystemFfmpeg("ffmpeg").run(request, lines, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(own_children().empty());
}

TEST(ProcessCapture, TextOrTheJobError) {
  TempDir dir;
  auto run = [&](const std::string& body, process::RunOptions options = {}) {
    // Gives each script its own name: tool1, tool2 and so on. The message expected below names
    // tool2, so a call added before it would shift the number.
    static int n = 0;
    return process::capture(write_script(dir / ("tool" + std::to_string(++n)), body), {"-version"},
                            options);
  };
  auto ok = run("printf 'ffmpeg version 6\\r\\nmore\\n'");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ffmpeg version 6\r\nmore\n");

  // The blanks and newlines around the tool's message are trimmed in the error text, while
  // successful output above is returned byte for byte, "\r\n" included.
  auto exited = run("printf '  bad things \\n\\n' >&2; exit 1");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().text(),
            "`" + (dir / "tool2").string() + "` exited with exit status: 1: bad things");

  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
  auto odd = run("printf '\\377'");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), ErrorKind::NonUtf8Output);

  process::RunOptions limited;
  limited.time_limit = 200ms;
  auto hung = run("exec sleep 30", limited);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "timed out after 1 s");

  auto missing = process::capture(dir / "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Spawn);
}

}  // namespace
}  // namespace keel::jobs
