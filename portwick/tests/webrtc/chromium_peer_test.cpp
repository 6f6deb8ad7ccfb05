// Headless Chromium against the real Portwick. Portwick offers no loopback candidates, so the
// test makes a network namespace holding a veth pair on a private /30 and runs a copy of itself
// in it: there this copy plays the server's side of the frame link and serves the page that
// drives the browser over loopback HTTP. Nothing leaves the namespace, and it is removed when
// the test ends.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "portwick/testing/fake_stun.hpp"
#include "portwick/testing/frame_client.hpp"
#include "portwick/testing/portwick_process.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = keel::jobs::process;
using keel::core::testing::run_tool;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kInsideEnv = "PORTWICK_WEBRTC_INSIDE";
constexpr const char* kToken = "webrtc-test-token";
constexpr std::size_t kBig = 200000;
// The transfer goes as the server's body frames do: 61,440 bytes of body and a 5-byte head.
constexpr std::size_t kTransferMessage = 61445;

bool on_path(const std::string& tool) {
  return run_tool({"sh", "-c", "command -v " + tool}).exit_code == 0;
}

// A namespace with one veth pair on 10.201.77.0/30, both ends inside it, and loopback up.
class NetNamespace {
 public:
  NetNamespace() : name_("pwrtc" + std::to_string(::getpid())) {}
  ~NetNamespace() {
    if (!created_) return;
    const auto pids = run_tool({"ip", "netns", "pids", name_});
    std::istringstream in(pids.out);
    for (pid_t pid = 0; in >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
    run_tool({"ip", "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  /// The error text when the system refuses.
  std::optional<std::string> create() {
    run_tool({"ip", "netns", "del", name_});  // one left by a killed run of the same pid
    const auto added = run_tool({"ip", "netns", "add", name_});
    if (added.exit_code != 0) return "ip netns add failed: " + added.err;
    created_ = true;
    const std::vector<std::vector<std::string>> steps{
        {"link", "add", "pwa0", "type", "veth", "peer", "name", "pwb0"},
        {"addr", "add", "10.201.77.1/30", "dev", "pwa0"},
        {"addr", "add", "10.201.77.2/30", "dev", "pwb0"},
        {"link", "set", "lo", "up"},
        {"link", "set", "pwa0", "up"},
        {"link", "set", "pwb0", "up"}};
    for (const auto& step : steps) {
      std::vector<std::string> argv{"ip", "-n", name_};
      argv.insert(argv.end(), step.begin(), step.end());
      const auto r = run_tool(argv);
      if (r.exit_code != 0) return "ip " + step[0] + " " + step[1] + " failed: " + r.err;
    }
    return std::nullopt;
  }

  /// Makes the path between the veth addresses (their traffic runs over the namespace's
  /// loopback) drop every UDP datagram whose IP packet holds 1,280 bytes or more: only the
  /// packets every path must carry get through. Such datagrams go to a class whose token bucket
  /// holds less than any of them, which drops them (this kernel may have no drop action).
  std::optional<std::string> narrow() {
    std::vector<std::vector<std::string>> steps{
        {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "20gbit"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "20gbit"},
        {"qdisc", "add", "dev", "lo", "parent", "1:20", "tbf", "rate", "20gbit", "burst", "1000",
         "limit", "1000"}};
    // IP total lengths from 1,280 up, as value and mask pairs.
    for (const auto& [value, mask] :
         std::vector<std::pair<const char*, const char*>>{{"0x0500", "0xff00"},
                                                          {"0x0600", "0xfe00"},
                                                          {"0x0800", "0xf800"},
                                                          {"0x1000", "0xf000"},
                                                          {"0x2000", "0xe000"},
                                                          {"0x4000", "0xc000"},
                                                          {"0x8000", "0x8000"}}) {
      steps.push_back({"filter", "add", "dev", "lo",    "parent", "1:",       "protocol", "ip",
                       "prio",   "1",   "u32", "match", "ip",     "protocol", "17",       "0xff",
                       "match",  "u16", value, mask,    "at",     "2",        "flowid",   "1:20"});
    }
    for (const auto& step : steps) {
      std::vector<std::string> argv{"tc", "-n", name_};
      argv.insert(argv.end(), step.begin(), step.end());
      const auto r = run_tool(argv);
      if (r.exit_code != 0) return "tc " + step[0] + " failed: " + r.err;
    }
    return std::nullopt;
  }

  keel::core::testing::ToolResult run_inside(const fs::path& self, const std::string& test) {
    return run_tool({"ip", "netns", "exec", name_, "env", std::string(kInsideEnv) + "=1",
                     self.string(), "--gtest_filter=" + test},
                    {.time_limit = 120s});
  }

 private:
  std::string name_;
  bool created_ = false;
};

std::string pattern(std::size_t n, unsigned mul, unsigned mod) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul) % mod);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The page's side: GET /page.html, POST /offer (answered through `answer`), POST /result.
class PageServer {
 public:
  PageServer(std::string page, std::function<std::string(std::string)> answer)
      : page_(std::move(page)), answer_(std::move(answer)), acceptor_(io_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    thread_.join();
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::future<std::string> result() { return result_.get_future(); }
  /// How the page saw its channel end.
  std::future<std::string> ended() { return ended_.get_future(); }
  /// The page's own count of the transfer: "bytes=N ms=M".
  std::future<std::string> transferred() { return transferred_.get_future(); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      const std::size_t head_len = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const std::string head = all.substr(0, head_len);
      std::string body = all.substr(head_len);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(s, asio::buffer(rest), ec);
        body += rest;
      }
      std::string status = "200 OK";
      std::string type = "text/plain";
      std::string out;
      if (head.starts_with("GET /page.html")) {
        type = "text/html";
        out = page_;
      } else if (head.starts_with("POST /offer ")) {
        type = "application/json";
        out = answer_(body);
      } else if (head.starts_with("POST /result ")) {
        if (!reported_) {
          reported_ = true;
          result_.set_value(body);
        }
      } else if (head.starts_with("POST /transferred ")) {
        if (!transferred_said_) {
          transferred_said_ = true;
          transferred_.set_value(body);
        }
      } else if (head.starts_with("POST /ended ")) {
        if (!ended_said_) {
          ended_said_ = true;
          ended_.set_value(body);
        }
      } else {
        status = "404 Not Found";
      }
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(out.size()) +
                                "\r\nConnection: close\r\n\r\n" + out;
      asio::write(s, asio::buffer(reply), ec);
    }
  }

  std::string page_;
  std::function<std::string(std::string)> answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::promise<std::string> result_;
  bool reported_ = false;
  std::promise<std::string> ended_;
  bool ended_said_ = false;
  std::promise<std::string> transferred_;
  bool transferred_said_ = false;
};

// What the server's side saw on the frame link.
struct Seen {
  std::string answer;
  std::vector<std::string> selected;
  std::optional<std::string> request;
  std::optional<std::string> big;
  std::vector<std::string> stats;
  bool link_ended = false;
  std::chrono::steady_clock::duration ended_after{};
  std::string error;
};

// How the session ends once the page has reported: the server sends a message past the
// browser's limit, or the browser is killed and only the silence of its peer tells Portwick.
// Transfer first moves many MiB to the page, which times them, and then closes.
// ServerClosesUnderLoss closes while data is on its way to the page and UDP datagrams drop.
enum class Ending { Oversize, BrowserKilled, ServerCloses, ServerClosesUnderLoss, Transfer };

// Drops every UDP datagram that arrives in this namespace (on or off), as a browser's full
// receive buffer does. On the input side, so that senders see no error.
std::optional<std::string> drop_udp(bool on) {
  const std::vector<std::vector<std::string>> steps =
      on ? std::vector<std::vector<
               std::string>>{{"nft", "add", "table", "inet", "pwdrop"},
                             {"nft", "add", "chain", "inet", "pwdrop", "in",
                              "{ type filter hook input priority 0 ; policy accept ; }"},
                             {"nft", "add", "rule", "inet", "pwdrop", "in", "meta", "l4proto",
                              "udp", "drop"}}
         : std::vector<std::vector<std::string>>{{"nft", "delete", "table", "inet", "pwdrop"}};
  for (const auto& step : steps) {
    const auto r = run_tool(step);
    if (r.exit_code != 0) return step[1] + " failed: " + r.err;
  }
  return std::nullopt;
}

// How long datagrams keep dropping after Portwick has closed the link (and sent its first
// ABORT into the loss).
constexpr auto kLossAfterClose = 1s;

// The transfer's size in MiB: PORTWICK_TRANSFER_MIB, 64 without it.
std::size_t transfer_mib() {
  const char* given = std::getenv("PORTWICK_TRANSFER_MIB");
  const long mib = given != nullptr ? std::atol(given) : 0;
  return mib > 0 && mib <= 4096 ? static_cast<std::size_t>(mib) : 64;
}

// Portwick's processor time so far (user and system), from /proc.
std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(line.substr(close + 2));
  std::string field;
  // Fields 3 to 13, then utime and stime.
  for (int i = 3; i <= 13 && in >> field; ++i) {
  }
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return std::chrono::duration<double>((utime + stime) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// "bytes=N ms=M" as the page reports it.
std::optional<std::pair<std::uint64_t, double>> read_transferred(const std::string& text) {
  std::uint64_t bytes = 0;
  double ms = 0;
  if (std::sscanf(text.c_str(), "bytes=%lu ms=%lf", &bytes, &ms) != 2 || ms <= 0)
    return std::nullopt;
  return std::make_pair(bytes, ms);
}

void browser_round_trip(Ending ending) {
  keel::core::testing::TempDir dir("portwick-webrtc-");
  // Two STUN servers on the namespace's far end, the first dead: the answer still carries the
  // reflexive candidate that the second one maps.
  std::optional<testing::FakeStun> dead_stun;
  std::optional<testing::FakeStun> live_stun;
  std::string stun;
  if (ending == Ending::Oversize) {
    dead_stun.emplace(false, "10.201.77.2");
    live_stun.emplace(true, "10.201.77.2");
    stun = dead_stun->setting() + "," + live_stun->setting();
  }
  auto portwick = testing::PortwickProcess::start(PORTWICK_EXE, kToken, stun);
  ASSERT_TRUE(portwick) << portwick.error();
  testing::FrameClient link(portwick->port());

  Seen seen;
  std::promise<void> answered;
  std::once_flag answered_once;
  auto set_answered = [&] { std::call_once(answered_once, [&] { answered.set_value(); }); };
  auto answered_future = answered.get_future();
  PageServer page(read_file(PORTWICK_PAGE), [&](std::string offer) {
    link.send_hello(kToken, offer);
    auto frame = link.read();
    if (frame && frame->type == FrameType::Answer) seen.answer = frame->payload;
    set_answered();
    return seen.answer;
  });

  std::promise<void> page_done;
  auto page_done_future = page_done.get_future().share();
  std::promise<void> transfer_done;
  auto transfer_done_future = transfer_done.get_future();
  const std::uint64_t transfer_bytes =
      ending == Ending::Transfer ? std::uint64_t{transfer_mib()} << 20 : 0;
  // The page counts towards this; a transfer it never reaches keeps it quiet.
  const std::uint64_t page_transfer =
      ending == Ending::ServerClosesUnderLoss ? std::uint64_t{1} << 50 : transfer_bytes;
  std::chrono::duration<double> cpu_from{};
  std::thread server([&] {
    answered_future.wait();
    if (seen.answer.empty()) return;
    while (!seen.request || !seen.big) {
      auto frame = link.read();
      if (!frame) {
        seen.error = frame.error().text();
        return;
      }
      if (frame->type == FrameType::SelectedAddress) seen.selected.push_back(frame->payload);
      if (frame->type != FrameType::Data) continue;
      if (!seen.request) {
        seen.request = frame->payload;
        link.send(FrameType::Data, "answer-1");
      } else {
        seen.big = frame->payload;
        link.send(FrameType::Data, pattern(kBig, 7, 256));
      }
    }
    page_done_future.wait();
    const auto from = std::chrono::steady_clock::now();
    // Above the browser's 262,144-byte limit: refused, and the link ends.
    if (ending == Ending::Oversize) link.send(FrameType::Data, std::string(300000, 'x'));
    if (ending == Ending::Transfer) {
      cpu_from = cpu_time(portwick->pid());
      const std::string message = pattern(kTransferMessage, 13, 256);
      for (std::uint64_t left = transfer_bytes; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, message.size()));
        link.send(FrameType::Data, std::string_view(message).substr(0, n));
        left -= n;
      }
      transfer_done_future.wait();
    }
    if (ending == Ending::ServerClosesUnderLoss) {
      if (auto refused = drop_udp(true)) {
        seen.error = *refused;
        return;
      }
      // Less than Portwick's high-water mark, so it reads on to the end of the link while
      // nothing reaches the page.
      const std::string message = pattern(kTransferMessage, 13, 256);
      for (int i = 0; i < 32; ++i) link.send(FrameType::Data, message);
      link.shutdown_send();
      for (;;) {
        auto frame = link.read();
        if (!frame) {
          seen.link_ended = frame.error().code == FrameErrc::EndOfStream;
          break;
        }
      }
      std::this_thread::sleep_for(kLossAfterClose);
      if (auto refused = drop_udp(false)) seen.error = *refused;
      return;
    }
    if (ending == Ending::ServerCloses || ending == Ending::Transfer) {
      link.close();
      seen.link_ended = true;
      return;
    }
    for (;;) {
      auto frame = link.read();
      if (!frame) {
        seen.link_ended = frame.error().code == FrameErrc::EndOfStream;
        seen.ended_after = std::chrono::steady_clock::now() - from;
        return;
      }
      if (frame->type == FrameType::Stats) seen.stats.push_back(frame->payload);
    }
  });

