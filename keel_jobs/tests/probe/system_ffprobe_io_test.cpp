// SystemFfprobe against stand-in scripts: how each way of failing becomes its message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "keel/core/probe/parse.hpp"
#include "keel/core/probe/probe_file.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/probe/probe_job.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Error;
using jobs::testing::TempDir;
using jobs::testing::write_script;

// The counter is static, so it keeps growing across calls: cases that share one TempDir get
// ffprobe1, ffprobe2 and so on instead of overwriting a script. The media file need not exist,
// since the script stands in for the reader, but its path must be absolute or the run is refused
// before the script starts.
core::Result<std::string> run_script(const TempDir& dir, const std::string& body,
                                     const fs::path& media = "/media/film.mkv") {
  static int n = 0;
  auto script = write_script(dir / ("ffprobe" + std::to_string(++n)), body);
  return SystemFfprobe(script).run(media, {});
}

TEST(SystemFfprobe, FailureMessages) {
  TempDir dir;
  struct Case {
    const char* body;
    std::string message;
  };
  // The message is the first line of standard error that is not blank, trimmed at both ends. In
  // the third case the empty line and the line of spaces are skipped, the [mov] line loses its
  // spaces and carriage return, and the /x line is dropped. The byte \377 is not UTF-8 and becomes
  // U+FFFD, three bytes. That literal is split because "ba" would otherwise be read as more digits
  // of the hex escape.
  const Case cases[] = {
      {R"(printf '  \n\r\n \t\n' >&2; exit 1)", "ffprobe failed without a message"},
      {"exit 1", "ffprobe failed without a message"},
      {R"(printf '\n   \r\n  [mov] moov atom not found  \r\n/x: Invalid data\n' >&2; exit 1)",
       "[mov] moov atom not found"},
      {R"(printf 'one line without an end' >&2; exit 3)", "one line without an end"},
      {R"(printf '\377bad\n' >&2; exit 2)",
       "\xEF\xBF\xBD"
       "bad"},
      {R"(printf 'it crashed\n' >&2; kill -9 $$)", "it crashed"},
      {"kill -9 $$", "ffprobe failed without a message"},
      // A failure status wins over what the standard output holds.
      {R"(printf '{"format":{}}'; printf 'late\n' >&2; exit 1)", "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = run_script(dir, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::probe(c.message));
  }
}

TEST(SystemFfprobe, NonUtf8OutputNamesTheProgram) {
  TempDir dir;
  // The script exits with 0, so the failure comes from the output check and not from the status.
  // Both the file name and the output hold the byte 0xFF.
  auto script = write_script(dir / "ffprobe\xff", R"(printf '{"format":{"x":"\377"}}')");
  auto r = SystemFfprobe(script).run("/media/film.mkv", {});
  ASSERT_FALSE(r);
  // The program's own path goes through the same replacement, so its last byte shows up as U+FFFD
  // and the message stays valid UTF-8.
  EXPECT_EQ(r.error(), Error::probe("`" + (dir.path() / "ffprobe").string() +
                                    "\xEF\xBF\xBD` printed non-UTF-8 output"));
}

TEST(SystemFfprobe, ArgumentsAndStandardInput) {
  TempDir dir;
  // A shell would split this name at the space and the semicolon and expand $(z), so it arrives
  // whole only as a single, untouched argument.
  const fs::path media = "/media/a b/-i 'x' \"y\";$(z).mkv";
  // The script writes one argument per line to a file and the target of its standard input to
  // another. Both go to files because standard output has to carry just the JSON.
  auto r = run_script(dir,
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          (dir / "args").string() + "'; readlink /proc/self/fd/0 > '" +
                          (dir / "stdin").string() + "'; printf '{\"streams\":[]}'",
                      media);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "{\"streams\":[]}");
  std::string expected;
  // Built from the same argument list the program should receive, so a missing, extra or reordered
  // argument shows up as well as a changed one.
  for (const auto& a : core::probe::ffprobe_args(media)) expected += a + "\n";
  EXPECT_EQ(jobs::testing::read_file(dir / "args"), expected);
  EXPECT_EQ(jobs::testing::read_file(dir / "stdin"), "/dev/null\n");
}

TEST(SystemFfprobe, ChattyErrorOutputDoesNotStallTheRun) {
  TempDir dir;
  // Three million bytes are far more than a pipe holds. If standard error were not drained during
  // the run, tr would block, the shell would keep waiting for it, and the JSON would not be
  // printed.
  auto r = run_script(dir,
                      "head -c 3000000 /dev/zero | tr '\\0' w >&2; "
                      "printf '{\"format\":{\"format_name\":\"ok\"}}'");
  ASSERT_TRUE(r) << r.error().text();
  auto parsed = core::probe::parse(*r);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->format_name, "ok");
}

