// The Plex part relay beside fetching the same file from the Plex Media Server directly, in one
// run: a fake Plex Media Server on 127.0.0.1 serves a sparse file with sendfile and byte
// ranges, the server's real listener relays /v1/plex/parts/{part}/file.mp4 from it, and one
// loopback client reads the whole file and 2 MiB ranges both ways. Prints MB/s of each road
// (best of the rounds) and the relay/direct ratio.
//   plex_part_bench [MiB (512)] [rounds (5)] [server threads (2)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.hpp"
#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/transport/listeners.hpp"
#include "support/fake_peer.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kc = keel::core;
namespace ks = keel::server;

namespace {

// The one media path the fake server answers. The direct reads request it, and the hub is given it
// as the part's key, so both roads end at the same bytes.
constexpr std::string_view kPartKey = "/library/parts/1/1700000000/file.mp4";

// send may accept only some of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Used both in the identity answer and in the server saved in the hub, so that the two match.
constexpr std::string_view kMachineId = "m1";

// A Plex Media Server that proves its machine id at "/identity" and knows one part: GET and
// HEAD with "bytes=a-b" ranges, the body sent with sendfile from `file`, which all connections
// share (sendfile keeps no file position).
bool serve_part(int file, std::uint64_t size, const ks::testing::PeerRequest& r,
                ks::testing::PeerStream& out) {
  if (r.target == "/identity") {
    const std::string body =
        R"({"MediaContainer":{"machineIdentifier":")" + std::string(kMachineId) + R"("}})";
    return out.write(ks::testing::answer(200, "OK", body));
  }
  // The zero Content-Length tells the client that no body follows, so it need not wait for one.
  if (r.target != kPartKey) return out.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  std::uint64_t first = 0;
  // Both ends are inclusive, as in the HTTP range syntax; without a Range header they span the
  // whole file.
  std::uint64_t last = size - 1;
  const auto range = r.header("range");
  const bool ranged = range && range->starts_with("bytes=");
  if (ranged) {
    const auto spec = range->substr(6);
    first = std::stoull(spec.substr(0, spec.find('-')));
    const auto b = spec.substr(spec.find('-') + 1);
    // An open end such as "bytes=100-" leaves last at the end of the file, and an end beyond the
    // file is cut back to it.
    if (!b.empty()) last = std::min<std::uint64_t>(std::stoull(b), last);
  }
  // The + 1 follows from the inclusive ends: "bytes=0-0" is one byte and "bytes=0-2097151" is 2
  // MiB.
  const std::uint64_t length = last - first + 1;
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " +
          std::to_string(length) + "\r\n";
  if (ranged) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(size) + "\r\n";
  }
  head += "\r\n";
  if (!out.write(head)) return false;
  // A HEAD request stops after the headers, which still announce the length a GET would send.
  return r.method == "HEAD" || out.write_file(file, first, length);
}

// One keep-alive loopback connection that GETs and throws the bytes away.
class Reader {
 public:
  explicit Reader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
    buf_.resize(1 << 18);
  }
  ~Reader() { ::close(fd_); }

  // The body's length; throws unless the answer is 200 or 206 with a Content-Length.
  std::uint64_t get(std::string_view path,
                    std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    // The request carries no Connection header, and HTTP/1.1 keeps the connection open by default,
    // so the next get can use the same socket.
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (range) {
      req += "Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second) +
             "\r\n";
    }
    req += "\r\n";
    if (!send_all(fd_, req)) throw std::runtime_error("send failed");
    std::string head;
    std::size_t end;
    // The headers may arrive in several pieces, or together with the start of the body. Everything
    // received is gathered in pending_ until the blank line that ends the headers appears.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      pending_.append(buf_.data(), static_cast<std::size_t>(n));
    }
    head = pending_.substr(0, end);
    // Removes the headers and the four bytes of the blank line, leaving any body bytes that came
    // with them.
    pending_.erase(0, end + 4);
    if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.1 206")) {
      throw std::runtime_error("unexpected answer: " + head.substr(0, head.find('\r')));
    }
    const auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) throw std::runtime_error("no Content-Length");
    // 16 is the length of "Content-Length: " with its space, and stoull stops at the carriage
    // return. The search is case-sensitive, so a server has to spell the header this way.
    const std::uint64_t length = std::stoull(head.substr(cl + 16));
    // Counts the body bytes that came with the headers. The limit of length keeps anything after
    // this body in pending_ for the next answer.
    std::uint64_t got = std::min<std::uint64_t>(pending_.size(), length);
    pending_.erase(0, got);
    while (got < length) {
      // Never asks for more than the rest of this body, so the next answer's headers are not read
      // and thrown away here. With 100,000 bytes left, the 262,144-byte buffer is filled only to
      // 100,000.
      const auto want = std::min<std::uint64_t>(buf_.size(), length - got);
      const auto n = ::recv(fd_, buf_.data(), want, 0);
      if (n <= 0) throw std::runtime_error("body cut short");
      got += static_cast<std::uint64_t>(n);
    }
    return length;
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet used, carried from one get to the next.
  std::string pending_;
  std::vector<char> buf_;
};

