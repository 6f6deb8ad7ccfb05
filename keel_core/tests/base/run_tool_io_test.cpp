// The tool runner of the test library: argument vectors, both output streams, exit statuses,
// the time limit and ffmpeg-made fixtures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::StderrMode;
using keel::core::testing::TempDir;
using keel::core::testing::ToolOptions;
using keel::core::testing::ToolResult;

// An exit code of -1 stands for every run without an exit status of its own: a program that can't
// be started, a death by signal and an empty argument vector. None of these may be reported as a
// timeout.
TEST(RunTool, StatusesAndStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    StderrMode mode;
    int exit_code;
    std::string out, err;
  };
  // In the case without a shell, printf repeats its format for each argument, so five arguments
  // give five fields ending in "|", and the empty argument shows as two bars in a row. The `cat`
  // case ends by itself only because its input is at the end from the start.
  const std::vector<Case> cases = {
      {"both streams apart",
       {"sh", "-c", "printf out; printf err >&2; exit 3"},
       StderrMode::Capture,
       3,
       "out",
       "err"},
      {"error output discarded",
       {"sh", "-c", "printf out; printf err >&2"},
       StderrMode::Discard,
       0,
       "out",
       ""},
      // Each argument arrives as it is: nothing is expanded or split.
      {"no shell",
       {"printf", "%s|", "a b", "$(echo x)", ";", "", "*"},
       StderrMode::Capture,
       0,
       "a b|$(echo x)|;||*|",
       ""},
      {"standard input is empty", {"cat"}, StderrMode::Capture, 0, "", ""},
      {"missing program", {"keel-no-such-tool"}, StderrMode::Capture, -1, "", ""},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, StderrMode::Capture, -1, "", ""},
      {"empty argument vector", {}, StderrMode::Capture, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    options.stderr_mode = c.mode;
    const ToolResult r = run_tool(c.argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunTool, DrainsBothStreamsTogether) {
  // Far more than a pipe holds, error output first: reading only standard output would hang.
  const ToolResult r = run_tool(
      {"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo done >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000000u);
  // The extra five bytes are "done" and its newline, written after standard output has been
  // filled, so error output must be read to its very end.
  EXPECT_EQ(r.err.size(), 1000005u);
}

// The limit is far below the 30 seconds of the sleep, so the tool can't end by itself first. The
// exit code is -1 as for other runs without a status; only `timed_out` tells this one apart.
TEST(RunTool, KillsAToolPastItsTimeLimit) {
  ToolOptions options;
  options.time_limit = std::chrono::milliseconds(100);
  const ToolResult r = run_tool({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunTool, MakesFixturesAndReportsFfmpegsComplaint) {
  TempDir dir;
  const auto file = dir / "tone.wav";
  make_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.1", file.string()});
  struct stat st {};
  // Fatal on failure, since the size below means nothing unless stat succeeded.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 44);

  try {
    make_fixture({"-f", "lavfi", "-i", "keel_no_such_source", (dir / "x.wav").string()});
    // Reached only if no exception was thrown; without it, a silent success would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // A backward search from position 0 can match only at the start, so this asks whether the
    // message begins with the prefix.
    EXPECT_EQ(what.rfind("ffmpeg could not make the fixture: ", 0), 0u) << what;
    // The name of the bad source is in the message only if the cause is passed on along with the
    // fixed prefix.
    EXPECT_NE(what.find("keel_no_such_source"), std::string::npos) << what;
  }
}

}  // namespace
