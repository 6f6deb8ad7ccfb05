/*
 * Runs an external program to its end under one time limit, collects what it prints, and builds
 * ffmpeg media fixtures on top of that. run_tool opens the pipes, spawns the child, drops its own
 * write ends, then drains the output and reaps the child, both against the same deadline; a child
 * that misses it is killed and collected. Ordinary failures come back in ToolResult, and only the
 * fixture makers turn them into exceptions.
 */
#include "keel/core/testing/run_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "keel/core/testing/outside_order.hpp"

extern char** environ;

namespace keel::core::testing {
namespace {

// Owns both ends of one pipe; -1 marks an end that is not open. The destructor closes what is
// left, so each early return in run_tool releases its descriptors. Hand it on by reference or
// pointer, since a copy would close the same descriptors again.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of spawned programs; the dup2 copies made for the
    // child's stdout and stderr do not carry the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
};

// Reads both pipes until both are at end or the deadline passes; false at the deadline.
bool drain(Pipe& out, Pipe* err, ToolResult& result,
           std::chrono::steady_clock::time_point deadline) {
  // poll skips entries with a negative descriptor, so an uncaptured stderr and a pipe that has
  // ended need no case of their own.
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err ? err->read : -1, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and as the deadline reached.
    if (left.count() <= 0) return false;
    // Waits at most a second at a time, which also keeps the value within int: with 2500 ms left
    // the waits are up to 1000, 1000 and 500 ms.
    const int ready = ::poll(fds, 2, left.count() > 1000 ? 1000 : static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, not just POLLIN: once the last writer has closed, poll may
      // report POLLHUP alone, and the read then returns 0 and retires the pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;  // end of output (or a read error): stop watching this pipe
      }
    }
  }
  return true;
}

// Waits for the child until the deadline; false when it is still running then.
bool reap(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) status = st;
    // An error such as ECHILD also ends the wait, with `status` left as the caller set it.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    // Checked after waitpid, so a child that has already ended is collected even when the deadline
    // has passed.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (r == 0) ::usleep(1000);
  }
}

}  // namespace

// Returns the untouched result when argv is empty, a pipe cannot be opened or the spawn fails. The
// time limit starts before the spawn and covers reading and waiting together.
ToolResult run_tool(const std::vector<std::string>& argv, const ToolOptions& options) {
  ToolResult result;
  if (argv.empty()) return result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  const bool capture_err = options.stderr_mode == StderrMode::Capture;
  Pipe out, err;
  if (!out.open() || (capture_err && !err.open())) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  if (capture_err) {
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The spawn call takes an array of pointers ended by null; they point into the strings of
  // `argv`, which must stay alive and unchanged until it returns.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  outside_order::tool_starts();
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold the write ends, so the pipes end when it (and its children) do.
  out.close_write();
  err.close_write();
  if (rc != 0) return result;

  // -1 does not read as a normal exit, so exit_code keeps its initial value if reap gets no
  // status.
  int status = -1;
  // Output is drained before the child is reaped, because a child blocked on a full pipe would
  // never exit. A grandchild that holds a write end open keeps drain waiting up to the deadline.
  if (!drain(out, capture_err ? &err : nullptr, result, deadline) || !reap(pid, status, deadline)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
    // Blocks until the killed child is collected, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  outside_order::tool_ended();
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// The caller's arguments follow the fixed ones, so the output path goes last in `args`. -y
// overwrites an existing output instead of refusing it.
ToolResult run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

void make_fixture(const std::vector<std::string>& args) {
  const ToolResult r = run_ffmpeg(args);
  if (r.exit_code != 0) {
    throw std::runtime_error("ffmpeg could not make the fixture" +
                             std::string(r.timed_out ? " (timed out)" : "") + ": " + r.err);
  }
}

// For out = "clip.mkv" the steps go through "clip-video.mkv" and "clip-moved.mkv" in the same
// folder, and both stay there. `seconds` sets the length of the sound only; the picture's length
// comes from `picture`.
void make_late_video_fixture(const std::filesystem::path& out, const std::string& picture,
                             double seconds, double late) {
  const std::filesystem::path video = out.parent_path() / (out.stem().string() + "-video.mkv");
  const std::filesystem::path moved = out.parent_path() / (out.stem().string() + "-moved.mkv");
  char offset[32];
  std::snprintf(offset, sizeof offset, "%.6f", late);
  // The picture is moved on its own, then muxed with sound that starts at 0.
  make_fixture({"-f", "lavfi", "-i", picture, "-c:v", "libx264", "-preset", "ultrafast", "-g", "24",
                "-pix_fmt", "yuv420p", video.string()});
  make_fixture({"-i", video.string(), "-c", "copy", "-output_ts_offset", offset, moved.string()});
  // Without -copyts ffmpeg would subtract the moved file's start time, and the delay added in the
  // step before would be lost.
  make_fixture({"-i", moved.string(), "-f", "lavfi", "-i",
                "sine=duration=" + std::to_string(seconds), "-map", "0:v", "-map", "1:a", "-c:v",
                "copy", "-c:a", "flac", "-copyts", out.string()});
}

}  // namespace keel::core::testing
