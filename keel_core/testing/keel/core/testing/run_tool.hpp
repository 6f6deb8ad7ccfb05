#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace keel::core::testing {

/// What a tool's standard error is for.
enum class StderrMode {
  Capture,  ///< kept in `ToolResult::err`
  Discard,  ///< sent to /dev/null
};

struct ToolOptions {
  StderrMode stderr_mode = StderrMode::Capture;
  /// A tool still running after this long is killed (a hung tool must not hang the suite).
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

struct ToolResult {
  /// Exit status; -1 when the program could not be started, died of a signal or was killed
  /// at the time limit.
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// Runs `argv` for a test: argv[0] is looked up on PATH, the arguments go to the program as
/// they are (never through a shell), standard input is /dev/null, and standard output (and
/// standard error, when captured) are drained together until the program ends. Blocks the
/// calling thread; throws nothing.
ToolResult run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

/// ffmpeg, quiet and without questions ("-nostdin -hide_banner -v error -y"), then `args`.
ToolResult run_ffmpeg(const std::vector<std::string>& args);

/// Makes a small media fixture with `run_ffmpeg(args)`; `args` name the output file. Throws
/// std::runtime_error with ffmpeg's error output when ffmpeg fails.
void make_fixture(const std::vector<std::string>& args);

/// Makes an MKV at `out` whose H.264 picture (from the lavfi source `picture`, e.g.
/// "testsrc2=size=320x180:rate=24:duration=3") starts `late` seconds after its FLAC sound of
/// `seconds` (FLAC: no priming delay), as remuxed films often do. Intermediate files go beside
/// `out`. Throws as `make_fixture` does.
void make_late_video_fixture(const std::filesystem::path& out, const std::string& picture,
                             double seconds, double late);

}  // namespace keel::core::testing
