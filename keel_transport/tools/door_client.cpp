// door_client: connects to a QUIC door endpoint, proves its key, and echoes bytes over
// streams. Prints one line per result on standard output; exit status 0 on success.
//
//   door_client --connect ADDR:PORT --key HEX [--alpn LABEL] [--seed HEX]
//               [--streams N] [--bytes N] [--migrate] [--close CODE]
//               [--send TEXT [--no-finish] [--out PATH]] [--hold]
//
// --send writes TEXT on one stream (an HTTP request, a pairing request), finishes it unless
// --no-finish, and reads the answer to its end: into PATH ("reply bytes=N"), else printed
// ("reply TEXT"). --hold then waits until the door closes the connection ("closed code=C
// reason=R").

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keel/transport/quic/endpoint.hpp"

namespace asio = boost::asio;
namespace quic = keel::transport::quic;

namespace {

struct Options {
  quic::UdpEndpoint remote;
  quic::PublicKey key{};
  std::string alpn = "vorelan/tunnel/1";
  std::optional<quic::SecretKey> secret;
  std::size_t streams = 0;
  std::size_t bytes = 0;
  bool migrate = false;
  std::optional<std::uint64_t> close_code;
  std::optional<std::string> send;
  bool no_finish = false;
  std::string out;
  bool hold = false;
};

std::optional<quic::UdpEndpoint> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const auto port = std::stoul(text.substr(colon + 1));
  if (port == 0 || port > 65535) return std::nullopt;
  return quic::UdpEndpoint(addr, static_cast<unsigned short>(port));
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_remote = false, have_key = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    const bool flag = a == "--migrate" || a == "--no-finish" || a == "--hold";
    auto v = flag ? std::optional<std::string>("") : value();
    if (!v) return std::nullopt;
    try {
      if (a == "--connect") {
        auto r = parse_address(*v);
        if (!r) return std::nullopt;
        o.remote = *r;
        have_remote = true;
      } else if (a == "--key") {
        auto k = quic::parse_key_text(*v);
        if (!k) return std::nullopt;
        o.key = *k;
        have_key = true;
      } else if (a == "--alpn") {
        o.alpn = *v;
      } else if (a == "--seed") {
        auto k = quic::parse_key_text(*v);
        if (!k) return std::nullopt;
        o.secret = quic::SecretKey::from_seed(*k);
      } else if (a == "--streams") {
        o.streams = std::stoul(*v);
      } else if (a == "--bytes") {
        o.bytes = std::stoul(*v);
      } else if (a == "--migrate") {
        o.migrate = true;
      } else if (a == "--close") {
        o.close_code = std::stoull(*v);
      } else if (a == "--send") {
        o.send = *v;
      } else if (a == "--no-finish") {
        o.no_finish = true;
      } else if (a == "--out") {
        o.out = *v;
      } else if (a == "--hold") {
        o.hold = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!have_remote || !have_key || o.streams > 10'000) return std::nullopt;
  return o;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 1);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Writes the pattern, finishes, and reads everything back; true when it came back intact.
asio::awaitable<bool> echo_one(quic::Connection& conn, std::size_t bytes, std::size_t seed) {
  auto s = co_await conn.open_stream();
  if (!s) co_return false;
  const auto data = pattern(bytes, seed);
  auto [wec, wn] =
      co_await asio::async_write(*s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return false;
  s->finish();
  std::vector<std::uint8_t> back(bytes);
  auto [rec, rn] =
      co_await asio::async_read(*s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  if (rec || rn != bytes) co_return false;
  std::uint8_t extra;
  auto [eec, en] =
      co_await s->async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
  co_return eec == asio::error::eof&& back == data;
}

asio::awaitable<bool> echo_all(std::shared_ptr<quic::Connection> conn, std::size_t streams,
                               std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto ok = std::make_shared<std::size_t>(0);
  auto done = std::make_shared<std::size_t>(0);
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < streams; ++i) {
    asio::co_spawn(
        ex,
        [conn, bytes, i, ok, done, &all_done, streams]() -> asio::awaitable<void> {
          if (co_await echo_one(*conn, bytes, i)) ++*ok;
          if (++*done == streams) all_done.cancel();
        },
        asio::detached);
  }
  if (streams > 0) {
    auto [ec] = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return *ok == streams;
}

// Sends `o.send` on one stream and reads the answer to its end; 0 when it ended cleanly.
asio::awaitable<int> exchange(quic::Connection& conn, const Options& o) {
  auto s = co_await conn.open_stream();
  if (!s) {
    std::printf("error: %s\n", s.error().message().c_str());
    co_return 1;
  }
  auto [wec, wn] =
      co_await asio::async_write(*s, asio::buffer(*o.send), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    std::printf("error: %s\n", wec.message().c_str());
    co_return 1;
  }
  if (!o.no_finish) s->finish();
  std::string back;
  std::vector<char> buf(64 * 1024);
  int status = 0;
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    back.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      std::printf("reply ended: %s\n", ec.message().c_str());
      status = 1;
      break;
    }
  }
  if (!o.out.empty()) {
    std::FILE* f = std::fopen(o.out.c_str(), "wb");
    if (f == nullptr || std::fwrite(back.data(), 1, back.size(), f) != back.size()) status = 1;
    if (f != nullptr) std::fclose(f);
    std::printf("reply bytes=%zu\n", back.size());
  } else if (status == 0) {
    std::printf("reply %s\n", back.c_str());
  }
  co_return status;
}

asio::awaitable<int> run(Options o) {
  auto ex = co_await asio::this_coro::executor;
  quic::EndpointConfig cfg{o.secret ? *o.secret : quic::SecretKey::generate()};
  cfg.server = false;
  cfg.bind.push_back(quic::UdpEndpoint(o.remote.address().is_v6()
                                           ? asio::ip::address(asio::ip::address_v6::loopback())
                                           : asio::ip::address(asio::ip::address_v4::loopback()),
                                       0));
  if (!o.remote.address().is_loopback()) {
    cfg.bind.back() = quic::UdpEndpoint(o.remote.protocol(), 0);
  }
  auto ep = quic::Endpoint::bind(ex, std::move(cfg));
  if (!ep) {
    std::printf("error: %s\n", ep.error().message().c_str());
    co_return 1;
  }
  auto conn = co_await (*ep)->connect(o.remote, o.key, o.alpn);
  if (!conn) {
    std::printf("error: %s\n", conn.error().message().c_str());
    (*ep)->abandon();
    co_return 1;
  }
  std::printf("connected alpn=%s key=%s\n", (*conn)->alpn().c_str(),
              quic::key_text((*ep)->id()).c_str());
  std::fflush(stdout);
  int status = 0;
  if (o.streams > 0) {
    const bool ok = co_await echo_all(*conn, o.streams, o.bytes);
    std::printf(ok ? "echo ok %zu\n" : "echo failed %zu\n", o.streams);
    if (!ok) status = 1;
  }
  if (o.send && status == 0) status = co_await exchange(**conn, o);
  if (o.hold) {
    std::fflush(stdout);
    const quic::CloseInfo info = co_await (*conn)->wait_closed();
    std::printf("closed code=%llu reason=%s\n", static_cast<unsigned long long>(info.code),
                info.reason.c_str());
  }
  if (o.migrate && status == 0) {
    const auto before = (*conn)->paths();
    auto r = (*conn)->migrate();
    const bool ok = r && co_await echo_all(*conn, 1, std::max<std::size_t>(o.bytes, 1));
    const auto after = (*conn)->paths();
    if (ok && !before.empty() && !after.empty()) {
      std::printf("migrated from %u to %u\n", before[0].local.port(), after[0].local.port());
    } else {
      std::printf("migration failed\n");
      status = 1;
    }
  }
  std::fflush(stdout);
  (*conn)->close(o.close_code.value_or(0), "done");
  (*ep)->close();
  co_await (*ep)->wait_closed();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(stderr,
                 "usage: door_client --connect ADDR:PORT --key HEX [--alpn LABEL] [--seed HEX] "
                 "[--streams N] [--bytes N] [--migrate] [--close CODE] "
                 "[--send TEXT [--no-finish] [--out PATH]] [--hold]\n");
    return 2;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(std::move(*o)), [&](std::exception_ptr e, int s) { status = e ? 1 : s; });
  io.run();
  return status;
}
