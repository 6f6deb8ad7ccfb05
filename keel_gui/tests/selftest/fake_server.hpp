/*
 * Accepts loopback connections on a private thread and gives each one the same scripted answer.
 * The constructor starts accepting and the destructor stops it, so a test needs only address() in
 * between. After construction the test thread does not touch the sockets of the connections, which
 * stay with the server's thread.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace keel::gui::selftest::testing {

/// A loopback server on its own thread for answers no real server gives: each connection's
/// request head is read, then `answer` runs with the socket. Bound to 127.0.0.1 port 0.
class FakeServer {
 public:
  using Answer = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)>;

  // The acceptor is listening before the thread starts, so address() is valid at once and early
  // clients wait in the queue. The accept loop is spawned first, since run() returns immediately
  // when there is no work.
  explicit FakeServer(Answer answer)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), answer_(std::move(answer)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    // stop() abandons waits such as the one-hour timer, so join() returns promptly. Joining must
    // come before the members are destroyed, as the thread uses them.
    io_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  boost::asio::ip::tcp::endpoint address() const { return acceptor_.local_endpoint(); }

  /// Writes `bytes` and closes.
  static Answer replies(std::string bytes) {
    // The coroutine reads `bytes` from the closure, not from its own frame. That holds because
    // answer_ keeps the closure for as long as the thread runs.
    return [bytes](boost::asio::ip::tcp::socket& s) -> boost::asio::awaitable<void> {
      co_await boost::asio::async_write(s, boost::asio::buffer(bytes), boost::asio::use_awaitable);
    };
  }
  /// Keeps the connection open and says nothing.
  static Answer never_answers() {
    return [](boost::asio::ip::tcp::socket& s) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(s.get_executor(), std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
  }
  /// One byte every `gap`, for ever.
  static Answer trickles(std::chrono::milliseconds gap) {
    return [gap](boost::asio::ip::tcp::socket& s) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(s.get_executor());
      // Ends when a write throws after the client has closed; serve() catches it.
      for (;;) {
        co_await boost::asio::async_write(s, boost::asio::buffer("H", 1),
                                          boost::asio::use_awaitable);
        t.expires_after(gap);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    };
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Each connection has its own coroutine, so a silent one does not hold up the next.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  // The socket is owned by this frame, so returning from the answer is what closes the connection.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    try {
      std::string head;
      // Closing with unread input can make TCP reset the connection and lose the answer, so the
      // head is read first.
      co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n",
                                             boost::asio::use_awaitable);
      co_await answer_(socket);
    } catch (const std::exception&) {
      // The client went away; nothing to do.
    }
  }

  // Declared first because the acceptor is built from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace keel::gui::selftest::testing
