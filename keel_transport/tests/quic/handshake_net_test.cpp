/*
 * Runs QUIC handshakes over loopback and compares what both ends report. The server's side is a
 * spawned accept_one() whose future is read after the client has finished, so a result is checked
 * from each end. The client is either an endpoint on the same loop or the door client run as a
 * separate process, judged by its exit code and its exact output. Blocking calls on the test's
 * thread, such as run_tool() and get(), rely on the loop making progress elsewhere.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/testing/quic_loop.hpp"

namespace keel::transport::quic {
namespace {

namespace asio = boost::asio;
using testing::QuicLoop;

// The labels the servers here accept. The tests also name ones that are not first in the list, so
// a server that just took its first label would fail.
const std::vector<std::string> kLabels{"vorelan/tunnel/1", "vorelan/pair/1", "vorelan/join/1",
                                       "vorelan/webrtc/1", "vorelan/lobby/1"};

// The server's view of one connection. When accept() itself fails, `handshake` carries that error
// and the other two fields stay empty.
struct Accepted {
  tl::expected<void, ErrorCode> handshake;
  std::string alpn;
  std::optional<PublicKey> peer;
};

// Takes the endpoint by value so that the coroutine's frame keeps it alive while it waits.
asio::awaitable<Accepted> accept_one(std::shared_ptr<Endpoint> ep) {
  auto c = co_await ep->accept();
  if (!c) co_return Accepted{tl::unexpected(c.error()), {}, {}};
  // The label and the peer's key are read after this wait, once the handshake has settled. A
  // failed handshake is returned like a good one, for the caller to judge.
  auto hs = co_await (*c)->handshake();
  co_return Accepted{hs, (*c)->alpn(), (*c)->peer_key()};
}

TEST(QuicHandshake, BothKeysAreProvedAndTheNamedLabelIsChosen) {
  QuicLoop loop;
  const auto server_key = SecretKey::generate();
  const auto client_key = SecretKey::generate();
  auto server = loop.server(server_key, kLabels);
  auto client = loop.client(client_key);
  const auto addr = server->local_endpoints().at(0);
  for (const auto& label : {std::string("vorelan/pair/1"), std::string("vorelan/lobby/1")}) {
    // Spawned before the connect, so that a server task is there to take the connection and finish
    // its half of the handshake.
    auto accepted = asio::co_spawn(loop.ex(), accept_one(server), asio::use_future);
    auto conn = loop.run(client->connect(addr, server_key.public_key(), label));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->alpn(), label);
    EXPECT_EQ((*conn)->peer_key(), server_key.public_key());
    auto a = accepted.get();
    ASSERT_TRUE(a.handshake) << a.handshake.error().message();
    EXPECT_EQ(a.alpn, label);
    // The client's key was never passed to the server by the test; it can only have come through
    // the handshake.
    EXPECT_EQ(a.peer, client_key.public_key());
    (*conn)->close(0, "done");
  }
  loop.close({server, client});
}

// The door binds IPv4 and IPv6 on one port; each socket serves its own family.
TEST(QuicHandshake, OneEndpointServesIpv4AndIpv6) {
  QuicLoop loop;
  const auto server_key = SecretKey::generate();
  EndpointConfig cfg{server_key};
  cfg.alpn = kLabels;
  // A port below the ephemeral range: one the kernel handed out and took back could go to
  // another test's client before the door binds it.
  const auto port = keel::core::testing::free_port();
  cfg.bind = {UdpEndpoint(asio::ip::address_v4::loopback(), port),
              UdpEndpoint(asio::ip::address_v6::loopback(), port)};
  auto server = Endpoint::bind(loop.ex(), cfg);
  ASSERT_TRUE(server) << server.error().message();
  EndpointConfig ccfg{SecretKey::generate()};
  ccfg.server = false;
  // The client needs a socket of each family as well, to reach both of the server's addresses from
  // one endpoint. Port 0 leaves the choice of ports to the kernel.
  ccfg.bind = {UdpEndpoint(asio::ip::address_v4::loopback(), 0),
               UdpEndpoint(asio::ip::address_v6::loopback(), 0)};
  auto client = Endpoint::bind(loop.ex(), ccfg);
  ASSERT_TRUE(client);
  for (const auto& addr : (*server)->local_endpoints()) {
    SCOPED_TRACE(addr.address().to_string());
    EXPECT_EQ(addr.port(), port);
    auto accepted = asio::co_spawn(loop.ex(), accept_one(*server), asio::use_future);
    auto conn = loop.run((*client)->connect(addr, server_key.public_key(), "vorelan/pair/1"));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(accepted.get().handshake);
    // The path's remote address shows which of the two server sockets the connection really uses.
    EXPECT_EQ((*conn)->paths().at(0).remote, addr);
  }
  loop.close({*server, *client});
}

// One refusal and the error each side should report. For keys the two mirror each other: the side
// that refuses reports KeyRefused and the other PeerRefusedKey. A label that finds no match gives
// NoApplicationProtocol on both.
struct Refusal {
  const char* name;
  bool wrong_server_key;
  std::string alpn;
  bool server_refuses_client;
  QuicError client_error;
  QuicError server_error;
};

// The real door_client against the endpoint: each refusal fails the handshake on both sides.
TEST(QuicHandshake, RefusalsFailTheHandshakeOnBothSides) {
  const std::vector<Refusal> cases{
      {"wrong server key", true, "vorelan/tunnel/1", false, QuicError::KeyRefused,
       QuicError::PeerRefusedKey},
      {"no label", false, "", false, QuicError::NoApplicationProtocol,
       QuicError::NoApplicationProtocol},
      {"label not offered", false, "vorelan/other/1", false, QuicError::NoApplicationProtocol,
       QuicError::NoApplicationProtocol},
      {"client key refused", false, "vorelan/tunnel/1", true, QuicError::PeerRefusedKey,
       QuicError::KeyRefused},
  };
  QuicLoop loop;
  const auto server_key = SecretKey::generate();
  const auto client_key = SecretKey::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the row has the server refuse the client.
    VerifyKey verify;
    if (c.server_refuses_client) {
      // The key is captured by value because the endpoint calls this after the block has ended.
      // Returning false refuses the key.
      verify = [refused = client_key.public_key()](const PublicKey& k) { return k != refused; };
    }
    // The key check is given when the server is made, so each case gets a server of its own.
    auto server = loop.server(server_key, kLabels, {}, nullptr, verify);
    auto accepted = asio::co_spawn(loop.ex(), accept_one(server), asio::use_future);
    const auto addr = server->local_endpoints().at(0);
    // For the wrong key, the client is told to expect a freshly generated one that the server does
    // not hold.
    const auto key =
        c.wrong_server_key ? SecretKey::generate().public_key() : server_key.public_key();
    // The seed fixes the client's identity, which makes it the very key that `verify` refuses in
    // the last case.
    auto r = core::testing::run_tool(
        {KEEL_DOOR_CLIENT, "--connect", "127.0.0.1:" + std::to_string(addr.port()), "--key",
         key_text(key), "--alpn", c.alpn, "--seed", key_text(client_key.seed())});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "error: " + std::string(phrase(c.client_error)) + "\n");
    auto a = accepted.get();
    ASSERT_FALSE(a.handshake);
    EXPECT_EQ(a.handshake.error(), make_error_code(c.server_error))
        << a.handshake.error().message();
    loop.close({server});
  }
}

TEST(QuicHandshake, DoorClientConnectsWithTheServersKey) {
  QuicLoop loop;
  const auto server_key = SecretKey::generate();
  const auto client_key = SecretKey::generate();
  auto server = loop.server(server_key, kLabels);
  auto accepted = asio::co_spawn(loop.ex(), accept_one(server), asio::use_future);
  const auto addr = server->local_endpoints().at(0);
  auto r = core::testing::run_tool({KEEL_DOOR_CLIENT, "--connect",
                                    "127.0.0.1:" + std::to_string(addr.port()), "--key",
                                    key_text(server_key.public_key()), "--alpn", "vorelan/join/1",
                                    "--seed", key_text(client_key.seed())});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The key the tool prints is its own public key, derived from the seed it was given, and not the
  // server's.
  EXPECT_EQ(r.out, "connected alpn=vorelan/join/1 key=" + key_text(client_key.public_key()) + "\n");
  auto a = accepted.get();
  ASSERT_TRUE(a.handshake);
  EXPECT_EQ(a.peer, client_key.public_key());
  loop.close({server});
}

}  // namespace
}  // namespace keel::transport::quic
