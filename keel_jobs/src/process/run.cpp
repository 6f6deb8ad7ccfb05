#include "keel/jobs/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "keel/core/fsview/unique_fd.hpp"
#include "keel/jobs/process/live_child.hpp"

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

// Asks for a pipe of `bytes`, halving the ask while the system refuses (an unprivileged
// process gets at most /proc/sys/fs/pipe-max-size); a pipe no ask fits stays as it is.
void grow_pipe(int fd, std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  for (auto want = std::min<std::size_t>(bytes, 1u << 30); want > 65536; want /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)) >= 0) return;
  }
#else
  (void)fd;
  (void)bytes;
#endif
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
void read_chunk(UniqueFd& fd, std::span<char> buf, std::size_t chunk, Deliver&& deliver) {
  ssize_t n = ::read(fd.get(), buf.data(), chunk);
  if (n > 0) {
    deliver(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    fd.reset();
  }
}

// The pipes of one run. The child's ends are closed in the parent once it has started.
struct Pipes {
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;

  int make(const Command& cmd) {
    if (int e = make_pipe(out_r, out_w)) return e;
    if (int e = make_pipe(err_r, err_w)) return e;
    if (cmd.stdin_bytes) return make_pipe(in_r, in_w);
    return 0;
  }

  // Only the child keeps its ends; holding them here would keep the pipes from ending.
  int keep_parent_ends() {
    out_w.reset();
    err_w.reset();
    in_r.reset();
    for (UniqueFd* fd : {&out_r, &err_r, &in_w}) {
      if (!*fd) continue;
      if (int e = set_nonblocking(fd->get())) return e;
    }
    return 0;
  }
};

// The child's standard descriptors, its own process group, default signal dispositions, an
// empty mask and nothing else inherited. Returns 0 or the first error.
int prepare_spawn(const Command& cmd, const Pipes& pipes, SpawnSetup& setup) {
  if (!setup.actions_ok || !setup.attr_ok) return ENOMEM;
  int rc = 0;
  auto add = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (cmd.stdin_bytes) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, pipes.in_r.get(), STDIN_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  add(posix_spawn_file_actions_adddup2(&setup.actions, pipes.out_w.get(), STDOUT_FILENO));
  add(posix_spawn_file_actions_adddup2(&setup.actions, pipes.err_w.get(), STDERR_FILENO));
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
  return rc;
}

// Starts the program: a bare name is searched on this process's PATH. Returns 0 or the error.
int spawn_child(const Command& cmd, const SpawnSetup& setup, pid_t& pid) {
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
  const bool bare_name = cmd.program.find('/') == std::string::npos;
  return bare_name
             ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env)
             : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env);
}

// The read buffer of one run, mapped for the run and unmapped after it. Not on the heap: a
// library's first start runs thousands of short probes, and a fresh 64 KiB block for each,
// freed between the catalogue's records, left them spread over its pages. Not on the stack
// either: the pages a read touched there stayed resident for the thread's life.
class RunBuffer {
 public:
  RunBuffer() {
    void* p = ::mmap(nullptr, kStdoutChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p != MAP_FAILED) {
      mapped_ = static_cast<char*>(p);
    } else {
      fallback_ = std::make_unique<char[]>(kStdoutChunk);
    }
  }
  RunBuffer(const RunBuffer&) = delete;
  RunBuffer& operator=(const RunBuffer&) = delete;
  ~RunBuffer() {
    if (mapped_ != nullptr) ::munmap(mapped_, kStdoutChunk);
  }
  operator std::span<char>() noexcept {
    return {mapped_ != nullptr ? mapped_ : fallback_.get(), kStdoutChunk};
  }

 private:
  char* mapped_ = nullptr;
  std::unique_ptr<char[]> fallback_;
};

// One started child, watched until it has exited and its pipes have ended.
class Session {
 public:
  Session(Child& child, Pipes& pipes, const UniqueFd& stop_fd, const Command& cmd,
          const RunOptions& options, OutputObserver& observer, Clock::time_point started)
      : child_(child),
        pipes_(pipes),
        stop_fd_(stop_fd),
        options_(options),
        observer_(observer),
        deadline_(options.time_limit ? saturating_add(started, *options.time_limit)
                                     : Clock::time_point::max()),
        last_output_(started),
        pending_in_(cmd.stdin_bytes ? std::string_view(*cmd.stdin_bytes) : "") {
    if (pipes_.in_w && pending_in_.empty()) pipes_.in_w.reset();
  }

  tl::expected<ExitStatus, ProcessError> run() {
    for (;;) {
      if (exited_ && !pipes_.out_r && !pipes_.err_r) break;
      // Fixed order when several things are due: stop, time limit, drain limit, output, exit.
      if (options_.stop.stop_requested()) return kill(ProcessErrc::Cancelled);
      const auto now = Clock::now();
      if (now >= deadline_) return kill(ProcessErrc::TimedOut);
      if (now >= idle_deadline()) return kill(ProcessErrc::Stalled);
      if (now >= drain_deadline_) break;
      if (auto failed = step(now)) return *failed;
    }
    // The child is gone; what still holds its pipes in its group is a leftover of it.
    if (pipes_.out_r || pipes_.err_r) child_.kill_group();
    child_.reap();
    return *exited_;
  }

