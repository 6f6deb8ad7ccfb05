// A pull from away over a rate-limited path whose router loses its link for 20 s, as a device
// on a flaky uplink sees it. The test makes three network namespaces (home, router, away) joined
// by veth pairs, shapes home's uplink with a token bucket (100 Mbit/s, 50 ms queue) and runs a
// copy of itself in home: there the door serves a long answer and door_client pulls it from
// away. Nothing leaves the namespaces, and they are removed when the test ends.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "door_rig.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/waiting.hpp"

namespace keel::server::remote::door {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;
using core::testing::eventually;
using core::testing::run_tool;
using testing::Device;
using testing::DoorOptions;
using testing::DoorRig;
using namespace std::chrono_literals;

constexpr const char* kInsideEnv = "KEEL_OUTAGE_INSIDE";
constexpr const char* kHomeAddress = "10.78.1.1";
constexpr const char* kAwayAddress = "10.78.2.2";
constexpr std::size_t kBody = 40 * 1024 * 1024;
// Written into the tunnel beyond the send window (16 MiB): that much reached the device.
constexpr std::uint64_t kCutAfter = 16 * 1024 * 1024 + 4 * 1024 * 1024;
constexpr auto kOutage = 20s;

enum class Cut { MidTransfer, BeforeTheAnswer };

bool on_path(const std::string& tool) {
  return run_tool({"sh", "-c", "command -v " + tool}).exit_code == 0;
}

std::string body_pattern() {
  std::string s(kBody, '\0');
  for (std::size_t i = 0; i < kBody; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return s;
}

// Home (the door) and away (the device) on /30s of their own, a router between them.
class Namespaces {
 public:
  Namespaces()
      : home_("okh" + std::to_string(::getpid())),
        router_("okr" + std::to_string(::getpid())),
        away_("oka" + std::to_string(::getpid())) {}
  ~Namespaces() {
    for (const auto& name : {home_, router_, away_}) {
      const auto pids = run_tool({"ip", "netns", "pids", name});
      std::istringstream in(pids.out);
      for (pid_t pid = 0; in >> pid;) {
        if (pid > 1) ::kill(pid, SIGKILL);
      }
      run_tool({"ip", "netns", "del", name});
    }
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  /// The error text when the system refuses.
  std::optional<std::string> create() {
    for (const auto& name : {home_, router_, away_}) {
      run_tool({"ip", "netns", "del", name});  // one left by a killed run of the same pid
      const auto added = run_tool({"ip", "netns", "add", name});
      if (added.exit_code != 0) return "ip netns add failed: " + added.err;
    }
    const std::vector<std::vector<std::string>> steps{
        {"ip", "-n", home_, "link", "add", "oh0", "type", "veth", "peer", "name", "or0", "netns",
         router_},
        {"ip", "-n", router_, "link", "add", "or1", "type", "veth", "peer", "name", "oa0", "netns",
         away_},
        {"ip", "-n", home_, "addr", "add", std::string(kHomeAddress) + "/30", "dev", "oh0"},
        {"ip", "-n", router_, "addr", "add", "10.78.1.2/30", "dev", "or0"},
        {"ip", "-n", router_, "addr", "add", "10.78.2.1/30", "dev", "or1"},
        {"ip", "-n", away_, "addr", "add", std::string(kAwayAddress) + "/30", "dev", "oa0"},
        {"ip", "-n", home_, "link", "set", "lo", "up"},
        {"ip", "-n", away_, "link", "set", "lo", "up"},
        {"ip", "-n", home_, "link", "set", "oh0", "up"},
        {"ip", "-n", router_, "link", "set", "or0", "up"},
        {"ip", "-n", router_, "link", "set", "or1", "up"},
        {"ip", "-n", away_, "link", "set", "oa0", "up"},
        {"ip", "-n", home_, "route", "add", "default", "via", "10.78.1.2"},
        {"ip", "-n", away_, "route", "add", "default", "via", "10.78.2.1"},
        {"ip", "netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        // What the door sends waits in a 50 ms queue and leaves at 100 Mbit/s.
        {"tc", "-n", home_, "qdisc", "add", "dev", "oh0", "root", "tbf", "rate", "100mbit", "burst",
         "64kb", "latency", "50ms"}};
    for (const auto& step : steps) {
      const auto r = run_tool(step);
      if (r.exit_code != 0) return step[0] + " " + step[3] + " " + step[4] + " failed: " + r.err;
    }
    return std::nullopt;
  }

  keel::core::testing::ToolResult run_inside(const fs::path& self, const std::string& test) {
    return run_tool(
        {"ip", "netns", "exec", home_, "env", std::string(kInsideEnv) + "=" + router_ + "," + away_,
         self.string(), "--gtest_filter=" + test},
        {.time_limit = 180s});
  }

 private:
  std::string home_, router_, away_;
};

// GCC 12 takes the coroutine frame's own operator delete for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// "/test/outage" answers the pattern; while `hold` is set it waits to answer until the link is
// down, so that not one byte of the answer went out before the cut.
class OutageRoute final : public http::Layer {
 public:
  struct Shared {
    std::atomic<bool> hold{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> cut{false};
  };
  OutageRoute(http::ServicePtr inner, std::shared_ptr<Shared> shared,
              std::shared_ptr<const std::string> body)
      : Layer(std::move(inner)), shared_(std::move(shared)), body_(std::move(body)) {}
  asio::awaitable<http::Response> call(http::Request& req) const override {
    if (req.path() != "/test/outage") co_return co_await inner_->call(req);
    shared_->asked = true;
    auto ex = co_await asio::this_coro::executor;
    while (shared_->hold && !shared_->cut) {
      asio::steady_timer poll(ex, 10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    http::Response res;
    res.headers.set("Content-Type", "application/octet-stream");
    res.body = http::Body::stream(std::make_unique<Pieces>(body_));
    co_return res;
  }

 private:
  // The body in pieces, so that the tunnel's count of sent bytes grows as they go.
  class Pieces final : public http::BodySource {
   public:
    explicit Pieces(std::shared_ptr<const std::string> body) : body_(std::move(body)) {}
    std::optional<std::uint64_t> size() const override { return body_->size(); }
    asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
      const auto piece = std::string_view(*body_).substr(at_, 64 * 1024);
      at_ += piece.size();
      co_return piece;
    }

   private:
    std::shared_ptr<const std::string> body_;
    std::size_t at_ = 0;
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::string> body_;
};
#pragma GCC diagnostic pop

std::uint64_t tunnel_bytes_sent(DoorRig& rig) {
  std::uint64_t sent = 0;
  for (const auto& client : rig.serving.server.registry->snapshot()) {
    for (const auto& c : client.connections) sent += c.bytes_sent;
  }
  return sent;
}

void link(const std::string& router, const char* state) {
  const auto r = run_tool({"ip", "-n", router, "link", "set", "or1", state});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// In home: the door, the device's pull from away, and the cut.
void pull_through_the_outage(Cut cut, const std::string& router, const std::string& away) {
  const auto body = std::make_shared<const std::string>(body_pattern());
  auto shared = std::make_shared<OutageRoute::Shared>();
  shared->hold = cut == Cut::BeforeTheAnswer;
  DoorRig rig(DoorOptions{.outside = true,
                          .wrap =
                              [shared, body](http::ServicePtr router) {
                                return std::make_shared<OutageRoute>(std::move(router), shared,
                                                                     body);
                              },
                          .bind = asio::ip::make_address(kHomeAddress)});
  const Device device = Device::make();
  rig.pair(device);
  rig.at_home = false;
  const fs::path out = rig.data.path() / "reply.bin";
  auto argv = rig.client_argv(
      device, "vorelan/tunnel/1",
      {"--send", "GET /test/outage HTTP/1.1\r\nHost: door\r\n\r\n", "--out", out.string()});
  argv.insert(argv.begin(), {"ip", "netns", "exec", away});
  auto pulled =
      std::async(std::launch::async, [argv] { return run_tool(argv, {.time_limit = 150s}); });

  if (cut == Cut::BeforeTheAnswer) {
    ASSERT_TRUE(eventually([&] { return shared->asked.load(); }, 30s));
  } else {
    ASSERT_TRUE(eventually([&] { return tunnel_bytes_sent(rig) >= kCutAfter; }, 60s));
    ASSERT_LT(tunnel_bytes_sent(rig), kBody) << "the answer was all written before the cut";
  }
  link(router, "down");
  shared->cut = true;
  std::this_thread::sleep_for(kOutage);  // the outage is what is under test
  link(router, "up");

  const auto r = pulled.get();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string reply = core::testing::slurp(out);
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << r.out;
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(reply.compare(head_end + 4, std::string::npos, *body) == 0)
      << "the body came back with " << reply.size() - head_end - 4 << " of " << kBody << " bytes";
}

void run_in_namespaces(Cut cut) {
  if (const char* inside = std::getenv(kInsideEnv)) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string names(inside);
    const auto comma = names.find(',');
    pull_through_the_outage(cut, names.substr(0, comma), names.substr(comma + 1));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  for (const char* tool : {"ip", "tc", "sysctl"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  Namespaces ns;
  if (auto refused = ns.create()) GTEST_SKIP() << "no shaped namespaces here: " << *refused;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto inside =
      ns.run_inside(self, std::string(info->test_suite_name()) + "." + info->name());
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out << inside.err;
}

// The door's data fills the congestion window when the link goes; nothing comes back for 20 s.
TEST(DoorOutage, APullGoesOnAfterTheRoutersLinkWasDownForTwentySeconds) {
  run_in_namespaces(Cut::MidTransfer);
}

// The request arrived; the whole first flight of the answer is lost.
TEST(DoorOutage, AnAnswerStartedWhileTheLinkWasDownArrivesWhole) {
  run_in_namespaces(Cut::BeforeTheAnswer);
}

}  // namespace
}  // namespace keel::server::remote::door
