#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keel/transport/quic/endpoint.hpp"

namespace keel::transport::testing {

/// Echoes one stream: reads to its end, then writes everything back and finishes.
// GCC 12 takes the coroutine frame's own operator delete for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline boost::asio::awaitable<void> echo_stream(quic::Stream s) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return;
  }
  auto [ec, n] = co_await boost::asio::async_write(
      s, boost::asio::buffer(all), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) s.finish();
}
#pragma GCC diagnostic pop

/// Serves connections of `ep` until it closes: every stream of every connection is echoed.
/// Keeps each connection until its peer ends it.
inline boost::asio::awaitable<void> serve_echo(std::shared_ptr<quic::Endpoint> ep) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    boost::asio::co_spawn(
        ex,
        [conn = *c]() -> boost::asio::awaitable<void> {
          if (!co_await conn->handshake()) co_return;
          auto ex = co_await boost::asio::this_coro::executor;
          for (;;) {
            auto s = co_await conn->accept_stream();
            if (!s) co_return;
            boost::asio::co_spawn(ex, echo_stream(std::move(*s)), boost::asio::detached);
          }
        },
        boost::asio::detached);
  }
}

/// An io_context run by `threads` threads for the life of the object, and a way to run a
/// coroutine on it from the test's thread.
class QuicLoop {
 public:
  explicit QuicLoop(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~QuicLoop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor ex() { return io_.get_executor(); }

  /// Runs `aw` and returns its value; a test that hangs here fails by the suite's time limit.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto f = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    return f.get();
  }

  /// A server endpoint on 127.0.0.1 with port 0 offering `alpn`.
  std::shared_ptr<quic::Endpoint> server(quic::SecretKey key, std::vector<std::string> alpn,
                                         quic::TransportSettings t = {},
                                         std::shared_ptr<quic::QuicClock> clock = nullptr,
                                         quic::VerifyKey verify = {},
                                         std::vector<std::uint8_t> reset_secret = {},
                                         unsigned short port = 0) {
    quic::EndpointConfig cfg{std::move(key)};
    cfg.alpn = std::move(alpn);
    cfg.transport = t;
    cfg.bind.push_back(quic::UdpEndpoint(boost::asio::ip::address_v4::loopback(), port));
    cfg.clock = std::move(clock);
    cfg.verify_peer = std::move(verify);
    cfg.reset_secret = std::move(reset_secret);
    auto ep = quic::Endpoint::bind(ex(), std::move(cfg));
    if (!ep) throw std::runtime_error("server bind: " + ep.error().message());
    return *ep;
  }

  struct Connected {
    std::shared_ptr<quic::Endpoint> server, client;
    std::shared_ptr<quic::Connection> server_conn, client_conn;
  };

  /// Connects `client` to `server` naming `label`; both connections have finished their
  /// handshake. Throws when either side fails.
  Connected connect(std::shared_ptr<quic::Endpoint> server, std::shared_ptr<quic::Endpoint> client,
                    std::string label = "vorelan/tunnel/1") {
    Connected p{server, client, nullptr, nullptr};
    auto accepted = boost::asio::co_spawn(
        io_,
        [server]() -> boost::asio::awaitable<std::shared_ptr<quic::Connection>> {
          auto c = co_await server->accept();
          if (!c || !co_await (*c)->handshake()) co_return nullptr;
          co_return *c;
        },
        boost::asio::use_future);
    auto c = run(client->connect(server->local_endpoints().at(0), server->id(), label));
    if (!c) throw std::runtime_error("connect: " + c.error().message());
    p.client_conn = *c;
    p.server_conn = accepted.get();
    if (!p.server_conn) throw std::runtime_error("accept failed");
    return p;
  }

  /// Closes the endpoints and waits until they are closed.
  void close(std::initializer_list<std::shared_ptr<quic::Endpoint>> endpoints) {
    for (const auto& ep : endpoints) ep->close();
    for (const auto& ep : endpoints) run(ep->wait_closed());
  }

  /// A client-only endpoint on 127.0.0.1.
  std::shared_ptr<quic::Endpoint> client(quic::SecretKey key, quic::TransportSettings t = {},
                                         std::shared_ptr<quic::QuicClock> clock = nullptr) {
    quic::EndpointConfig cfg{std::move(key)};
    cfg.server = false;
    cfg.transport = t;
    cfg.bind.push_back(quic::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
    cfg.clock = std::move(clock);
    auto ep = quic::Endpoint::bind(ex(), std::move(cfg));
    if (!ep) throw std::runtime_error("client bind: " + ep.error().message());
    return *ep;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace keel::transport::testing
