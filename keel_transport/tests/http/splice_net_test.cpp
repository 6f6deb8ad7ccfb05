// Moving a body between two real loopback connections: the bytes that arrive, a source that
// ends early or stalls, and a client that goes away.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>

#include "keel/transport/http/splice.hpp"

namespace keel::transport::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaiting with this token gives the error code back in a tuple instead of throwing, so the waits
// below can unpack it and turn it into a result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connected pair of loopback sockets.
std::pair<tcp::socket, tcp::socket> connected(asio::io_context& io) {
  // Port 0 lets the kernel pick a free port, so runs side by side do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  // The kernel completes the connection in the listener's backlog, so this blocking connect
  // returns before accept() is called on the same thread.
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {std::move(a), std::move(b)};
}

// The body's destination: hands out the socket's descriptor, waits until it can be written, and
// adds up the bytes reported as sent. It borrows the socket, which has to outlive it.
class Sink final : public SpliceSink {
 public:
  // The io_context runs on the test's own thread, so a write to a full socket must come back at
  // once rather than block that thread.
  explicit Sink(tcp::socket& s) : s_(s) { s_.non_blocking(true); }
  int fd() const noexcept override { return s_.native_handle(); }
  asio::awaitable<boost::system::error_code> writable() override {
    auto [ec] = co_await s_.async_wait(tcp::socket::wait_write, kTuple);
    co_return ec;
  }
  void sent(std::size_t n) noexcept override { counted += n; }
  std::uint64_t counted = 0;

 private:
  tcp::socket& s_;
};

// Builds a source that reads from `s`. Both callbacks hold the socket by reference, so it has to
// outlive the returned value.
SpliceFrom from_socket(tcp::socket& s, std::chrono::milliseconds idle) {
  s.non_blocking(true);
  SpliceFrom from;
  from.fd = [&s]() -> tl::expected<int, core::IoError> { return s.native_handle(); };
  from.readable = [&s, idle]() -> asio::awaitable<std::optional<core::IoError>> {
    // Waits for bytes, or fails once `idle` passed without any.
    asio::steady_timer timer(s.get_executor(), idle);
    // Cancelling the socket's wait also leaves an error in `ec`; this flag tells a stall from a
    // failure of the socket itself.
    bool stalled = false;
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        stalled = true;
        s.cancel();
      }
    });
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
    // A timer wait still pending now ends with an error code, and its handler then leaves the
    // socket alone.
    timer.cancel();
    // Checked before `ec`, which a stall sets as well: the other way round, a timeout would be
    // reported as Other.
    if (stalled) co_return core::IoError::message(core::IoErrorKind::TimedOut, "stalled");
    if (ec) co_return core::IoError::message(core::IoErrorKind::Other, ec.message());
    co_return std::nullopt;
  };
  from.ended_early = "the source ended early";
  return from;
}

// The fixed seed gives the same bytes on every run, and varied bytes expose pieces that arrive
// swapped or twice, which a repeated letter would hide.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::mt19937_64 rng(11);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The chain of a test: upstream writes to source, the splice moves the bytes to out, and client
// reads them. `io` is declared first so that it is destroyed after the sockets that use it.
struct Rig {
  asio::io_context io;
  // The source's writer (upstream) and the socket the body is read from.
  tcp::socket upstream{io}, source{io};
  // The socket the body goes to and the client reading it.
  tcp::socket out{io}, client{io};
  Rig() {
    std::tie(upstream, source) = connected(io);
    std::tie(out, client) = connected(io);
  }
};

