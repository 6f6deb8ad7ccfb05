/*
 * Sends requests through the enhancer host to a real child process, KEEL_FAKE_WORKER, over local
 * sockets. The suite builds one folder with a playlist, its segments and a large file, and hands
 * it to the workers through environment variables they inherit; a control file there steers how
 * they behave. The host's coroutines run on the fixture's single background thread while the test
 * thread waits on a future. The tests create their hosts as locals, so these are gone before
 * TearDown stops that thread. Helpers read /proc to show that no process, zombie or descriptor
 * stays behind, which ties the tests to Linux.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/enhancer/link.hpp"
#include "keel/server/enhancer/replies.hpp"

namespace keel::server::enhancer {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = transport::http;
using namespace std::chrono_literals;
using Result = tl::expected<WorkerAnswer, EnhancerError>;

using core::testing::slurp;

// A zombie still has its /proc entry, so false means that the process has ended and has also been
// waited for.
bool pid_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The descriptor opened for the listing is counted as well; since that holds for each call, two
// counts can still be compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The child can be waited for, as the host's own wait will see it. A killed process's first
// thread shows as a zombie while the others still hold its sockets; this waits for all of them.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exit status in place for the host to collect. ECHILD means that it has been
  // collected already.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  // With WNOHANG the call also succeeds when nothing has ended; si_pid then stays 0.
  return info.si_pid == pid;
}

// Children of this process that are zombies.
int zombie_children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto stat = slurp(e.path() / "stat");
    // The program name stands in brackets and may itself hold blanks or brackets, so the fields
    // are read from behind the last one. "12 (a b) Z 7" gives state Z and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) ++n;
  }
  return n;
}

class Link : public ::testing::Test {
 protected:
  // Done once for the suite, as making the video and the 12 MB file takes time. The tests share
  // the folder, the control file and worker.log.
  static void SetUpTestSuite() {
    dir_ = new core::testing::TempDir("keel-link-");
    // Ten frames a second with a key frame every ten lets the video be cut at exact seconds: two
    // seconds give seg0.m4s and seg1.m4s.
    core::testing::make_fixture({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=160x90:rate=10",
                                 "-t",
                                 "2",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 "10",
                                 "-f",
                                 "hls",
                                 "-hls_time",
                                 "1",
                                 "-hls_segment_type",
                                 "fmp4",
                                 "-hls_fmp4_init_filename",
                                 "init.mp4",
                                 "-hls_segment_filename",
                                 (dir_->path() / "seg%d.m4s").string(),
                                 (dir_->path() / "index.m3u8").string()});
    std::string big(12 * 1024 * 1024, '\0');
    // The value grows by one or two at each step before it is cut to a byte, so neighbours always
    // differ and a lost or doubled byte shows.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
    dir_->write_file("big.bin", big);
    ::setenv("FAKE_WORKER_DIR", dir_->path().c_str(), 1);
    ::setenv("FAKE_WORKER_CONTROL", (dir_->path() / "control").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A test may leave any mode behind, so each one starts from "ok" whatever the order.
  void SetUp() override { mode("ok"); }
  void TearDown() override {
    // The loop is released and stopped before the join, which would otherwise wait forever. The
    // join itself is needed, since destroying a thread that can still be joined ends the program.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Takes effect at the next request of a running worker, but "die" and "late" are looked at only
  // while a worker starts.
  static void mode(std::string_view m) { dir_->write_file("control", m); }

  HostConfig config() {
    HostConfig c;
    c.exe = KEEL_FAKE_WORKER;
    c.worker_log = dir_->path() / "worker.log";
    return c;
  }

  // Blocks the calling thread until the answer is there. Calling it on the io_ thread would
  // deadlock, because that one thread has to run the request.
  Result call(EnhancerHost& host, unsigned slot, std::uint16_t port, std::string path,
              http::Method method = http::Method::Get,
              std::optional<std::string> range = std::nullopt,
              std::chrono::nanoseconds limit = 10s) {
    auto f = asio::co_spawn(io_, host.request(slot, port, limit, method, std::move(path), range),
                            asio::use_future);
    return f.get();
  }

  static inline core::testing::TempDir* dir_ = nullptr;
  asio::io_context io_;
  // Without this guard run() would return at once, as there is no work yet. It must be declared
  // before the threads, because members are initialised in that order.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> v;
    v.emplace_back([this] { io_.run(); });
    return v;
  }();
};

TEST_F(Link, PassesPlaylistsSegmentsAndABigBodyWhole) {
  EnhancerHost host(config());
  auto playlist = call(host, 0, 47800, "/v1/enhanced/i_x/index.m3u8?maxh=720");
  ASSERT_TRUE(playlist.has_value()) << playlist.error().text;
  EXPECT_EQ(playlist->status, 200);
  EXPECT_EQ(playlist->content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist->body.rfind("#EXTM3U", 0), 0u);

  auto seg = call(host, 0, 47800, "/v1/enhanced/i_x/seg/0.m4s");
  ASSERT_TRUE(seg.has_value());
  // The path's "seg/0.m4s" is stored as seg0.m4s in the folder.
  EXPECT_EQ(seg->body, slurp(dir_->path() / "seg0.m4s"));

  auto big = call(host, 0, 47800, "/v1/enhanced/i_x/big.bin");
  ASSERT_TRUE(big.has_value()) << big.error().text;
  EXPECT_EQ(big->body.size(), 12u * 1024 * 1024);
  // EXPECT_TRUE with == keeps a failure from printing megabytes of bytes.
  EXPECT_TRUE(big->body == slurp(dir_->path() / "big.bin"));

  auto head = call(host, 0, 47800, "/v1/enhanced/i_x/big.bin", http::Method::Head);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->content_length, "12582912");
  EXPECT_TRUE(head->body.empty());
  // The body of a HEAD answer is empty, so the client's length has to come from the worker's
  // header; counting the body would give 0. 12 * 1024 * 1024 is the 12582912 expected.
  auto client = api::enhanced::into_api_response(*head, http::Method::Head, "video/mp4");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->headers.get("Content-Length"), "12582912");

  auto part = call(host, 0, 47800, "/v1/enhanced/i_x/big.bin", http::Method::Get, "bytes=0-99");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->content_range, "bytes 0-99/12582912");
  // Both ends of a range are included, so 0-99 is 100 bytes.
  EXPECT_EQ(part->body.size(), 100u);

  // What goes on the wire, and the worker's command line.
  auto echo = call(host, 0, 47800, "/v1/enhanced/echo?a=%20b", http::Method::Get, "bytes=1-2");
  ASSERT_TRUE(echo.has_value());
  // The "%20" has to arrive as written, neither decoded nor escaped again.
  EXPECT_EQ(echo->body.rfind("GET /v1/enhanced/echo?a=%20b HTTP/1.1\r\n", 0), 0u) << echo->body;
  EXPECT_NE(echo->body.find("Host: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(echo->body.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(echo->body.find("Range: bytes=1-2\r\n"), std::string::npos);
  const auto pid = host.worker_pid(0);
  ASSERT_TRUE(pid.has_value());
  const auto log = slurp(dir_->path() / "worker.log");
  // The worker is expected to run in its program's own folder. The path is made canonical because
  // the worker reports its current folder with links resolved.
  const auto cwd = fs::canonical(fs::path(KEEL_FAKE_WORKER).parent_path()).string();
  EXPECT_NE(log.find("pid=" + std::to_string(*pid) +
                     " port=" + std::to_string(host.resolve_target(0, 47800)->addr.port()) +
                     " companion=http://127.0.0.1:47800 parent=" + std::to_string(::getpid()) +
                     " cwd=" + cwd),
            std::string::npos)
      << log;
}

TEST_F(Link, RefusesRangeAndPathBytesThatCouldSplitTheRequest) {
  EnhancerHost host(config());
  // The cases are a line break in the range, a range of 300 characters, an empty range, a blank in
  // the path and a path without its leading slash.
  for (auto [path, range] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/v1/enhanced/echo", "bytes=0-1\r\nX-Evil: 1"},
           {"/v1/enhanced/echo", std::string(300, '1')},
           {"/v1/enhanced/echo", ""},
           {"/v1/enhanced/e cho", std::nullopt},
           {"v1/enhanced/echo", std::nullopt}}) {
    auto r = call(host, 0, 47800, path, http::Method::Get, range);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io->kind(), core::IoErrorKind::InvalidInput);
  }
  // The refusal comes before any worker is started.
  EXPECT_FALSE(host.worker_pid(0).has_value());
}

TEST_F(Link, RetriesWhileTheWorkerStartsAndGivesUpAfterTheWindow) {
  mode("late:400");
  {
    EnhancerHost host(config());
    // For the first 400 ms connections are refused, so this succeeds only if the host tries again.
    auto r = call(host, 0, 47800, "/v1/enhanced/status");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
  }
  // A worker that listens only after two hours: a call that kept retrying past the window
  // would hang the test, not fail refused.
  mode("late:7200000");
  auto cfg = config();
  cfg.start_window = 300ms;
  EnhancerHost host(cfg);
  auto r = call(host, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EnhancerError::Kind::Io);
  EXPECT_EQ(r.error().io->kind(), core::IoErrorKind::ConnectionRefused);
  // Past the window a refused connection fails at once; the live worker stays.
  const auto pid = host.worker_pid(0);
  auto again = call(host, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(again.has_value());
  // The same process as before: refused connections alone do not make the host replace a worker
  // that is alive.
  EXPECT_EQ(host.worker_pid(0), pid);
}

// A cold worker's probe and start come before the request's own limit: a first request whose
// limit is shorter than the probe still answers.
TEST_F(Link, AColdWorkersProbeAndStartAreNotTheRequestsTime) {
  ::setenv("FAKE_WORKER_PROBE_MS", "3000", 1);
  EnhancerHost host(config());
  // The variable is unset before an assertion can leave the test, so it does not slow the workers
  // of later tests.
  auto r = call(host, 0, 47800, "/v1/enhanced/i_x/index.m3u8", http::Method::Get, std::nullopt, 2s);
  ::unsetenv("FAKE_WORKER_PROBE_MS");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("#EXTM3U", 0), 0u);
}

TEST_F(Link, RespawnsAfterAPortChangeAndAfterSigkill) {
  core::testing::CapturedLog log;
  {
    EnhancerHost host(config());
    // The port here is the server's own, given to the worker as its companion address. It is part
    // of the worker's command line, so a change needs a new process.
    ASSERT_TRUE(call(host, 0, 1000, "/v1/enhanced/status").has_value());
    const auto first = *host.worker_pid(0);
    ASSERT_TRUE(call(host, 0, 1000, "/v1/enhanced/status").has_value());
    EXPECT_EQ(*host.worker_pid(0), first);

    ASSERT_TRUE(call(host, 0, 1001, "/v1/enhanced/status").has_value());
    const auto second = *host.worker_pid(0);
    EXPECT_NE(second, first);
    // The old worker has been waited for by the time the request is answered.
    EXPECT_FALSE(pid_exists(first));

    ::kill(second, SIGKILL);
    // Until the killed worker has ended, every thread of it: its socket closes on the way, and
    // on a loaded machine that takes a while.
    ASSERT_TRUE(core::testing::eventually([&] { return has_ended(second); }));
    // Nothing has told the host of the death, so this request has to find it, start another worker
    // and still succeed.
    auto r = call(host, 0, 1001, "/v1/enhanced/status");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto third = *host.worker_pid(0);
    EXPECT_NE(third, second);
    EXPECT_FALSE(pid_exists(second));
    EXPECT_EQ(zombie_children(), 0);
  }
  // Read after the host is gone, so the text also holds what was logged while it shut down.
  const auto text = log.text();
  EXPECT_NE(text.find("the enhancer worker exited; will respawn status=signal: 9 (SIGKILL) slot=0"),
            std::string::npos)
      << text;
}

TEST_F(Link, SlotsRetireAndShutDownLeavingNothingBehind) {
  // The runtime's reactor (epoll, its wake-up and timer descriptors) is made on first use.
  { asio::steady_timer reactor(io_); }
  // The baseline for the count at the end, taken once the loop's own descriptors exist.
  const auto fds = open_fds();
  pid_t a = 0;
  pid_t b = 0;
  {
    EnhancerHost host(config());
    ASSERT_TRUE(call(host, 0, 47800, "/v1/enhanced/status").has_value());
    ASSERT_TRUE(call(host, 1, 47800, "/v1/enhanced/status").has_value());
    a = *host.worker_pid(0);
    b = *host.worker_pid(1);
    EXPECT_EQ(host.running_slots(), (std::vector<unsigned>{0, 1}));
    host.retire(1);
    EXPECT_FALSE(pid_exists(b));
    EXPECT_EQ(host.running_slots(), std::vector<unsigned>{0});
    host.retire(0);
    EXPECT_FALSE(pid_exists(a));
    EXPECT_TRUE(host.running_slots().empty());
    // Retiring a slot that has no worker is allowed.
    host.retire(2);
    // The next request starts the slot's worker again; shutdown stops it.
    ASSERT_TRUE(call(host, 0, 47800, "/v1/enhanced/status").has_value());
    a = *host.worker_pid(0);
    host.shutdown();
    EXPECT_FALSE(pid_exists(a));
    EXPECT_TRUE(host.running_slots().empty());
    // Still usable after a shutdown.
    ASSERT_TRUE(call(host, 1, 47800, "/v1/enhanced/status").has_value());
    b = *host.worker_pid(1);
    auto slot2 = call(host, 2, 47800, "/v1/enhanced/status");
    // Slots 0 and 1 work and 2 does not. The error still carries the probe's text, although that
    // probe succeeded.
    ASSERT_FALSE(slot2.has_value());
    EXPECT_EQ(slot2.error().kind, EnhancerError::Kind::Unavailable);
    EXPECT_EQ(slot2.error().text, "probe ok: Test GPU VideoToolbox HEVC Main10 ready");
  }
  // Nothing stopped this worker by name; the host's destructor did.
  EXPECT_FALSE(pid_exists(b));
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(Link, WorkerTroubleMapsToTheClientsAnswers) {
  EnhancerHost host(config());
  mode("409");
  auto conflict = call(host, 0, 47800, "/v1/enhanced/i_x/seg/1");
  // At this level a 409 is an answer like any other; only into_api_response turns it into an error
  // for the client.
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->status, 409);
  auto c = api::enhanced::into_api_response(*conflict, http::Method::Get, "video/mp4");
  EXPECT_EQ(c.error().status, 409);
  EXPECT_EQ(c.error().message, "another enhanced stream replaced this one");

  mode("503");
  auto busy = call(host, 0, 47800, "/v1/enhanced/i_x/seg/1");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->retry_after, "1");
  auto b = api::enhanced::into_api_response(*busy, http::Method::Get, "video/mp4");
  EXPECT_EQ(b.error().status, 503);
  // The worker's text is passed on with a prefix and without its line end.
  EXPECT_EQ(b.error().message, "the enhancer: still preparing the title");

  mode("slow");
  // The worker waits two seconds, so the limit of 300 ms runs out after the connection is made.
  // The text differs from the connect timeout further down.
  auto slow =
      call(host, 0, 47800, "/v1/enhanced/i_x/seg/1", http::Method::Get, std::nullopt, 300ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().io->kind(), core::IoErrorKind::TimedOut);
  EXPECT_EQ(slow.error().text, "enhancer request timed out");
  auto s = api::enhanced::map_enhancer_error(slow.error());
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.message, "the PC's enhancer did not answer in time");

  mode("huge");
  auto huge = call(host, 0, 47800, "/v1/enhanced/i_x/seg/1");
  // The worker announces 100,000,000 bytes, sends three and ends the connection; that must be an
  // error and not a short body.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().io->kind(), core::IoErrorKind::Other);

  mode("drop");
  auto dropped = call(host, 0, 47800, "/v1/enhanced/i_x/seg/1");
  // A connection closed without a status line is an error too, not an empty answer.
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().io->kind(), core::IoErrorKind::Other);

  // A limit of zero has already run out at the connect, so the worker's mode plays no part.
  auto late = call(host, 0, 47800, "/v1/enhanced/status", http::Method::Get, std::nullopt, 0s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "enhancer connect timed out");

  auto cfg = config();
  cfg.fake_probe = "fail: broken";
  // A second host with its own probe verdict; the one above and its worker are not touched.
  EnhancerHost failing(cfg);
  auto off = call(failing, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(api::enhanced::map_enhancer_error(off.error()).message,
            "the PC's enhancer is not running (broken)");
  EXPECT_FALSE(failing.worker_pid(0).has_value());
}

TEST_F(Link, ConcurrentRequestsStartOneWorker) {
  core::testing::CapturedLog log;
  {
    EnhancerHost host(config());
    std::vector<std::future<Result>> calls;
    for (int i = 0; i < 8; ++i) {
      // All eight are launched before any result is awaited, so several can find the slot empty
      // while the first is still starting its worker.
      calls.push_back(asio::co_spawn(
          io_, host.request(0, 47800, 10s, http::Method::Get, "/v1/enhanced/status", {}),
          asio::use_future));
    }
    for (auto& f : calls) EXPECT_TRUE(f.get().has_value());
  }
  const auto text = log.text();
  std::size_t spawned = 0;
  for (auto at = text.find("spawned the enhancer worker"); at != std::string::npos;
       at = text.find("spawned the enhancer worker", at + 1)) {
    ++spawned;
  }
  EXPECT_EQ(spawned, 1u) << text;
}

TEST_F(Link, AWorkerThatDiesAtStartIsRespawnedAfterAPause) {
  mode("die");
  auto cfg = config();
  // Long beside the few milliseconds between the calls below, so a busy machine stays inside it.
  cfg.respawn_base = 3s;
  EnhancerHost host(cfg);
  auto first = call(host, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(first.has_value());
  // An Io error: a worker was started, but the connection to it failed. The second call below gets
  // Unavailable, as no worker was started for it.
  EXPECT_EQ(first.error().kind, EnhancerError::Kind::Io);
  // The host has to see the death first; otherwise the next call could still take the worker for a
  // live one.
  ASSERT_TRUE(core::testing::eventually([&] { return !host.is_worker_alive(0); }));
  // Within the pause no new worker starts.
  auto second = call(host, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, EnhancerError::Kind::Unavailable);
  EXPECT_FALSE(host.worker_pid(0).has_value());
  // After it a call starts a worker again.
  mode("ok");
  // Keeps the last result for the failure message. The 20 s allowed leave ample room beyond the
  // pause of 3 s.
  std::optional<Result> third;
  EXPECT_TRUE(core::testing::eventually(
      [&] {
        third = call(host, 0, 47800, "/v1/enhanced/status");
        return third->has_value();
      },
      20s))
      << third->error().text;
}

TEST_F(Link, AWorkerEndsWithTheProcessItWasToldToWatch) {
  // The worker sleeps before it listens, so port 1 is never bound and only has to be a positive
  // number.
  mode("late:30000");
  auto parent = jobs::process::LiveChild::start({"sleep", {"30"}, {}, {}});
  ASSERT_TRUE(parent.has_value());
  auto worker = jobs::process::LiveChild::start(
      {KEEL_FAKE_WORKER,
       {"--bind", "127.0.0.1", "--port", "1", "--companion", "http://127.0.0.1:1", "--parent-pid",
        std::to_string(parent->pid())},
       {},
       {}});
  ASSERT_TRUE(worker.has_value());
  // Gives the worker time to begin its watch before the watched process ends.
  std::this_thread::sleep_for(100ms);
  parent->kill_and_wait();
  std::optional<jobs::process::ExitStatus> end;
  ASSERT_TRUE(core::testing::eventually([&] {
    end = worker->try_wait().value();
    return end.has_value();
  })) << "the worker outlived the process it watched";
  // The worker's own early ends use 2, 3, 4 and 7, so 0 shows that the watch ended it.
  EXPECT_EQ(end->code, 0);
}

TEST_F(Link, UpstreamIsAskedWithoutAStartWindow) {
  auto cfg = config();
  // Nothing is expected to listen on this port, so the connection is refused at once.
  cfg.upstream = parse_socket_addr("127.0.0.1:1");
  // A window of hours: an upstream retried within it would hang the test, not fail refused.
  cfg.start_window = 2h;
  EnhancerHost host(cfg);
  auto r = call(host, 0, 47800, "/v1/enhanced/status");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io->kind(), core::IoErrorKind::ConnectionRefused);
  // A worker program is configured as well, but with an upstream address it is not started.
  EXPECT_FALSE(host.worker_pid(0).has_value());
}

}  // namespace
}  // namespace keel::server::enhancer
