// QUIC on loopback with the door's transport settings: handshake times (p50/p95), one 256 MiB
// answer on one stream beside one TCP connection, and the same bytes over 20 parallel streams of
// one connection beside 20 TCP connections, interleaved in the same run. As in the tunnel, the
// client asks and the server sends. Prints its figures; run by hand.
//
//   quic_bench [handshakes] [MiB] [pairs] [door|reno|cubic|bbr|bbr2] [quic] [gnutls] [streams=N]
//
// "door" (the default) keeps the door's controller. With "quic", only the QUIC side runs
// (`pairs` times): for a profiler. With "gnutls", packets are protected by GnuTLS alone, not the
// fast AES-GCM. `streams=N` sets the parallel streams (20; 0 leaves that part out).

#include <pthread.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keel/server/remote/door/paths.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "pairs.hpp"

namespace asio = boost::asio;
namespace quic = keel::transport::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 256 * 1024;

// A context run by its own thread for the life of the object.
struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    io.stop();
    thread.join();
  }
  // CPU seconds the thread has used: shows which side is the bottleneck, and is less disturbed
  // by a busy machine than the wall time.
  double cpu_seconds() {
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) {
      return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

// What the last QUIC answer's connection knew when its bytes were sent (the server thread writes
// it, the main thread reads it after a run).
struct LastStats {
  std::mutex mu;
  quic::ConnectionStats stats;
};

void end_sending(quic::Stream& s) { s.finish(); }
void end_sending(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The server's side, as the tunnel's: reads the size a client asks for (8 bytes), sends that many
// bytes and ends its half; then waits for the client's end.
template <class S>
asio::awaitable<void> answer(S s, std::shared_ptr<quic::Connection> conn, LastStats* last) {
  std::uint64_t size = 0;
  auto [rec, rn] =
      co_await asio::async_read(s, asio::buffer(&size, 8), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  std::vector<std::uint8_t> block(kBlock, 0x42);
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(kBlock, size - sent);
    auto [ec, wn] = co_await asio::async_write(s, asio::buffer(block.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sent += n;
  }
  end_sending(s);
  std::uint8_t rest = 0;
  co_await s.async_read_some(asio::buffer(&rest, 1), asio::as_tuple(asio::use_awaitable));
  if (conn) {
    std::lock_guard lock(last->mu);
    last->stats = conn->stats();
  }
}

asio::awaitable<void> quic_server(std::shared_ptr<quic::Endpoint> ep, LastStats* last) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    asio::co_spawn(
        ex,
        [conn = *c, last]() -> asio::awaitable<void> {
          if (!co_await conn->handshake()) co_return;
          for (;;) {
            auto s = co_await conn->accept_stream();
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(*s), conn, last),
                           asio::detached);
          }
        },
        asio::detached);
  }
}

asio::awaitable<void> tcp_server(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), answer(std::move(sock), nullptr, nullptr), asio::detached);
  }
}

// Asks for `size` bytes, reads them to the end, then ends its half; false when fewer or more
// came.
template <class S>
asio::awaitable<bool> fetch(S& s, std::uint64_t size) {
  auto [wec, wn] =
      co_await asio::async_write(s, asio::buffer(&size, 8), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return false;
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) {
      end_sending(s);
      co_return ec == asio::error::eof&& got == size;
    }
  }
}