 private:
  using Failure = std::optional<tl::expected<ExitStatus, ProcessError>>;

  // Only a running child is watched for silence; after its exit the drain limit applies.
  Clock::time_point idle_deadline() const {
    if (!options_.idle_limit || exited_) return Clock::time_point::max();
    return saturating_add(last_output_, *options_.idle_limit);
  }

  tl::expected<ExitStatus, ProcessError> kill(ProcessErrc code, int os_error = 0) {
    child_.kill_and_reap();
    return fail(code, os_error);
  }

  // One wait for whatever comes first, and its handling.
  Failure step(Clock::time_point now) {
    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    auto watch = [&](int fd, short events) -> int {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int i_stop = watch(stop_fd_ ? stop_fd_.get() : -1, POLLIN);
    const int i_out = watch(pipes_.out_r ? pipes_.out_r.get() : -1, POLLIN);
    const int i_err = watch(pipes_.err_r ? pipes_.err_r.get() : -1, POLLIN);
    const int i_in = watch(pipes_.in_w ? pipes_.in_w.get() : -1, POLLOUT);
    const int i_pid = watch(!exited_ ? child_.pidfd() : -1, POLLIN);
    const auto exit_check =
        (!exited_ && child_.pidfd() < 0) ? now + kExitPollSlice : Clock::time_point::max();
    const int timeout =
        poll_timeout_ms(now, {deadline_, idle_deadline(), drain_deadline_, exit_check});
    if (::poll(fds.data(), count, timeout) < 0) {
      if (errno == EINTR) return std::nullopt;
      return kill(ProcessErrc::PollFailed, errno);
    }
    auto ready = [&](int i) { return i >= 0 && fds[static_cast<std::size_t>(i)].revents != 0; };
    if (ready(i_stop)) return std::nullopt;
    if (ready(i_out)) {
      read_chunk(pipes_.out_r, buf_, kStdoutChunk, [&](std::string_view c) {
        last_output_ = Clock::now();
        observer_.on_stdout(c);
      });
    }
    if (ready(i_err)) {
      read_chunk(pipes_.err_r, buf_, kStderrChunk, [&](std::string_view c) {
        last_output_ = Clock::now();
        observer_.on_stderr(c);
      });
    }
    if (ready(i_in)) feed_stdin();
    if (!exited_ && (ready(i_pid) || child_.pidfd() < 0)) return check_exit();
    return std::nullopt;
  }

  void feed_stdin() {
    std::size_t size = std::min(pending_in_.size(), kStdinChunk);
    ssize_t w = write_no_sigpipe(pipes_.in_w.get(), pending_in_.data(), size);
    if (w > 0) {
      pending_in_.remove_prefix(static_cast<std::size_t>(w));
      if (pending_in_.empty()) pipes_.in_w.reset();
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      pipes_.in_w.reset();  // the child stopped reading (EPIPE): the rest is not wanted
    }
  }

  Failure check_exit() {
    ExitStatus status;
    int seen = child_.peek_exit(status);
    if (seen < 0) return kill(ProcessErrc::WaitFailed, -seen);
    if (seen == 1) {
      exited_ = status;
      drain_deadline_ = saturating_add(Clock::now(), options_.drain_after_exit);
      pipes_.in_w.reset();
    }
    return std::nullopt;
  }

  Child& child_;
  Pipes& pipes_;
  const UniqueFd& stop_fd_;
  const RunOptions& options_;
  OutputObserver& observer_;
  const Clock::time_point deadline_;
  Clock::time_point drain_deadline_ = Clock::time_point::max();
  Clock::time_point last_output_;
  std::optional<ExitStatus> exited_;
  std::string_view pending_in_;
  RunBuffer buf_;
};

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

  Pipes pipes;
  if (int e = pipes.make(cmd)) return fail(ProcessErrc::PipeFailed, e);
  if (options.stdout_pipe_bytes > 0) grow_pipe(pipes.out_r.get(), options.stdout_pipe_bytes);

  // The stop request wakes the session's poll through this descriptor.
  UniqueFd stop_fd;
  if (options.stop.stop_possible()) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(ProcessErrc::PipeFailed, errno);
    stop_fd.reset(fd);
  }

  SpawnSetup setup;
  if (int rc = prepare_spawn(cmd, pipes, setup)) return fail(ProcessErrc::SpawnFailed, rc);
  pid_t pid = -1;
  if (int rc = spawn_child(cmd, setup, pid)) return fail(ProcessErrc::SpawnFailed, rc);
  Child child(pid);
  const auto started = Clock::now();

  if (int e = pipes.keep_parent_ends()) return fail(ProcessErrc::PipeFailed, e);
  std::optional<std::stop_callback<WakeUp>> on_stop;
  if (stop_fd) on_stop.emplace(options.stop, WakeUp{stop_fd.get()});

  return Session(child, pipes, stop_fd, cmd, options, observer, started).run();
}

