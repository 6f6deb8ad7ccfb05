/*
 * Runs real programs through run and capture and checks what comes back: status, output, errors
 * and the state the child starts in. capture returns the collected bytes, while run hands chunks
 * to an observer as they arrive. Several scripts write more than a pipe can hold or leave a
 * background process behind, because that is where a runner could stall or leave something alive.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::jobs::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

using core::testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  // Up to 400 tries 10 ms apart, about 4 s, since a killed process may take a moment to vanish.
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may itself contain a parenthesis, so the last one is taken. In "12
    // (sleep) Z 1" the state letter stands two characters after it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRun, ExitStatusAndOutputs) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* out;
    const char* err;
  };
  // A status holds either an exit code or a signal, with the other left empty.
  const Case cases[] = {
      {"printf hello", {0, {}}, "hello", ""},
      {"printf oops >&2; exit 3", {3, {}}, "", "oops"},
      {"printf a; printf b >&2; exit 255", {255, {}}, "a", "b"},
      {"kill -9 $$", {{}, SIGKILL}, "", ""},
      {"kill -TERM $$", {{}, SIGTERM}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = capture(sh(c.script), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    // A child ended by a signal has an empty code, which does not equal 0, so it does not count as
    // a success.
    EXPECT_EQ(r->status.success(), c.status.code == 0);
    EXPECT_EQ(r->stdout_bytes, c.out);
    EXPECT_EQ(r->stderr_bytes, c.err);
  }
}

TEST(ProcessRun, ExitStatusText) {
  EXPECT_EQ((ExitStatus{3, {}}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{{}, SIGKILL}).text(), "signal: 9 (SIGKILL)");
}

TEST(ProcessRun, ChattyChildOnBothPipesDoesNotDeadlock) {
  // Fills standard error far past a pipe's buffer before writing any standard output, then
  // the reverse: a reader that drains one pipe after the other would stall here.
  auto r = capture(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2;"
                      "head -c 5000000 /dev/zero | tr '\\0' o;"
                      "head -c 2000000 /dev/zero | tr '\\0' e >&2"),
                   {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_bytes.size(), 5000000u);
  // Three million bytes written before the standard output and two million after it.
  EXPECT_EQ(r->stderr_bytes.size(), 5000000u);
  EXPECT_EQ(r->stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, StdinPipeIsWrittenWhileOutputIsRead) {
  // cat echoes while it reads: 4 MB in both directions at once.
  std::string input(4'000'000, 'x');
  // Changing every 997th byte to a varying letter lets the comparison notice blocks that were lost
  // or swapped, which a run of equal bytes would hide.
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  Command cmd{"cat", {}, input, {}};
  auto r = capture(cmd, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  // Compared inside EXPECT_TRUE, so a failure does not print two strings of 4 MB.
  EXPECT_TRUE(r->stdout_bytes == input);
}

TEST(ProcessRun, StdinIsTheNullDeviceByDefault) {
  // cat ends at once because the null device is empty. With an inherited terminal it would wait
  // for input.
  auto r = capture(Command{"cat", {}, {}, {}}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_bytes, "");
}

TEST(ProcessRun, ChildThatIgnoresItsStdinDoesNotRaiseSigpipeHere) {
  // SIGPIPE keeps its default (deadly) disposition in this test process.
  Command cmd{"/bin/true", {}, std::string(8'000'000, 'z'), {}};
  // The program exits without reading, and 8 MB do not fit into a pipe, so the write meets a
  // closed reader. That must neither kill this process nor turn the run into an error.
  auto r = capture(cmd, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
}

// Keeps what a run printed on standard output; may act on each chunk.
struct KeepStdout : OutputObserver {
  std::string out;
  std::function<void()> on_out;
  void on_stdout(std::string_view c) override {
    out.append(c);
    // Called after the chunk is appended, so the callback can already see it in out.
    if (on_out) on_out();
  }
  void on_stderr(std::string_view) override {}
};

// The limit may strike before a loaded machine has let the shell start its background sleep and
// print its pid; such a run has no grandchild to judge, and another is made.
TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  RunOptions opts;
  opts.time_limit = 300ms;
  std::string printed;
  ASSERT_TRUE(core::testing::eventually([&] {
    KeepStdout seen;
    auto r = run(sh("sleep 30 & echo $!; sleep 30"), opts, seen);
    EXPECT_FALSE(r);
    // A run that succeeds is already recorded as a failure, so trying again would add nothing.
    if (r) return true;
    EXPECT_EQ(r.error().code, ProcessErrc::TimedOut);
    EXPECT_EQ(r.error().text(), "the child ran past its time limit");
    printed = seen.out;
    return printed.ends_with('\n');
  }));
  ASSERT_TRUE(printed.ends_with('\n'));
  // The printed pid is that of the background sleep, not of the shell. It dies early only if the
  // limit reaches the whole group.
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(printed))));
}

TEST(ProcessRun, StopRequestKillsARunningChild) {
  std::stop_source source;
  RunOptions opts;
  opts.stop = source.get_token();
  // Stopped once it has surely started: it printed.
  KeepStdout seen;
  // The request is made from within the output callback, so the run is certainly under way when it
  // comes.
  seen.on_out = [&] { source.request_stop(); };
  auto r = run(sh("echo running; exec sleep 30"), opts, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessErrc::Cancelled);
  EXPECT_EQ(seen.out, "running\n");
}

TEST(ProcessRun, StopRequestedBeforehandStartsNothing) {
  TempDir dir;
  auto marker = dir.path() / "started";
  std::stop_source source;
  // Requested before the run begins. The missing marker then shows that the shell was not started
  // and killed afterwards, but not started at all.
  source.request_stop();
  RunOptions opts;
  opts.stop = source.get_token();
  auto r = capture(sh("touch '" + marker.string() + "'"), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessErrc::Cancelled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRun, GrandchildHoldingThePipesEndsTheRunAfterTheDrainLimit) {
  TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  RunOptions opts;
  // The background sleep inherits the pipes, so they stay open for 30 s after the shell has
  // exited. The run waits 200 ms for them, then returns the shell's own status 4 and the output so
  // far, and the sleep is killed too.
  opts.drain_after_exit = 200ms;
  auto r =
      capture(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; printf done; exit 4"), opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, (ExitStatus{4, {}}));
  EXPECT_EQ(r->stdout_bytes, "done");
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(read_file(pid_file)))));
}

TEST(ProcessRun, MissingProgram) {
  // One name is a full path and the other has to be searched for in PATH. Both must end in the
  // same error.
  for (const char* program : {"/nonexistent/keel-no-such-program", "keel-no-such-program-x"}) {
    SCOPED_TRACE(program);
    auto r = capture(Command{program, {}, {}, {}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ProcessErrc::SpawnFailed);
    EXPECT_EQ(r.error().os_error, ENOENT);
    EXPECT_THAT(r.error().text(), testing::StartsWith("the program could not be started: "));
  }
}

TEST(ProcessRun, NulByteInTheCommandIsRefused) {
  // The explicit lengths keep the zero byte inside the strings: "/bin/echo" has 9 characters, and
  // the zero byte and the x make 11. Passed on as C strings, these would be cut short silently. An
  // empty program name is refused with the same code.
  const Command cases[] = {
      {"/bin/echo", {std::string("a\0b", 3)}, {}, {}},
      {std::string("/bin/echo\0x", 11), {}, {}, {}},
      {"/bin/echo", {}, {}, std::vector<std::string>{std::string("A=1\0B=2", 7)}},
      {"", {}, {}, {}},
  };
  for (const auto& cmd : cases) {
    auto r = capture(cmd, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ProcessErrc::BadCommand);
  }
}

TEST(ProcessRun, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args{
      "plain", "with space", "'quoted'", "$HOME", "-v", "a;b|c", std::string("\xff\xfe bytes")};
  // No shell is involved, and printf itself turns the backslash and n into a newline. It repeats
  // the format for each further argument, giving one line apiece.
  Command cmd{"/usr/bin/printf", {"%s\\n"}, {}, {}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = capture(cmd, {});
  ASSERT_TRUE(r) << r.error().text();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->stdout_bytes, expected);
}

TEST(ProcessRun, ExplicitEnvironmentReplacesOurs) {
  // ${HOME-unset} prints "unset" just when HOME is missing, which shows that the given list
  // replaces the environment rather than adding to it.
  Command cmd = sh("printf '%s|%s' \"$KEEL_A\" \"${HOME-unset}\"");
  cmd.env = std::vector<std::string>{"KEEL_A=one two"};
  auto r = capture(cmd, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_bytes, "one two|unset");
}

TEST(ProcessRun, ChildGetsOnlyStdioAndDefaultSignals) {
  // A descriptor some library opened without close-on-exec, and an ignored SIGPIPE as the
  // server sets it: neither may reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  auto r = capture(
      sh("ls /proc/$$/fd; exec sed -n 's/^SigBlk:\t//p; s/^SigIgn:\t//p' /proc/self/status"), {});
  // Restored before the first check on the result, because a failing ASSERT returns early and
  // would leave SIGPIPE ignored for later tests.
  sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_THAT(r->stdout_bytes, testing::StartsWith("0\n1\n2\n"));
  // Skips the six characters of "0\n1\n2\n". If a descriptor 3 were listed too, it would be read
  // here as the first mask and fail the check below.
  std::istringstream masks(r->stdout_bytes.substr(6));
  std::string blocked, ignored;
  masks >> blocked >> ignored;
  // Standard signals 1 to 31 only: glibc's spawn keeps its two internal real-time signals
  // ignored, and every glibc program installs its own handlers for them.
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffffu, 0u);
  // Signal n is bit n - 1 of the mask, so 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u);
}

TEST(ProcessRun, ChildRunsInItsOwnProcessGroup) {
  // /proc/self/stat: pid (comm) state ppid pgrp ...
  auto r = capture(Command{"/bin/cat", {"/proc/self/stat"}, {}, {}}, {});
  ASSERT_TRUE(r) << r.error().text();
  // Starts after the name, which could contain spaces and shift the fields. The pid is read
  // separately, from the front of the text.
  std::istringstream stat(r->stdout_bytes.substr(r->stdout_bytes.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  stat >> state >> ppid >> pgrp;
  const long pid = std::stol(r->stdout_bytes);
  // A group number equal to the pid means that the child leads its group, so signalling that group
  // does not touch this process.
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, static_cast<long>(getpgrp()));
}

TEST(ProcessCapture, CapsKeepTheFirstBytesAndStillDrainTheRest) {
  struct Case {
    std::optional<std::size_t> cap;
    std::size_t kept;
    bool truncated;
  };
  // A cap of 576 keeps 576 bytes and a cap of 0 keeps none. Two million is more than the script
  // writes, so nothing is cut, and an empty cap means no limit.
  const Case cases[] = {
      {576, 576, true}, {0, 0, true}, {2'000'000, 1'000'000, false}, {{}, 1'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap.value_or(-1));
    CaptureLimits limits{c.cap, c.cap};
    auto r = capture(sh("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"), {}, limits);
    ASSERT_TRUE(r) << r.error().text();
    // With a small cap the rest must still be read, or head would block on a full pipe and the
    // script would not finish.
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes.size(), c.kept);
    EXPECT_EQ(r->stderr_bytes.size(), c.kept);
    EXPECT_EQ(r->stdout_truncated, c.truncated);
    EXPECT_EQ(r->stderr_truncated, c.truncated);
  }
}

TEST(ProcessRun, ObserverSeesChunksInOrderAndAThrowKillsTheChild) {
  // A chunk holds at most 64 KiB of standard output or 4 KiB of standard error.
  struct Counting : OutputObserver {
    std::string out;
    void on_stdout(std::string_view c) override {
      EXPECT_LE(c.size(), 64u * 1024u);
      out.append(c);
    }
    void on_stderr(std::string_view c) override { EXPECT_LE(c.size(), 4u * 1024u); }
  } counting;
  // The numbers 1 to 200000 take 1288895 bytes, so at least 20 chunks are needed and their order
  // matters.
  auto r = run(sh("seq 1 200000; seq 1 20000 >&2"), {}, counting);
  ASSERT_TRUE(r);
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_TRUE(counting.out == expected);

  struct Throwing : OutputObserver {
    void on_stdout(std::string_view) override { throw std::runtime_error("enough"); }
    void on_stderr(std::string_view) override {}
  } throwing;
  // The exception must come out of run with its type intact. The child would otherwise sleep for
  // 30 s after its one byte.
  EXPECT_THROW(run(sh("printf x; exec sleep 30"), {}, throwing), std::runtime_error);
}

}  // namespace
}  // namespace keel::jobs::process