using Clock = std::chrono::steady_clock;

// MB/s of reading the whole file `times` times over one connection.
double whole_file(std::uint16_t port, std::string_view path, int times) {
  // Connects before the clock starts, so connection setup is not part of the rate.
  Reader r(port);
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < times; ++i) bytes += r.get(path, std::nullopt);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // A megabyte here is 1 << 20 bytes: two reads of 512 MiB in one second give 1024.
  return static_cast<double>(bytes) / (1 << 20) / s;
}

// MB/s of `count` random ranges of `kRange` bytes over one connection.
double ranges(std::uint16_t port, std::string_view path, std::uint64_t size, int count,
              std::uint64_t kRange = 2u << 20) {
  Reader r(port);
  // The constant seed makes every call with the same size, count and kRange ask for the same
  // offsets, so the direct and relayed runs do equal work.
  std::mt19937_64 rng(7);
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Picks a whole block, so a range starts on a multiple of kRange and ends inside the file;
    // size must hold at least one block. With 512 MiB and 2 MiB ranges there are 256 blocks, and a
    // draw of 300 selects block 44.
    const std::uint64_t first = (rng() % (size / kRange)) * kRange;
    bytes += r.get(path, std::pair{first, first + kRange - 1});
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes) / (1 << 20) / s;
}

}  // namespace