namespace {

// A long-lived child's descriptors: standard input on the null device, the outputs on the null
// device or appended to a file (or, with `stdio_pipes`, standard input and output on the
// child's pipe ends), its own process group and nothing else inherited.
int prepare_live_spawn(const LiveOptions& options, int out_fd, const Pipes& pipes,
                       SpawnSetup& setup) {
  if (!setup.actions_ok || !setup.attr_ok) return ENOMEM;
  int rc = 0;
  auto add = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  auto& a = setup.actions;
  if (options.stdio_pipes) {
    add(posix_spawn_file_actions_adddup2(&a, pipes.in_r.get(), STDIN_FILENO));
    add(posix_spawn_file_actions_adddup2(&a, pipes.out_w.get(), STDOUT_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    if (out_fd >= 0 && options.stdout_to_file) {
      add(posix_spawn_file_actions_adddup2(&a, out_fd, STDOUT_FILENO));
    } else {
      add(posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    }
  }
  if (out_fd >= 0) {
    add(posix_spawn_file_actions_adddup2(&a, out_fd, STDERR_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&a, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (options.working_dir) {
    add(posix_spawn_file_actions_addchdir_np(&a, options.working_dir->c_str()));
  }
  add(posix_spawn_file_actions_addclosefrom_np(&a, STDERR_FILENO + 1));
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  add(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  add(posix_spawnattr_setpgroup(&setup.attr, 0));
  add(posix_spawnattr_setsigmask(&setup.attr, &empty_mask));
  add(posix_spawnattr_setsigdefault(&setup.attr, &all_signals));
  return rc;
}

ExitStatus status_of(int wstatus) {
  ExitStatus st;
  if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.signal = WTERMSIG(wstatus);
  }
  return st;
}

}  // namespace

tl::expected<LiveChild, ProcessError> LiveChild::start(const Command& cmd,
                                                       const LiveOptions& options) {
  if (holds_nul(cmd) || cmd.program.empty() || cmd.stdin_bytes) {
    return fail(ProcessErrc::BadCommand);
  }
  if (options.working_dir && options.working_dir->native().find('\0') != std::string::npos) {
    return fail(ProcessErrc::BadCommand);
  }
  UniqueFd out;
  if (options.stderr_file) {
    int fd = ::open(options.stderr_file->c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(ProcessErrc::PipeFailed, errno);
    out.reset(fd);
    if (int e = lift_above_stdio(out)) return fail(ProcessErrc::PipeFailed, e);
  }
  Pipes pipes;
  if (options.stdio_pipes) {
    if (int e = make_pipe(pipes.in_r, pipes.in_w)) return fail(ProcessErrc::PipeFailed, e);
    if (int e = make_pipe(pipes.out_r, pipes.out_w)) return fail(ProcessErrc::PipeFailed, e);
  }
  SpawnSetup setup;
  if (int rc = prepare_live_spawn(options, out ? out.get() : -1, pipes, setup)) {
    return fail(ProcessErrc::SpawnFailed, rc);
  }
  pid_t pid = -1;
  if (int rc = spawn_child(cmd, setup, pid)) return fail(ProcessErrc::SpawnFailed, rc);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  LiveChild child(pid, pidfd);
  child.stdin_ = std::move(pipes.in_w);
  child.stdout_ = std::move(pipes.out_r);
  return child;
}

LiveChild::LiveChild(LiveChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      status_(std::move(other.status_)) {}

LiveChild& LiveChild::operator=(LiveChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    status_ = std::move(other.status_);
  }
  return *this;
}

LiveChild::~LiveChild() { release(); }

void LiveChild::release() noexcept {
  if (pid_ > 0 && !status_) kill_and_wait();
  stdin_.reset();
  stdout_.reset();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

tl::expected<std::optional<ExitStatus>, ProcessError> LiveChild::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = status_of(wstatus);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return fail(ProcessErrc::WaitFailed, errno);
  }
}

void LiveChild::kill_group() const noexcept {
  // Once reaped, the pid may belong to someone else.
  if (pid_ <= 0 || status_) return;
  // The pidfd tells whether the pid is still this child's (a zombie keeps it, and its group id,
  // reserved); once something else reaped it, the numbers may name strangers.
  if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 &&
      errno == ESRCH) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

ExitStatus LiveChild::kill_and_wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  kill_group();
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? status_of(wstatus) : ExitStatus{};
  return *status_;
}

tl::expected<void, int> watch_parent(pid_t parent) {
  const int death_signal_error = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 ? 0 : errno;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) {
    if (errno == ESRCH) ::_exit(0);  // the parent is gone already
    if (death_signal_error != 0) return tl::unexpected(errno);
    return {};
  }
  try {
    std::thread([fd] {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }).detach();
  } catch (...) {
    ::close(fd);
    if (death_signal_error != 0) return tl::unexpected(death_signal_error);
  }
  return {};
}

}  // namespace keel::jobs::process