  auto chromium = process::LiveChild::start(
      {"chromium",
       {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-extensions",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--user-data-dir=" + (dir / "profile").string(),
        "http://127.0.0.1:" + std::to_string(page.port()) +
            "/page.html?transfer=" + std::to_string(page_transfer)},
       std::nullopt,
       std::nullopt},
      {.stderr_file = dir / "chromium.log", .stdout_to_file = true});
  ASSERT_TRUE(chromium) << chromium.error().text();

  auto result = page.result();
  const bool reported = result.wait_for(90s) == std::future_status::ready;
  const std::string outcome = reported ? result.get() : "the page never reported";
  if (ending == Ending::BrowserKilled) chromium->kill_and_wait();
  auto ended = page.ended();
  page_done.set_value();
  set_answered();  // the server thread waits for it also when no offer came
  std::string transferred;
  std::chrono::duration<double> cpu_used{};
  if (ending == Ending::Transfer) {
    auto counted = page.transferred();
    transferred = outcome == "ok" && counted.wait_for(100s) == std::future_status::ready
                      ? counted.get()
                      : "the page never counted the transfer";
    cpu_used = cpu_time(portwick->pid()) - cpu_from;
    transfer_done.set_value();
  }
  std::string how_ended;
  const bool server_closes =
      ending == Ending::ServerCloses || ending == Ending::ServerClosesUnderLoss;
  if (server_closes && outcome == "ok") {
    // The browser learns from Portwick that the server ended the session: its channel closes
    // before ICE calls the connection disconnected (about 7 s later), which is all the page
    // would learn otherwise.
    how_ended = ended.wait_for(60s) == std::future_status::ready ? ended.get() : "never told";
  }
  if (ending != Ending::BrowserKilled) chromium->kill_and_wait();
  if (outcome != "ok") portwick->close_stdin();
  server.join();