int main(int argc, char** argv) {
  // Makes a write to a closed connection fail with an error instead of ending the process;
  // sendfile has no flag like MSG_NOSIGNAL for that.
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const int threads = argc > 3 ? std::stoi(argv[3]) : 2;
  const std::uint64_t size = mib << 20;

  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/plex-part-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  const fs::path file = dir / "film.mp4";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so the file reads as zeros and takes almost
    // no disk space.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }

  const int part = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (part < 0) return 1;
  // The callback holds part and size by reference, and requests share the one descriptor, so it
  // has to stay open until the last request is done.
  ks::testing::FakePeer pms([&](const ks::testing::PeerRequest& r, ks::testing::PeerStream& out) {
    return serve_part(part, size, r, out);
  });
  const std::string pms_base = pms.base();

  auto hub = std::make_shared<ks::plex::PlexHub>(std::nullopt, "bench", "bench");
  hub->with_state([&](ks::plex::HubState& s) {
    s.token = "acct";
    // Points the hub at the fake server's address, so the relay fetches from the server that the
    // direct reads use.
    s.server = ks::plex::SavedServer{std::string(kMachineId), "Bench", pms_base, "pms-token", {}};
  });
  ks::plex::Metadata title;
  title.rating_key = "1";
  // Creates one media entry holding one part. Its id, 1, is the number in the relay path below,
  // and its key is the path on the fake server.
  title.media.emplace_back().parts.emplace_back();
  title.media[0].parts[0].id = 1;
  title.media[0].parts[0].key = std::string(kPartKey);
  hub->facts().remember_parts(title, false);

  kc::Settings settings;
  // Port 0 lets the system choose a free port; the real one is read from server->address after
  // binding.
  settings.network.port = 0;
  kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx(
      std::make_shared<const kc::Settings>(settings));
  // The host's layout: the shared threads and as many connection loops.
  keel::bench::BenchRuntime runtime(threads, threads);
  asio::io_context& io = runtime.io();
  auto clock = kc::SystemClock::make();
  auto registry = keel::transport::ConnectionRegistry::with_events(clock, kc::EventBus::make());
  auto state = std::make_shared<ks::api::ApiState>(ks::api::ApiState{clock, registry});
  state->plex = hub;
  keel::transport::listeners::Binder binder{
      nullptr,          settings_tx.subscribe(),  ks::api::build_router(state),
      registry,         std::chrono::seconds(30), std::chrono::milliseconds(1500),
      io.get_executor()};
  runtime.give_loops(binder);
  auto server = binder.bind_tcp(settings);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  const std::uint16_t port = server->address.port();
  const std::string relay = "/v1/plex/parts/1/file.mp4";

  // Warm both roads (page cache, pooled upstream connection).
  whole_file(pms.port(), kPartKey, 1);
  whole_file(port, relay, 1);

  // The default 512 MiB gives 256 ranges, as many bytes as the file holds; small files still get
  // 64 so that the timing is not too short.
  const int range_count = static_cast<int>(std::max<std::uint64_t>(64, mib / 2));
  double direct_whole = 0, relay_whole = 0, direct_ranges = 0, relay_ranges = 0;
  for (int i = 0; i < rounds; ++i) {
    // These are rates, so the best round is the largest. The two roads take turns within a round,
    // which spreads a slow spell on the machine over both.
    direct_whole = std::max(direct_whole, whole_file(pms.port(), kPartKey, 2));
    relay_whole = std::max(relay_whole, whole_file(port, relay, 2));
    direct_ranges = std::max(direct_ranges, ranges(pms.port(), kPartKey, size, range_count));
    relay_ranges = std::max(relay_ranges, ranges(port, relay, size, range_count));
  }
  // Per-request cost: the mean time of a 64 KiB range.
  constexpr std::uint64_t kSmall = 64u << 10;
  const int small_count = 200;
  const auto ms_of = [&](double mb_per_s) {
    // Turns a rate back into the mean time of one range: 64 KiB is 0.0625 MB, so 625 MB/s means
    // 0.1 ms.
    return static_cast<double>(kSmall) / (1 << 20) / mb_per_s * 1000.0;
  };
  double direct_small = 0, relay_small = 0;
  for (int i = 0; i < rounds; ++i) {
    direct_small = std::max(direct_small, ranges(pms.port(), kPartKey, size, small_count, kSmall));
    relay_small = std::max(relay_small, ranges(port, relay, size, small_count, kSmall));
  }
  std::printf("plex part relay, %llu MiB file, best of %d rounds, %d server threads\n",
              static_cast<unsigned long long>(mib), rounds, threads);
  // The ratio is relay over direct, so a value below 1 means the relay is slower.
  std::printf("  whole file:     direct %8.1f MB/s   relay %8.1f MB/s   ratio %.2fx\n",
              direct_whole, relay_whole, relay_whole / direct_whole);
  std::printf("  2 MiB ranges:   direct %8.1f MB/s   relay %8.1f MB/s   ratio %.2fx\n",
              direct_ranges, relay_ranges, relay_ranges / direct_ranges);
  std::printf("  64 KiB ranges:  direct %8.3f ms       relay %8.3f ms       per request\n",
              ms_of(direct_small), ms_of(relay_small));

  server->stop.stop();
  // Moves the server's contents out, so server is not to be used after this; the port was copied
  // earlier.
  auto task = std::move(*server).into_drain();
  // The drain runs as a coroutine on io while main blocks on its future, so the runtime has to
  // keep running until this returns and is stopped afterwards.
  asio::co_spawn(io, task.wait(), asio::use_future).wait();
  runtime.stop();
  ::close(part);
  fs::remove_all(dir);
  return 0;
}