TEST(SystemFfprobe, RelativePathsNeverReachTheProgram) {
  TempDir dir;
  auto marker = dir / "ran";
  auto script = write_script(dir / "ffprobe", "touch '" + marker.string() + "'; printf '{}'");
  // "-f" could be taken for an option and the http path for a network address. The empty path and
  // the two relative ones fail by the same rule, with the same message.
  for (const char* path : {"film.mkv", "-f", "http://127.0.0.1/x.mkv", "", "../x.mkv"}) {
    auto r = SystemFfprobe(script).run(path, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), Error::probe(std::string(core::probe::kPathNotAbsolute)));
  }
  // The script touches the marker first thing, so its absence after the loop shows that none of
  // the five paths started the program.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SystemFfprobe, AbandoningTheRunKillsTheProcess) {
  TempDir dir;
  auto pid_file = dir / "pid";
  // exec keeps the shell's pid, so the number in the file is also that of the sleep that hangs.
  auto script =
      write_script(dir / "ffprobe", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  SystemFfprobe runner(script);

  std::stop_source stop;
  // The redirection creates the file before echo fills it, hence the size check as well as the
  // existence check. The stop is requested once the child is known to be running.
  std::thread give_up([&] {
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto r = runner.run("/media/stuck.mkv", stop.get_token());
  // Joined before the first ASSERT, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the program.
  give_up.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::probe(std::string(core::probe::kRunAbandoned)));
  auto pid = static_cast<pid_t>(std::stol(jobs::testing::read_file(pid_file)));
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie would still answer
  // with 0.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

// The limit may strike before a loaded machine has let the script start, so the child is not
// named by a file it writes: once the probe returns, no child of ours is left, dead or alive.
TEST(ProbeOrdinaryFile, TimeLimitEndsAHangingFfprobe) {
  TempDir dir;
  auto script = write_script(dir / "ffprobe", "exec sleep 30");
  SystemFfprobe runner(script);
  auto r = probe_ordinary_file(runner, "/media/stuck.mkv", {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProbeJobFailure::Kind::TimedOut);
  // The text gives whole seconds, and a limit of 300 ms reads as 1 s rather than 0 s.
  EXPECT_EQ(r.error().reason, "reading the file took longer than 1 s (is its drive reachable?)");
  EXPECT_TRUE(jobs::testing::own_children().empty());
}

// Linux lists one entry per thread of the process in this folder.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The limit is the process layer's own: a probe costs no watchdog thread. The stand-in counts
// this process's threads while the probe runs; should the limit strike before a loaded machine
// let it write the count whole, the probe is run again.
TEST(ProbeOrdinaryFile, TheTimeLimitNeedsNoThreadOfItsOwn) {
  TempDir dir;
  auto count_file = dir / "threads";
  // $PPID is this test process. The shell expands the pattern to one positional parameter per
  // thread, so $# is the thread count.
  auto script = write_script(dir / "ffprobe", "set -- /proc/$PPID/task/*; echo $# > '" +
                                                  count_file.string() + "'; exec sleep 30");
  SystemFfprobe runner(script);
  // ThreadSanitizer's runtime starts a thread of its own with the program's first thread.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  std::string during;
  ASSERT_TRUE(core::testing::eventually([&] {
    // Removed before each try, so that a count left by an earlier one is not taken for this one's.
    fs::remove(count_file);
    std::optional<tl::expected<core::probe::ProbeResult, ProbeJobFailure>> r;
    std::thread prober([&] { r = probe_ordinary_file(runner, "/media/stuck.mkv", {}, 1s); });
    prober.join();
    EXPECT_TRUE(r && !*r && (*r).error().kind == ProbeJobFailure::Kind::TimedOut);
    during = jobs::testing::read_file(count_file);
    // echo ends its output with a newline, so its presence shows that the number was written
    // whole.
    return during.ends_with('\n');
  }));
  // If one thread ran before the probe, the script must count two. A helper thread for the limit
  // would make it three.
  EXPECT_EQ(std::stoul(during), before + 1);  // the prober alone
}

TEST(ProbeOrdinaryFile, FfprobeMessageBecomesTheReason) {
  TempDir dir;
  auto script =
      write_script(dir / "ffprobe", "printf '/media/x.mkv: Permission denied\\n' >&2; exit 1");
  auto r = probe_ordinary_file(SystemFfprobe(script), "/media/x.mkv", {});
  ASSERT_FALSE(r);
  // A non-zero exit is told apart from a time limit by the kind, and the reason is ffprobe's own
  // line without its newline.
  EXPECT_EQ(r.error().kind, ProbeJobFailure::Kind::Failed);
  EXPECT_EQ(r.error().reason, "/media/x.mkv: Permission denied");
}

}  // namespace
}  // namespace keel::jobs