// Fetches `each` bytes on every one of `all` at once; seconds until the last has all, or -1.
template <class S>
asio::awaitable<double> fetch_parallel(std::vector<S>& all, std::uint64_t each) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  // One thread runs the client: the counters need no lock.
  std::size_t left = all.size();
  bool failed = false;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (auto& s : all) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          if (!co_await fetch(s, each)) failed = true;
          if (--left == 0) done.cancel();
        },
        asio::detached);
  }
  if (left > 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (failed) co_return -1.0;
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double gbit(double mb_per_s) { return mb_per_s * 8 / 1000; }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string cc = argc > 4 ? argv[4] : "door";
  bool quic_only = false, gnutls_only = false;
  std::size_t streams = 20;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    quic_only = quic_only || arg == "quic";
    gnutls_only = gnutls_only || arg == "gnutls";
    if (arg.rfind("streams=", 0) == 0) streams = std::strtoul(arg.c_str() + 8, nullptr, 10);
  }
  if (mib < 1 || pairs < 1 || streams > 100) {
    std::fprintf(stderr,
                 "usage: quic_bench [handshakes] [MiB >= 1] [pairs >= 1] [cc] ... "
                 "[streams=0..100]\n");
    return 2;
  }

  // The tunnel's own settings (windows, keep-alive, controller), so the figures are the door's.
  quic::TransportSettings t = keel::server::remote::door::transport().settings;
  if (cc != "door") {
    t.congestion = cc == "reno"   ? quic::Congestion::Reno
                   : cc == "bbr"  ? quic::Congestion::Bbr
                   : cc == "bbr2" ? quic::Congestion::Bbr2
                                  : quic::Congestion::Cubic;
  }
  t.fast_aes_gcm = !gnutls_only;
  std::printf("packet protection: %s\n", gnutls_only ? "GnuTLS" : "fast AES-GCM where available");

  Runner server_run, client_run;
  const auto server_key = quic::SecretKey::generate();
  quic::EndpointConfig scfg{server_key};
  scfg.alpn = {"vorelan/tunnel/1"};
  scfg.transport = t;
  scfg.bind = {quic::UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  auto server = quic::Endpoint::bind(server_run.io.get_executor(), scfg);
  quic::EndpointConfig ccfg{quic::SecretKey::generate()};
  ccfg.server = false;
  ccfg.transport = t;
  ccfg.bind = {quic::UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  auto client = quic::Endpoint::bind(client_run.io.get_executor(), ccfg);
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  LastStats last_answer;
  asio::co_spawn(server_run.io, quic_server(*server, &last_answer), asio::detached);
  const auto addr = (*server)->local_endpoints().at(0);

  std::vector<double> times;
  for (int i = 0; i < handshakes; ++i) {
    auto f = asio::co_spawn(
        client_run.io,
        [&]() -> asio::awaitable<double> {
          const auto start = Clock::now();
          auto c = co_await (*client)->connect(addr, server_key.public_key(), "vorelan/tunnel/1");
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          if (!c) co_return -1.0;
          (*c)->close(0, "done");
          co_return ms;
        }(),
        asio::use_future);
    const double ms = f.get();
    if (ms < 0) {
      std::fprintf(stderr, "handshake failed\n");
      return 1;
    }
    times.push_back(ms);
  }
  std::printf("handshakes on loopback: %d, p50 %.3f ms, p95 %.3f ms\n", handshakes,
              percentile(times, 0.5), percentile(times, 0.95));

  asio::ip::tcp::acceptor acc(server_run.io,
                              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(server_run.io, tcp_server(acc), asio::detached);
  const auto tcp_addr = acc.local_endpoint();
  const std::size_t total = mib * 1024 * 1024;

  // `n` streams of one connection, `each` bytes on every one; the streams open before the clock
  // starts, as the TCP connections connect before it.
  auto quic_once = [&](std::size_t n, std::size_t each) -> double {
    auto f = asio::co_spawn(
        client_run.io,
        [&]() -> asio::awaitable<double> {
          auto c = co_await (*client)->connect(addr, server_key.public_key(), "vorelan/tunnel/1");
          if (!c) co_return -1.0;
          std::vector<quic::Stream> all;
          for (std::size_t i = 0; i < n; ++i) {
            auto s = co_await (*c)->open_stream();
            if (!s) co_return -1.0;
            all.push_back(std::move(*s));
          }
          const double secs = co_await fetch_parallel(all, each);
          (*c)->close(0, "done");
          co_return secs;
        }(),
        asio::use_future);
    return f.get();
  };
  auto tcp_once = [&](std::size_t n, std::size_t each) -> double {
    auto f = asio::co_spawn(
        client_run.io,
        [&]() -> asio::awaitable<double> {
          std::vector<asio::ip::tcp::socket> all;
          for (std::size_t i = 0; i < n; ++i) {
            asio::ip::tcp::socket sock(client_run.io);
            auto [ec] = co_await sock.async_connect(tcp_addr, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return -1.0;
            sock.set_option(asio::ip::tcp::no_delay(true));
            all.push_back(std::move(sock));
          }
          co_return co_await fetch_parallel(all, each);
        }(),
        asio::use_future);
    return f.get();
  };

  // CPU nanoseconds per byte of the sending and the receiving thread, per side.
  struct Cpu {
    double sender = 0, receiver = 0;
  };
  Cpu quic_cpu, tcp_cpu;
  auto measured = [&](auto once, Cpu& cpu) {
    return [&, once]() -> double {
      const double s0 = server_run.cpu_seconds(), c0 = client_run.cpu_seconds();
      const double secs = once(1, total);
      cpu.sender = (server_run.cpu_seconds() - s0) * 1e9 / static_cast<double>(total);
      cpu.receiver = (client_run.cpu_seconds() - c0) * 1e9 / static_cast<double>(total);
      return secs;
    };
  };
  keel::bench::PairFigures figures;
  const double mb = static_cast<double>(total) / 1e6;
  if (quic_only) {
    for (int i = 0; i < pairs; ++i) {
      const double q = measured(quic_once, quic_cpu)();
      if (q < 0) return 1;
      std::printf("QUIC %.1f MB/s; CPU ns/byte sender/receiver %.2f/%.2f\n", mb / q,
                  quic_cpu.sender, quic_cpu.receiver);
    }
    (*client)->close();
    (*server)->close();
    acc.close();
    return 0;
  }
  const bool ok = keel::bench::interleave(
      pairs, measured(quic_once, quic_cpu), measured(tcp_once, tcp_cpu),
      [&](int pair, bool quic_first, double q, double tcp) {
        figures.add(mb / q, mb / tcp);
        std::printf(
            "pair %d (%s first): QUIC %.1f MB/s, TCP %.1f MB/s; CPU ns/byte sender/receiver: "
            "QUIC %.2f/%.2f, TCP %.2f/%.2f\n",
            pair, quic_first ? "QUIC" : "TCP", mb / q, mb / tcp, quic_cpu.sender, quic_cpu.receiver,
            tcp_cpu.sender, tcp_cpu.receiver);
      });
  if (!ok) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  // The server notes its figures when the client's end reaches it, just after the run.
  quic::ConnectionStats last;
  for (int wait = 0; wait < 200 && last.stream_bytes_sent < total; ++wait) {
    {
      std::lock_guard lock(last_answer.mu);
      last = last_answer.stats;
    }
    if (last.stream_bytes_sent < total) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf(
      "last QUIC sender (the server): %llu datagrams of up to %llu bytes, %llu stream bytes, "
      "smoothed RTT %.1f us, congestion window %llu, %llu probe time-outs\n",
      static_cast<unsigned long long>(last.datagrams_sent),
      static_cast<unsigned long long>(last.max_udp_payload),
      static_cast<unsigned long long>(last.stream_bytes_sent),
      static_cast<double>(last.smoothed_rtt.count()) / 1e3,
      static_cast<unsigned long long>(last.congestion_window),
      static_cast<unsigned long long>(last.pto_count));
  std::printf(
      "one %zu MiB stream, congestion %s: QUIC %.1f MB/s (%.2f Gbit/s), TCP %.1f MB/s (%.2f "
      "Gbit/s); QUIC/TCP %s\n",
      mib, cc.c_str(), figures.median_ours(), gbit(figures.median_ours()), figures.median_theirs(),
      gbit(figures.median_theirs()), figures.ratio_text().c_str());
  if (streams > 0) {
    // The same bytes spread over the streams, in whole blocks.
    const std::size_t each = (total / streams + kBlock - 1) / kBlock * kBlock;
    const double all_mb = static_cast<double>(each * streams) / 1e6;
    keel::bench::PairFigures parallel;
    const bool all_ok = keel::bench::interleave(
        pairs, [&] { return quic_once(streams, each); }, [&] { return tcp_once(streams, each); },
        [&](int pair, bool quic_first, double q, double tcp) {
          parallel.add(all_mb / q, all_mb / tcp);
          std::printf(
              "pair %d (%s first): %zu streams QUIC %.1f MB/s, %zu connections TCP %.1f "
              "MB/s\n",
              pair, quic_first ? "QUIC" : "TCP", streams, all_mb / q, streams, all_mb / tcp);
        });
    if (!all_ok) {
      std::fprintf(stderr, "a parallel transfer failed\n");
      return 1;
    }
    std::printf(
        "%zu parallel streams of %zu KiB, congestion %s: QUIC %.1f MB/s (%.2f Gbit/s) in total "
        "on one connection, TCP %.1f MB/s (%.2f Gbit/s) over %zu connections; QUIC/TCP %s\n",
        streams, each / 1024, cc.c_str(), parallel.median_ours(), gbit(parallel.median_ours()),
        parallel.median_theirs(), gbit(parallel.median_theirs()), streams,
        parallel.ratio_text().c_str());
  }
  (*client)->close();
  (*server)->close();
  acc.close();
  return 0;
}
