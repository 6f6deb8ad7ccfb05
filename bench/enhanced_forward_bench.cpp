// A 12 MiB media segment fetched straight from a fake enhancer worker (keel_fake_worker, run by
// the real enhancer host) and through the server's enhanced-stream route, in one run: the
// median time of each, the median of the pair ratios with their spread (goal at most 1.2), and
// the server's peak memory per forwarded request in flight (goal at most one segment).
//   enhanced_forward_bench [rounds=15] [concurrent=4]
// Rounds are interleaved pairs (the side that goes first alternates); each fetch is one GET on
// a fresh connection, timed from connect to the last byte, the same way on both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.hpp"
#include "keel/core/clock.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/status.hpp"
#include "keel/transport/listeners.hpp"
#include "pairs.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kc = keel::core;
namespace ks = keel::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSegment = 12 * 1024 * 1024;
constexpr const char* kItem = "i_aaaaaaaaaaaaaaaa";

class OneTitle final : public ks::LibraryPort {
 public:
  std::shared_ptr<const kc::library::LibrarySnapshot> snap;
  std::shared_ptr<const kc::library::LibrarySnapshot> snapshot() const override { return snap; }
  kc::Result<ks::ApplyOutcome> apply(kc::library::Observation) override {
    return tl::unexpected(kc::Error::unimplemented("bench"));
  }
  ks::ProgressMap progress() const override { return {}; }
};

struct Fetched {
  std::string status_line;  // empty when nothing came back
  std::size_t body = 0;
};

// One GET on a fresh loopback connection; the body is read and dropped.
Fetched fetch(std::uint16_t port, const std::string& path) {
  Fetched out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      out.body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      out.body = head.size() - end - 4;
      head.resize(end);
    }
  }
  ::close(fd);
  out.status_line = head.substr(0, head.find("\r\n"));
  return out;
}

bool whole(const Fetched& f) {
  return f.status_line.rfind("HTTP/1.1 200", 0) == 0 && f.body == kSegment;
}

// What came back instead of the segment, for the message that ends the run.
std::string what_came(const Fetched& f) {
  if (f.status_line.empty()) return "no answer";
  return "\"" + f.status_line + "\" with " + std::to_string(f.body) + " body bytes";
}

// The process's peak resident memory so far, in bytes.
std::size_t peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 15;
  const int concurrent = argc > 2 ? std::stoi(argv[2]) : 4;
  if (rounds < 1 || concurrent < 1) return 2;

  const fs::path dir =
      fs::temp_directory_path() / ("keel-forward-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::string bytes(kSegment, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(dir / "seg0.m4s", std::ios::binary) << bytes;
  }
  ::setenv("FAKE_WORKER_DIR", dir.c_str(), 1);
  ::setenv("FAKE_WORKER_CONTROL", (dir / "mode").c_str(), 1);

  // Two shared threads and two connection loops, as the host lays its runtime out.
  keel::bench::BenchRuntime runtime(2, 2);
  asio::io_context& io = runtime.io();

  kc::Settings settings;
  settings.network.port = 0;
  kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx(
      std::make_shared<const kc::Settings>(settings));
  auto registry = keel::transport::ConnectionRegistry::with_events(kc::SystemClock::make(),
                                                                   kc::EventBus::make());
  auto state =
      std::make_shared<ks::api::ApiState>(ks::api::ApiState{kc::SystemClock::make(), registry});
  auto library = std::make_shared<OneTitle>();
  kc::dto::ItemRecord item{.id = *kc::dto::ItemId::parse(kItem)};
  kc::dto::PartRecord part{.id = *kc::dto::PartId::parse("p_aaaaaaaaaaaaaaaa")};
  part.playable.mode = kc::dto::ServingMode::Direct;
  item.parts.push_back(part);
  library->snap = std::make_shared<const kc::library::LibrarySnapshot>(
      1, 0, std::vector<kc::dto::ItemRecord>{item});
  state->library = library;
  ks::enhancer::HostConfig cfg;
  cfg.exe = KEEL_FAKE_WORKER;
  cfg.fake_probe = "ok: bench";
  auto host = std::make_shared<ks::enhancer::EnhancerHost>(cfg);
  state->workers = host;

  keel::transport::listeners::Binder binder{
      nullptr,          settings_tx.subscribe(), ks::api::build_router(state),
      registry,         std::chrono::seconds(5), std::chrono::milliseconds(1500),
      io.get_executor()};
  runtime.give_loops(binder);
  auto bound = binder.bind_tcp(*settings_tx.get());
  if (!bound) {
    std::cerr << bound.error() << "\n";
    return 1;
  }
  const std::uint16_t server_port = bound->address.port();
  ks::ServerStatus status;
  status.address = bound->address;
  kc::WatchSender<ks::ServerStatus> status_tx(status);
  state->status.emplace(status_tx.subscribe());
  const std::string via = std::string("/v1/enhanced/") + kItem + "/seg/0";
  const std::string direct = std::string("/v1/enhanced/") + kItem + "/seg/0.m4s";

  // The first request starts the worker; its address is then known.
  if (const auto first = fetch(server_port, via); !whole(first)) {
    std::cerr << "the forwarded segment did not arrive whole: " << what_came(first) << "\n";
    std::_Exit(1);
  }
  auto target = host->resolve_target(0, server_port);
  if (!target) std::_Exit(1);
  const std::uint16_t worker_port = target->addr.port();

  // Ours is the forwarded fetch, theirs the direct one: the ratio is forwarded / direct.
  const auto timed = [](std::uint16_t port, const std::string& path) {
    const auto t0 = Clock::now();
    const auto got = fetch(port, path);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!whole(got)) {
      std::cerr << "a fetch came back short: " << what_came(got) << "\n";
      return -1.0;
    }
    return s;
  };
  keel::bench::PairFigures ms;
  const bool ok = keel::bench::interleave(
      rounds, [&] { return timed(server_port, via); }, [&] { return timed(worker_port, direct); },
      [&](int, bool, double f, double d) { ms.add(f * 1000, d * 1000); });
  if (!ok) std::_Exit(1);

  if (std::getenv("BENCH_PAUSE")) {
    std::printf("server %u worker %u\n", server_port, worker_port);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("BENCH_PAUSE"))));
  }
  // Peak memory counts from here: "5" resets the process's high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = peak_rss();
  std::vector<std::thread> clients;
  for (int i = 0; i < concurrent; ++i) {
    clients.emplace_back([&] { (void)fetch(server_port, via); });
  }
  for (auto& c : clients) c.join();
  const std::size_t after = peak_rss();

  std::printf("segment: %zu bytes, %d interleaved pairs, a fresh connection per fetch\n", kSegment,
              rounds);
  std::printf("direct from the worker:     %8.2f ms (median)\n", ms.median_theirs());
  std::printf("forwarded by the server:    %8.2f ms (median)\n", ms.median_ours());
  std::printf("forwarded / direct: %s (goal <= 1.20)\n", ms.ratio_text().c_str());
  std::printf(
      "peak memory growth for %d requests in flight: %.1f MiB, %.2f segments each "
      "(goal <= 1)\n",
      concurrent, static_cast<double>(after - before) / (1024.0 * 1024.0),
      static_cast<double>(after - before) / concurrent / static_cast<double>(kSegment));

  bound->stop.stop();
  host->shutdown();
  runtime.stop();
  fs::remove_all(dir);
  return 0;
}
