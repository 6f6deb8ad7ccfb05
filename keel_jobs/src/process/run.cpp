#include "keel/jobs/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "keel/core/fsview/unique_fd.hpp"

extern char** environ;

namespace keel::jobs::process {
namespace {

using core::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStdoutChunk = 64 * 1024;
constexpr std::size_t kStderrChunk = 4 * 1024;
constexpr std::size_t kStdinChunk = 64 * 1024;
// Without a pidfd the child's exit is looked for this often.
constexpr auto kExitPollSlice = std::chrono::milliseconds(20);
// How long a killed child is waited for before a background thread takes over reaping it.
constexpr auto kKillGrace = std::chrono::seconds(2);

tl::unexpected<ProcessError> fail(ProcessErrc code, int os_error = 0) {
  return tl::unexpected(ProcessError{code, os_error});
}

bool holds_nul(const Command& cmd) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), nul)) return true;
  return cmd.env && std::any_of(cmd.env->begin(), cmd.env->end(), nul);
}

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// Keeps a descriptor off 0, 1 and 2, so that setting up the child's standard descriptors can
// never overwrite another of its pipe ends.
int lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int e = lift_above_stdio(read_end)) return e;
  return lift_above_stdio(write_end);
}

int set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

// A write that reports EPIPE instead of raising SIGPIPE, whatever this process's disposition
// of SIGPIPE is: the signal is blocked for the write and a SIGPIPE it raised is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Owns a started child until it is reaped. Dropping it unreaped kills the child's group.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    // close-on-exec by nature; glibc 2.36 declares pidfd_open without C linkage
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) pidfd_.reset(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  int pidfd() const { return pidfd_.get(); }

  // 1: exited (status filled in), 0: still running, else -errno. The child stays a zombie,
  // so its pid and group id cannot be reused until `reap`.
  int peek_exit(ExitStatus& status) const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return -errno;
    }
    if (info.si_pid != pid_) return 0;
    status = {};
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    return 1;
  }

  // Ends whatever of the child's process group is still there.
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Reaps a child whose exit was seen.
  void reap() {
    reap_blocking(pid_);
    reaped_ = true;
  }

  void kill_and_reap() {
    kill_group();
    reaped_ = true;
    const auto give_up = Clock::now() + kKillGrace;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return;
      if (r < 0 && errno != EINTR) return;  // already gone (ECHILD)
      auto now = Clock::now();
      if (now >= give_up) break;
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count();
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Killed but not dead: it is stuck in the kernel (a hung drive, for one). The caller must
    // not hang with it; a thread of its own reaps it whenever the kernel lets go.
    try {
      std::thread([pid = pid_] { reap_blocking(pid); }).detach();
    } catch (...) {
      // No thread to be had: the zombie stays until this process ends.
    }
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

int poll_timeout_ms(Clock::time_point now, std::initializer_list<Clock::time_point> wakeups) {
  int timeout = -1;
  for (auto t : wakeups) {
    if (t == Clock::time_point::max()) continue;
    long long ms = t <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    int clamped = static_cast<int>(std::min<long long>(ms, INT_MAX));
    timeout = timeout < 0 ? clamped : std::min(timeout, clamped);
  }
  return timeout;
}

// Called on the thread that requests stop; wakes the run's poll.
struct WakeUp {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// Reads one chunk and hands it on. End of file or a read error closes the pipe.
template <class Deliver>
void read_chunk(UniqueFd& fd, std::vector<char>& buf, std::size_t chunk, Deliver&& deliver) {
  ssize_t n = ::read(fd.get(), buf.data(), chunk);
  if (n > 0) {
    deliver(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    fd.reset();
  }
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    if (const char* name = sigabbrev_np(*signal)) out += std::string(" (SIG") + name + ")";
    return out;
  }
  return "unknown exit status";
}

tl::expected<ExitStatus, ProcessError> run(const Command& cmd, const RunOptions& options,
                                           OutputObserver& observer) {
  if (options.stop.stop_requested()) return fail(ProcessErrc::Cancelled);
  if (holds_nul(cmd) || cmd.program.empty()) return fail(ProcessErrc::BadCommand);

  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  if (int e = make_pipe(out_r, out_w)) return fail(ProcessErrc::PipeFailed, e);
  if (int e = make_pipe(err_r, err_w)) return fail(ProcessErrc::PipeFailed, e);
  if (cmd.stdin_bytes) {
    if (int e = make_pipe(in_r, in_w)) return fail(ProcessErrc::PipeFailed, e);
  }

  // The stop request wakes the poll below through this descriptor.
  UniqueFd stop_fd;
  if (options.stop.stop_possible()) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(ProcessErrc::PipeFailed, errno);
    stop_fd.reset(fd);
  }

  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return fail(ProcessErrc::SpawnFailed, ENOMEM);
  int rc = 0;
  auto add = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (cmd.stdin_bytes) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), STDIN_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  add(posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), STDOUT_FILENO));
  add(posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), STDERR_FILENO));
  // Descriptors that a library left without close-on-exec stay out of the child as well.
  add(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  add(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  add(posix_spawnattr_setpgroup(&setup.attr, 0));
  add(posix_spawnattr_setsigmask(&setup.attr, &empty_mask));
  add(posix_spawnattr_setsigdefault(&setup.attr, &all_signals));
  if (rc != 0) return fail(ProcessErrc::SpawnFailed, rc);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** child_env = cmd.env ? envp.data() : environ;

  pid_t pid = -1;
  const bool bare_name = cmd.program.find('/') == std::string::npos;
  rc = bare_name ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env)
                 : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env);
  if (rc != 0) return fail(ProcessErrc::SpawnFailed, rc);
  Child child(pid);
  const auto started = Clock::now();

  // Only the child keeps these ends; holding them here would keep the pipes from ending.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  for (UniqueFd* fd : {&out_r, &err_r, &in_w}) {
    if (!*fd) continue;
    if (int e = set_nonblocking(fd->get())) return fail(ProcessErrc::PipeFailed, e);
  }

  std::optional<std::stop_callback<WakeUp>> on_stop;
  if (stop_fd) on_stop.emplace(options.stop, WakeUp{stop_fd.get()});

  const auto deadline =
      options.time_limit ? saturating_add(started, *options.time_limit) : Clock::time_point::max();
  auto drain_deadline = Clock::time_point::max();
  std::optional<ExitStatus> exited;
  std::string_view pending_in = cmd.stdin_bytes ? std::string_view(*cmd.stdin_bytes) : "";
  if (in_w && pending_in.empty()) in_w.reset();
  std::vector<char> buf(kStdoutChunk);

  for (;;) {
    if (exited && !out_r && !err_r) break;
    // Fixed order when several things are due: stop, time limit, drain limit, output, exit.
    if (options.stop.stop_requested()) {
      child.kill_and_reap();
      return fail(ProcessErrc::Cancelled);
    }
    auto now = Clock::now();
    if (now >= deadline) {
      child.kill_and_reap();
      return fail(ProcessErrc::TimedOut);
    }
    if (now >= drain_deadline) break;

    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) -> int {
      if (!fd) return -1;
      fds[count] = pollfd{fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int i_stop = watch(stop_fd, POLLIN);
    const int i_out = watch(out_r, POLLIN);
    const int i_err = watch(err_r, POLLIN);
    const int i_in = watch(in_w, POLLOUT);
    int i_pid = -1;
    if (!exited && child.pidfd() >= 0) {
      fds[count] = pollfd{child.pidfd(), POLLIN, 0};
      i_pid = static_cast<int>(count++);
    }
    const auto exit_check =
        (!exited && child.pidfd() < 0) ? now + kExitPollSlice : Clock::time_point::max();
    const int timeout = poll_timeout_ms(now, {deadline, drain_deadline, exit_check});
    int n = ::poll(fds.data(), count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child.kill_and_reap();
      return fail(ProcessErrc::PollFailed, e);
    }
    auto ready = [&](int i) { return i >= 0 && fds[static_cast<std::size_t>(i)].revents != 0; };
    if (ready(i_stop)) continue;

    if (ready(i_out)) {
      read_chunk(out_r, buf, kStdoutChunk, [&](std::string_view c) { observer.on_stdout(c); });
    }
    if (ready(i_err)) {
      read_chunk(err_r, buf, kStderrChunk, [&](std::string_view c) { observer.on_stderr(c); });
    }
    if (ready(i_in)) {
      std::size_t size = std::min(pending_in.size(), kStdinChunk);
      ssize_t w = write_no_sigpipe(in_w.get(), pending_in.data(), size);
      if (w > 0) {
        pending_in.remove_prefix(static_cast<std::size_t>(w));
        if (pending_in.empty()) in_w.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in_w.reset();  // the child stopped reading (EPIPE): the rest is not wanted
      }
    }
    if (!exited && (ready(i_pid) || child.pidfd() < 0)) {
      ExitStatus status;
      int seen = child.peek_exit(status);
      if (seen < 0) {
        child.kill_and_reap();
        return fail(ProcessErrc::WaitFailed, -seen);
      }
      if (seen == 1) {
        exited = status;
        drain_deadline = saturating_add(Clock::now(), options.drain_after_exit);
        in_w.reset();
      }
    }
  }

  // The child is gone; what still holds its pipes in its group is a leftover of it.
  if (out_r || err_r) child.kill_group();
  child.reap();
  return *exited;
}

}  // namespace keel::jobs::process
