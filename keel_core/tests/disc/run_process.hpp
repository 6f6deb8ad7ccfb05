/*
 * Starts a program found through PATH with empty standard input, collects its standard output
 * through a pipe until it closes, then waits for its exit status. Standard error is left as
 * inherited.
 */
#pragma once

// Runs a tool for a test fixture: an argument vector (no shell), standard output captured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace keel::core::disc::test_support {

struct RunResult {
  int status = -1;  ///< exit status, or -1 when the program could not be started
  std::string out;
};

// `args` must name the program first and must not be empty.
inline RunResult run_process(const std::vector<std::string>& args) {
  RunResult res;
  int fds[2];
  // Close-on-exec keeps the pipe's original ends out of the child; the copy made as its standard
  // output stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before reading, or the pipe would never report its end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return res;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal also gives -1.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace keel::core::disc::test_support