  EXPECT_EQ(outcome, "ok") << read_file(dir / "chromium.log");
  // The answer offers only the veth addresses: no loopback, no link-local.
  EXPECT_NE(seen.answer.find("10.201.77."), std::string::npos) << seen.answer;
  EXPECT_EQ(seen.answer.find("127.0.0.1 "), std::string::npos) << seen.answer;
  EXPECT_NE(seen.answer.find("a=end-of-candidates"), std::string::npos);
  if (dead_stun) {
    EXPECT_NE(seen.answer.find(" 203.0.113.7 4242 typ srflx"), std::string::npos) << seen.answer;
    // Nothing waits for the silent server to have counted its request: wait for it here.
    EXPECT_TRUE(keel::core::testing::eventually([&] { return dead_stun->requests() >= 1; }));
    EXPECT_GE(live_stun->requests(), 2) << "asked by Portwick, then by the ICE agent";
  }
  EXPECT_EQ(seen.request, std::optional<std::string>("request-1"));
  ASSERT_TRUE(seen.big);
  EXPECT_EQ(seen.big->size(), kBig);
  EXPECT_TRUE(*seen.big == pattern(kBig, 1, 251));
  ASSERT_FALSE(seen.selected.empty());
  EXPECT_TRUE(seen.selected.front().starts_with("10.201.77.")) << seen.selected.front();
  EXPECT_TRUE(seen.link_ended) << seen.error;
  if (server_closes) {
    EXPECT_EQ(how_ended, "channel closed") << "the browser was told only by ICE";
  }
  if (ending == Ending::Transfer) {
    const auto counted = read_transferred(transferred);
    ASSERT_TRUE(counted) << transferred;
    EXPECT_EQ(counted->first, transfer_bytes);
    const double seconds = counted->second / 1000;
    std::printf("web door transfer: %zu MiB in %.2f s, %.0f Mbit/s; Portwick used %.2f s of CPU\n",
                transfer_mib(), seconds, 8.0 * static_cast<double>(counted->first) / seconds / 1e6,
                cpu_used.count());
    std::fflush(stdout);
  }
  if (ending == Ending::BrowserKilled) {
    // Consent checks on the selected pair end a silent peer's session in about 30 s; the
    // namespace run's limit bounds the wait.
    std::cout << "the killed browser's link ended after "
              << std::chrono::duration_cast<std::chrono::seconds>(seen.ended_after).count()
              << " s\n";
  }
}

