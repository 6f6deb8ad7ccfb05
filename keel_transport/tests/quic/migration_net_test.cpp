/*
 * Follows QUIC connections through changes of address, loss of the server, address validation and
 * closing. Most tests build a connected pair on a QuicLoop, act on one side and then look at the
 * other's paths, statistics or close information. Where the other side catches up in its own time,
 * the check is polled with eventually(). The closing test replaces the endpoints' clock with a
 * manual one, so that time passes when the test says so.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <regex>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/testing/manual_quic_clock.hpp"
#include "keel/transport/testing/quic_loop.hpp"

namespace keel::transport::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::QuicLoop;

const std::vector<std::string> kLabels{"vorelan/tunnel/1"};

// One round trip on a new stream; the echo comes from the other side's task.
asio::awaitable<bool> round_trip(std::shared_ptr<Connection> c, std::string text) {
  auto s = co_await c->open_stream();
  if (!s) co_return false;
  co_await asio::async_write(*s, asio::buffer(text), asio::use_awaitable);
  // Ends this side's sending direction; the echo can still be read.
  s->finish();
  std::string back(text.size(), '\0');
  auto [ec, n] =
      co_await asio::async_read(*s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  co_return !ec && back == text;
}

// Echoes streams until accept_stream() fails. Each stream gets its own coroutine, so a slow one
// does not hold up the next.
asio::awaitable<void> echo_streams(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(ex, testing::echo_stream(std::move(*s)), asio::detached);
  }
}

TEST(QuicMigration, DoorClientMovesToANewSourcePort) {
  QuicLoop loop;
  const auto key = SecretKey::generate();
  auto server = loop.server(key, kLabels);
  asio::co_spawn(loop.ex(), testing::serve_echo(server), asio::detached);
  auto r = core::testing::run_tool(
      {KEEL_DOOR_CLIENT, "--connect",
       "127.0.0.1:" + std::to_string(server->local_endpoints().at(0).port()), "--key",
       key_text(key.public_key()), "--streams", "1", "--bytes", "5000", "--migrate"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  // The tool names both ports in its output; they are captured and compared as text.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("migrated from (\\d+) to (\\d+)"))) << r.out;
  EXPECT_NE(m[1].str(), m[2].str());
  loop.close({server});
}

TEST(QuicMigration, TheServerFollowsTheClientsNewPortAndStreamsGoOn) {
  QuicLoop loop;
  auto p =
      loop.connect(loop.server(SecretKey::generate(), kLabels), loop.client(SecretKey::generate()));
  // Has to run before the first round trip, which would otherwise wait for an echo nobody sends.
  asio::co_spawn(loop.ex(), echo_streams(p.server_conn), asio::detached);
  ASSERT_TRUE(loop.run(round_trip(p.client_conn, "before")));
  const auto old_port = p.client_conn->paths().at(0).local.port();
  ASSERT_TRUE(p.client_conn->migrate());
  const auto new_port = p.client_conn->paths().at(0).local.port();
  EXPECT_NE(new_port, old_port);
  ASSERT_TRUE(loop.run(round_trip(p.client_conn, std::string(20000, 'x'))));
  // The client's path changes at once, but the server learns the new port from packets that
  // arrive, so its view is polled.
  EXPECT_TRUE(core::testing::eventually(
      [&] { return p.server_conn->paths().at(0).remote.port() == new_port; }));
  EXPECT_FALSE(p.server_conn->close_info());
  loop.close({p.client, p.server});
}

TEST(QuicMigration, AStatelessResetEndsAConnectionTheServerLost) {
  QuicLoop loop;
  const auto key = SecretKey::generate();
  // Both servers get this same secret. A reset's token depends on it, which is how the client can
  // recognise a reset from a server that no longer knows the connection.
  const std::vector<std::uint8_t> secret(32, 0x5a);
  TransportSettings t;
  // Bounds the wait: if no reset came, the connection would end as idle, and the error check below
  // would fail instead of the test hanging.
  t.idle_timeout = 3s;
  // Not a port the kernel hands out: between the two servers, it could go to another test's
  // client.
  const auto port = core::testing::free_port();
  // The server's connection stays held, so that nothing closes it politely.
  auto p = loop.connect(loop.server(key, kLabels, t, nullptr, {}, secret, port),
                        loop.client(SecretKey::generate()));
  // The server process dies and comes back on the same port with the same reset secret.
  p.server->abandon();
  // Bound after the first server was abandoned, because it takes over the same port.
  auto second = loop.server(key, kLabels, {}, nullptr, {}, secret, port);
  // The closure holds `c` and is a temporary; it lives until run() returns, so the coroutine can
  // use the capture throughout.
  const auto end = loop.run([c = p.client_conn]() -> asio::awaitable<CloseInfo> {
    auto s = co_await c->open_stream();
    if (s) {
      const std::string ping = "anyone there?";
      // A server sends a stateless reset in answer to a packet, so the client must send something.
      // Whether the write succeeds does not matter here.
      co_await asio::async_write(*s, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
    }
    co_return co_await c->wait_closed();
  }());
  EXPECT_EQ(end.error, QuicError::StatelessReset);
  EXPECT_GE(second->stats().stateless_resets_sent, 1u);
  loop.close({p.client, second});
}

TEST(QuicMigration, RetryValidatesTheClientsAddressFirst) {
  QuicLoop loop;
  TransportSettings t;
  t.retry = true;
  auto p = loop.connect(loop.server(SecretKey::generate(), kLabels, t),
                        loop.client(SecretKey::generate()));
  // One connection attempt costs exactly one retry.
  EXPECT_EQ(p.server->stats().retries_sent, 1u);
  EXPECT_EQ(p.server_conn->peer_key(), p.client->id());
  loop.close({p.client, p.server});
}

TEST(QuicMigration, AClosedConnectionDrainsBeforeTheEndpointForgetsIt) {
  QuicLoop loop(1);
  // Both endpoints share this clock, so neither can finish its closing period before the test
  // advances it.
  auto clock = std::make_shared<testing::ManualQuicClock>();
  auto p = loop.connect(loop.server(SecretKey::generate(), kLabels, {}, clock),
                        loop.client(SecretKey::generate(), {}, clock));
  p.client_conn->close(0, "done");
  const auto info = loop.run(p.server_conn->wait_closed());
  EXPECT_EQ(info.error, QuicError::ClosedByPeer);
  EXPECT_EQ(info.reason, "done");
  // Closing on one side, draining on the other: both keep the connection for a while.
  EXPECT_EQ(p.server->stats().connections, 1u);
  // Checked before the clock moves, to show that the connections are kept on both sides and not
  // dropped at the close.
  EXPECT_EQ(p.client->stats().connections, 1u);
  clock->advance(30s);
  // The advance makes the closing period run out, but the endpoints remove the connections on the
  // loop, so the counts are polled.
  EXPECT_TRUE(core::testing::eventually(
      [&] { return p.server->stats().connections == 0 && p.client->stats().connections == 0; }));
  loop.close({p.client, p.server});
}

}  // namespace
}  // namespace keel::transport::quic
