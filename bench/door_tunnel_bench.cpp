// The remote door's tunnel on loopback beside plain loopback TCP, both serving one router
// through the same connection loop: requests per second on one persistent connection, and one
// 64 MiB answer body. The door side is the real accept loop and tunnel (a paired device at
// home, one QUIC stream carrying HTTP/1.1); the TCP side is the loop a local listener runs.
// Sides are interleaved; connection set-up is outside the timing on both. Run by hand.
//
//   door_tunnel_bench [requests] [MiB] [pairs]

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/remote/door/endpoint.hpp"
#include "keel/server/remote/door/paths.hpp"
#include "keel/server/remote/door/tunnel.hpp"
#include "keel/transport/quic/identity.hpp"
#include "keel/transport/serve.hpp"
#include "pairs.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = keel::transport::http;
namespace quic = keel::transport::quic;
namespace door = keel::server::remote::door;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 1 MiB, the most that one call of Filler::next hands out.
constexpr std::size_t kPiece = 1 << 20;

// A context run by its own threads for the life of the object.
struct Runner {
  explicit Runner(int threads) {
    // The threads start in the constructor's body, when io and work already exist, so run() finds
    // a work guard and does not return at once.
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    work.reset();
    // stop() makes run() return even with handlers still queued; the joins then make sure that no
    // thread uses io when it is destroyed.
    io.stop();
    for (auto& t : pool) t.join();
  }
  // CPU seconds the threads have used: shows whether a side is the bottleneck.
  double cpu_seconds() {
    // The sum runs from each thread's start, so a caller takes a reading before and after a run
    // and subtracts. Time spent blocked does not count.
    double sum = 0;
    for (auto& t : pool) {
      clockid_t id{};
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) {
        // A thread whose clock cannot be read adds nothing to the sum.
        continue;
      }
      sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return sum;
  }
  // Declared before work, which is built from it; members are initialised in this order.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

// A body of `size` bytes in pieces of 1 MiB.
class Filler final : public http::BodySource {
 public:
  // The piece is filled once and handed out again and again, so making the body costs next to
  // nothing beside sending it.
  explicit Filler(std::uint64_t size) : size_(size), piece_(kPiece, 'v') {}
  std::optional<std::uint64_t> size() const override { return size_; }
  // Hands out the next piece, cut to what is left: a size of 2.5 MiB gives 1 MiB, 1 MiB, 0.5 MiB
  // and then empty views. The view points into piece_, so it is valid only while this object
  // lives.
  asio::awaitable<tl::expected<std::string_view, keel::core::IoError>> next() override {
    const auto n = std::min<std::uint64_t>(kPiece, size_ - at_);
    at_ += n;
    co_return std::string_view(piece_.data(), n);
  }

 private:
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::string piece_;
};

// The one router of both sides: a small answer and a large one.
class BenchRouter final : public http::Service {
 public:
  explicit BenchRouter(std::uint64_t big) : big_(big) {}
  asio::awaitable<http::Response> call(http::Request& req) const override {
    // Each request for the large body gets its own Filler, because the read position is kept in
    // it. Any other target gets the small JSON answer.
    if (req.target == "/big") {
      http::Response r;
      r.body = http::Body::stream(std::make_unique<Filler>(big_));
      co_return r;
    }
    co_return http::Response::json(R"({"hello":"door"})");
  }