enum class Path { Wide, Narrow };

void run_in_namespace(Ending ending, Path path = Path::Wide) {
  if (std::getenv(kInsideEnv) != nullptr) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    browser_round_trip(ending);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  for (const char* tool : {"ip", "chromium"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (path == Path::Narrow && !on_path("tc")) GTEST_SKIP() << "tc is not installed";
  if (ending == Ending::ServerClosesUnderLoss && !on_path("nft")) {
    GTEST_SKIP() << "nft is not installed";
  }
  NetNamespace ns;
  if (auto refused = ns.create()) GTEST_SKIP() << "no network namespace here: " << *refused;
  if (path == Path::Narrow) {
    if (auto refused = ns.narrow()) GTEST_SKIP() << "no packet filter here: " << *refused;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto inside =
      ns.run_inside(self, std::string(info->test_suite_name()) + "." + info->name());
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out << inside.err;
  for (const char* line : {"the killed browser's link ended after", "web door transfer:"}) {
    const auto said = inside.out.find(line);
    if (said != std::string::npos)
      std::cout << inside.out.substr(said, inside.out.find('\n', said) - said) << "\n";
  }
}

TEST(Chromium, DataChannelRequestsGetTheServersAnswerWholeThroughPortwick) {
  run_in_namespace(Ending::Oversize);
}

// The server ends a session (the device was removed, the door rebuilt): the browser's data
// channel closes at once.
TEST(Chromium, WhenTheServerEndsTheSessionTheBrowsersChannelCloses) {
  run_in_namespace(Ending::ServerCloses);
}

// The device is removed while data is on its way to the browser and datagrams drop (a browser
// that receives fast drops them from its full receive buffer): the channel still closes.
TEST(Chromium, WhenTheServerEndsTheSessionUnderPacketLossTheBrowsersChannelCloses) {
  run_in_namespace(Ending::ServerClosesUnderLoss);
}

// Many MiB from the server to the page, as a large answer's body frames travel; prints the rate
// the page measured (PORTWICK_TRANSFER_MIB sets the size).
TEST(Chromium, ATransferOfManyMegabytesReachesThePageWhole) { run_in_namespace(Ending::Transfer); }

// Portwick sends larger packets only once probes of that size came through: on a path that
// carries none of them, fragmented or whole, it keeps to the size every path carries.
TEST(Chromium, OnAPathThatDropsLargePacketsTheTransferStillArrivesWhole) {
  run_in_namespace(Ending::Transfer, Path::Narrow);
}

// A browser that vanishes (killed, or off the network) answers no consent check: Portwick ends
// its link, so the server drops the session instead of keeping it for many minutes.
TEST(Chromium, AKilledBrowsersLinkEndsWhenItStopsAnsweringConsentChecks) {
  run_in_namespace(Ending::BrowserKilled);
}

}  // namespace
}  // namespace portwick