TEST(SpliceBetween, MovesExactlyTheStatedBytesAfterTheHead) {
  Rig rig;
  const std::string head = "first bytes already read ";
  const std::string rest = random_bytes(5 * 1024 * 1024 + 123);
  // The length counts the head too: 25 bytes from `head` and 5243003 from the socket make 5243028.
  const std::uint64_t length = head.size() + rest.size();
  // The upstream sends more than the body: what follows is not the body's.
  std::thread upstream([&] {
    asio::write(rig.upstream, asio::buffer(rest));
    asio::write(rig.upstream, asio::buffer(std::string("NEXT")));
  });
  std::string got(length, '\0');
  // Writer and reader use blocking calls and need threads of their own, since io.run() occupies
  // this one and the body is too large to count on socket buffers holding it.
  std::thread client([&] { asio::read(rig.client, asio::buffer(got)); });
  Sink sink(rig.out);
  auto done = asio::co_spawn(
      rig.io, splice_between(from_socket(rig.source, std::chrono::seconds(5)), sink, head, length),
      asio::use_future);
  rig.io.run();
  const SpliceEnd end = done.get();
  upstream.join();
  client.join();
  EXPECT_FALSE(end.failed);
  EXPECT_FALSE(end.client);
  EXPECT_EQ(end.sent, length);
  EXPECT_EQ(sink.counted, length);
  EXPECT_TRUE(got == head + rest);
  // The bytes after the body are still on the source.
  rig.source.non_blocking(false);
  std::string next(4, '\0');
  // Had the splice taken more than the body from the source, these four bytes would be missing
  // here.
  asio::read(rig.source, asio::buffer(next));
  EXPECT_EQ(next, "NEXT");
}

TEST(SpliceBetween, ASourceThatEndsEarlyOrStallsFailsTheBody) {
  {
    Rig rig;
    asio::write(rig.upstream, asio::buffer(std::string(1000, 'x')));
    // The close makes the source end after 1000 of the 5000 stated bytes.
    rig.upstream.close();
    Sink sink(rig.out);
    auto done = asio::co_spawn(
        rig.io, splice_between(from_socket(rig.source, std::chrono::seconds(5)), sink, "", 5000),
        asio::use_future);
    rig.io.run();
    const SpliceEnd end = done.get();
    ASSERT_TRUE(end.failed);
    EXPECT_EQ(end.failed->kind(), core::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(end.failed->text(), "the source ended early");
    EXPECT_EQ(end.sent, 1000u);
  }
  {
    // Some bytes, then nothing: the wait's own failure ends the body.
    Rig rig;
    // The upstream stays open this time, so the end has to come from the 100 ms idle limit.
    asio::write(rig.upstream, asio::buffer(std::string(1000, 'x')));
    Sink sink(rig.out);
    auto done = asio::co_spawn(
        rig.io,
        splice_between(from_socket(rig.source, std::chrono::milliseconds(100)), sink, "", 5000),
        asio::use_future);
    rig.io.run();
    const SpliceEnd end = done.get();
    ASSERT_TRUE(end.failed);
    EXPECT_EQ(end.failed->kind(), core::IoErrorKind::TimedOut);
    EXPECT_FALSE(end.client);
    EXPECT_EQ(end.sent, 1000u);
  }
}

TEST(SpliceBetween, AClientThatGoesAwayIsTheClientsFailure) {
  // Without this, a write to the closed connection would raise a signal that ends the whole test
  // process. The setting stays in force for later tests in it.
  std::signal(SIGPIPE, SIG_IGN);  // as the server does
  Rig rig;
  rig.client.close();
  std::thread upstream([&] {
    boost::system::error_code ignored;
    asio::write(rig.upstream, asio::buffer(random_bytes(8 * 1024 * 1024)), ignored);
  });
  Sink sink(rig.out);
  auto done = asio::co_spawn(
      rig.io,
      splice_between(from_socket(rig.source, std::chrono::seconds(5)), sink, "", 8 * 1024 * 1024),
      asio::use_future);
  rig.io.run();
  const SpliceEnd end = done.get();
  // Must come before the join: the writer may be blocked on bytes nobody reads any more, and
  // closing the socket makes its write fail and return.
  rig.source.close();
  upstream.join();
  EXPECT_TRUE(end.client);
  EXPECT_FALSE(end.failed);
  EXPECT_LT(end.sent, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace keel::transport::http