 private:
  std::uint64_t big_;
};

// One GET on a persistent connection; the body's length, or -1.
template <class S>
asio::awaitable<std::int64_t> fetch(S& s, beast::flat_buffer& buf, std::vector<char>& chunk,
                                    const char* target) {
  // Version 11 is HTTP/1.1, where a connection stays open by default, so the next request can use
  // the same one.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  auto [wec, wn] = co_await bhttp::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return -1;
  bhttp::response_parser<bhttp::buffer_body> p;
  // Beast limits a response body to 8 MiB by default, which the default 64 MiB body would exceed.
  p.body_limit(boost::none);
  auto [hec, hn] =
      co_await bhttp::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
  if (hec || p.get().result_int() != 200) co_return -1;
  std::int64_t got = 0;
  while (!p.is_done()) {
    // The parser writes into the memory the body points at and moves these fields on as it goes,
    // so they are set again before each read.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    // need_buffer only says that the chunk is full while the body goes on; the next pass offers
    // the chunk again.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return -1;
    // After the read, size holds the room left: of 262,144 bytes with 62,144 left, 200,000 were
    // received. The data itself is dropped.
    got += static_cast<std::int64_t>(chunk.size() - p.get().body().size);
  }
  co_return got;
}

// `requests` small GETs, then (when `big`) one large one; seconds, or -1.
template <class S>
asio::awaitable<double> timed(S& s, int requests, std::uint64_t big) {
  // The chunk and buf serve the whole run. buf has to outlive a single fetch, since a read may
  // take in bytes beyond what the parser has used.
  std::vector<char> chunk(256 * 1024);
  beast::flat_buffer buf;
  // Beast reads into the room the buffer has, but at least 512 bytes: without room it would
  // read 512 bytes per call, and the client, not the transport, would set the pace.
  buf.reserve(chunk.size());
  const auto start = Clock::now();
  // A big of 0 selects the small GETs, sent one after another, each waiting for its answer; any
  // other value fetches the one large body and nothing else.
  if (big == 0) {
    for (int i = 0; i < requests; ++i) {
      if (co_await fetch(s, buf, chunk, "/v1/hello") < 0) co_return -1.0;
    }
  } else if (co_await fetch(s, buf, chunk, "/big") != static_cast<std::int64_t>(big)) {
    // Reached when the fetch failed with -1 and also when the body had the wrong length, so a
    // short transfer does not count as a fast one.
    co_return -1.0;
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts connections until the acceptor fails or is closed, and gives each one the same kind of
// service and HTTP loop a local listener uses.
asio::awaitable<void> tcp_server(tcp::acceptor& acc, http::ServicePtr router,
                                 std::shared_ptr<keel::transport::ConnectionRegistry> registry,
                                 keel::core::StopSignal stop) {
  for (;;) {
    // The server's context has two threads. A strand for each connection keeps that connection's
    // handlers from running at the same time.
    auto strand = asio::make_strand(acc.get_executor());
    auto [ec, sock] = co_await acc.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Turns off Nagle's algorithm, which could hold a small answer back until earlier data is
    // acknowledged and so distort the request rate.
    sock.set_option(tcp::no_delay(true));
    // Enters the connection in the registry; the guard's context supplies the service's connection
    // data and the byte counters.
    auto guard = std::make_shared<keel::transport::ConnectionGuard>(
        registry->register_tcp(sock.remote_endpoint()));
    auto service = keel::transport::serve::connection_service(router, guard->context());
    auto serving = keel::transport::serve::serve_http(std::move(sock), service, stop, {},
                                                      guard->context().bytes);
    // The completion handler holds the guard, so the guard lives until serving has ended. How the
    // serving ended is ignored.
    asio::co_spawn(strand, std::move(serving),
                   [guard](std::exception_ptr, keel::transport::serve::ServeEnd) {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
  // atoi and strtoull return 0 for text that is not a number, so such an argument ends here with
  // the usage line.
  if (requests < 1 || mib < 1 || mib > 4096 || pairs < 3) {
    std::fprintf(stderr, "usage: door_tunnel_bench [requests >= 1] [MiB 1..4096] [pairs >= 3]\n");
    return 2;
  }
  // MiB to bytes: 64 << 20 is 67,108,864.
  const std::uint64_t big = mib << 20;
  // The tunnel's path events would interleave with the figures.
  spdlog::set_level(spdlog::level::warn);

  // Both sides use these same two server threads and one client thread, so neither has more
  // processor threads to work with.
  Runner server_run(2), client_run(1);
  keel::core::testing::TempDir data("keel-door-bench-");
  auto clock = keel::core::SystemClock::make();
  auto hub = keel::server::remote::RemoteHub::make(data.path(), clock);
  auto registry =
      keel::transport::ConnectionRegistry::with_events(clock, keel::core::EventBus::make());
  auto router = std::make_shared<BenchRouter>(big);
  keel::core::StopSignal stop;

  // The device: paired, and at home on loopback.
  const auto device = quic::SecretKey::generate();
  // The hub has to know the device's key before the client connects with it; main therefore waits
  // for the join to finish.
  auto joining = asio::co_spawn(
      server_run.io,
      hub->join(quic::key_text(device.public_key()), "Bench", keel::server::remote::DeviceKind::Tv),
      asio::use_future);
  if (!joining.get()) {
    std::fprintf(stderr, "pairing the bench device failed\n");
    return 1;
  }
  door::DoorContext ctx;
  ctx.display_name = [] { return std::string("Bench PC"); };
  ctx.hub = hub;
  ctx.router = router;
  ctx.registry = registry;
  ctx.stop = stop;
  // Counts a loopback address as home, which is where the bench client connects from.
  ctx.home_test = [](const asio::ip::address& a) { return a.is_loopback(); };
  ctx.lobbies = door::LobbyPermits::make();
  // Port 0 lets the system choose a free port; the real address is read from the endpoint once it
  // is bound.
  ctx.bind = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  auto bound = door::bind_endpoint(server_run.io.get_executor(), *hub, ctx.bind);
  if (!bound) {
    std::fprintf(stderr, "the door did not bind: %s\n", bound.error().c_str());
    return 1;
  }
  auto endpoint = *bound;
  // The future is kept so that main can wait for the accept loop to end after the stop signal.
  auto served = asio::co_spawn(asio::make_strand(server_run.io), door::serve(endpoint, ctx),
                               asio::use_future);
  const auto door_addr = endpoint->local_endpoints().at(0);

  tcp::acceptor acc(server_run.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Gets the same router, registry and stop signal as the door, so the transport is what differs
  // between the sides.
  asio::co_spawn(server_run.io, tcp_server(acc, router, registry, stop), asio::detached);
  const auto tcp_addr = acc.local_endpoint();

  // The client uses the key that was paired above, and the door's own transport settings.
  quic::EndpointConfig ccfg{device};
  ccfg.server = false;
  ccfg.transport = door::transport().settings;
  ccfg.bind = {quic::UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  auto client = quic::Endpoint::bind(client_run.io.get_executor(), ccfg);
  if (!client) {
    std::fprintf(stderr, "the client did not bind\n");
    return 1;
  }

  // Each run: a fresh connection (not timed), then the timed requests on it.
  auto door_once = [&](std::uint64_t body) {
    auto f = asio::co_spawn(
        client_run.io,
        [&]() -> asio::awaitable<double> {
          auto c = co_await (*client)->connect(door_addr, endpoint->id(), "vorelan/tunnel/1");
          if (!c) co_return -1.0;
          auto s = co_await (*c)->open_stream();
          if (!s) co_return -1.0;
          // The time is taken inside timed, so finishing the stream and closing the connection are
          // not in it.
          const double secs = co_await timed(*s, requests, body);
          s->finish();
          (*c)->close(0, "done");
          co_return secs;
        }(),
        asio::use_future);
    return f.get();
  };
  auto tcp_once = [&](std::uint64_t body) {
    auto f = asio::co_spawn(
        client_run.io,
        [&]() -> asio::awaitable<double> {
          tcp::socket sock(client_run.io);
          auto [ec] = co_await sock.async_connect(tcp_addr, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return -1.0;
          // The client's half of the same setting that tcp_server makes on its sockets.
          sock.set_option(tcp::no_delay(true));
          co_return co_await timed(sock, requests, body);
        }(),
        asio::use_future);
    return f.get();
  };

  keel::bench::PairFigures rates;
  bool ok = keel::bench::interleave(
      pairs, [&] { return door_once(0); }, [&] { return tcp_once(0); },
      [&](int pair, bool door_first, double d, double t) {
        // Seconds become rates: 2000 requests in 0.5 s are 4000 requests per second.
        rates.add(requests / d, requests / t);
        std::printf("pair %d (%s first): door %.0f req/s, TCP %.0f req/s\n", pair,
                    door_first ? "door" : "TCP", requests / d, requests / t);
      });
  if (!ok) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  keel::bench::PairFigures bodies;
  // Decimal megabytes, unlike the MiB argument: 64 MiB are about 67.1 MB, so a body that takes 0.1
  // s runs at about 671 MB/s.
  const double mb = static_cast<double>(big) / 1e6;
  // CPU nanoseconds per body byte of the server's threads and the client's, per side.
  struct Cpu {
    double server = 0, client = 0;
  };
  Cpu door_cpu, tcp_cpu;
  // Wraps a run so that it also notes the processor time used around it. For 64 MiB, 0.1 s of
  // processor time is about 1.49 ns per byte. The readings enclose the whole of once, so
  // connection set-up is in these figures though not in the returned seconds.
  auto measured = [&](auto once, Cpu& cpu) {
    return [&, once]() -> double {
      const double s0 = server_run.cpu_seconds(), c0 = client_run.cpu_seconds();
      const double secs = once(big);
      // The sum over both server threads. Each run overwrites the last values, so the report
      // prints those of its own pair.
      cpu.server = (server_run.cpu_seconds() - s0) * 1e9 / static_cast<double>(big);
      cpu.client = (client_run.cpu_seconds() - c0) * 1e9 / static_cast<double>(big);
      return secs;
    };
  };
  ok = keel::bench::interleave(
      pairs, measured(door_once, door_cpu), measured(tcp_once, tcp_cpu),
      [&](int pair, bool door_first, double d, double t) {
        bodies.add(mb / d, mb / t);
        std::printf(
            "pair %d (%s first): door %.1f MB/s (%.3f s), TCP %.1f MB/s (%.3f s); CPU ns/byte "
            "server/client: door %.2f/%.2f, TCP %.2f/%.2f\n",
            pair, door_first ? "door" : "TCP", mb / d, d, mb / t, t, door_cpu.server,
            door_cpu.client, tcp_cpu.server, tcp_cpu.client);
      });
  if (!ok) {
    std::fprintf(stderr, "a body transfer failed\n");
    return 1;
  }
  std::printf("%d requests on one connection: door %.0f req/s, TCP %.0f req/s; door/TCP %s\n",
              requests, rates.median_ours(), rates.median_theirs(), rates.ratio_text().c_str());
  std::printf("one %llu MiB body: door %.1f MB/s, TCP %.1f MB/s; door/TCP %s\n",
              static_cast<unsigned long long>(mib), bodies.median_ours(), bodies.median_theirs(),
              bodies.ratio_text().c_str());

  // The signal comes first, since the door's accept loop is waited for next. That wait needs the
  // server's threads, which run until server_run is destroyed.
  stop.stop();
  served.wait();
  boost::system::error_code ignored;
  // Ends the pending accept with an error, on which tcp_server returns. A failure to close does
  // not matter at this point.
  acc.close(ignored);
  (*client)->close();
  return 0;
}
