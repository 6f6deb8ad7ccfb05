// The door's connections by protocol label, with door_client as the peer: each label reaches
// its handler, browsers' labels reach the web door's two exchanges, an unknown label is refused
// in the handshake, and unpaired browsers are closed.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "door_rig.hpp"
#include "keel/server/remote/door/connections.hpp"

namespace keel::server::remote::door {
namespace {

namespace asio = boost::asio;
using testing::Device;
using testing::DoorRig;

// Answers each offer with "<label>:<offer>" on the connection's one stream.
class EchoOffers final : public BrowserOffers {
 public:
  asio::awaitable<tl::expected<void, std::string>> take_offer(
      std::shared_ptr<transport::quic::Connection> conn, PairedDevice device,
      DoorContext) override {
    {
      // The lock ends with this block, before the co_await: a coroutine may resume on another
      // thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      calls.push_back("webrtc " + device.id);
    }
    co_return co_await answer(conn, "webrtc");
  }
  // The permit has no name but is taken by value, so it lives in the coroutine's frame and stays
  // held until the exchange, answer() included, has ended.
  asio::awaitable<tl::expected<void, std::string>> take_lobby_offer(
      std::shared_ptr<transport::quic::Connection> conn, std::string browser, DoorContext ctx,
      LobbyPermits::Permit) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("lobby " + browser);
      // Read while this call holds its own permit, so with no other lobby running it is one less
      // than kLobbies.
      free_while_held = ctx.lobbies->available();
    }
    co_return co_await answer(conn, "lobby");
  }

  static asio::awaitable<tl::expected<void, std::string>> answer(
      std::shared_ptr<transport::quic::Connection> conn, std::string label) {
    auto stream = co_await conn->accept_stream();
    if (!stream) co_return tl::unexpected(stream.error().message());
    std::string offer;
    // The read ends when the peer finishes its side or 65,536 bytes are in. The end of the stream
    // arrives as an error code, which as_tuple returns instead of throwing, so the offer read so
    // far is still answered.
    auto buffer = asio::dynamic_buffer(offer, 65536);
    auto [ec, n] = co_await asio::async_read(*stream, buffer, asio::as_tuple(asio::use_awaitable));
    const std::string reply = label + ":" + offer;
    auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(reply),
                                               asio::as_tuple(asio::use_awaitable));
    stream->finish();
    co_return tl::expected<void, std::string>{};
  }

  // Guards calls and free_while_held, which the door's threads write and the test's thread reads.
  std::mutex mu;
  std::vector<std::string> calls;
  std::size_t free_while_held = 99;
};

// Gives the rest of the line after the first "reply ". For "reply lobby:offer-2\n" the newline is
// at 19, so 19 - 0 - 6 = 13 characters are taken. Without a reply it returns the client's whole
// output, so that a failed comparison shows what happened.
std::string reply_of(const core::testing::ToolResult& r) {
  const auto at = r.out.find("reply ");
  if (at == std::string::npos) return "(none) " + r.out + r.err;
  return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

TEST(DoorConnections, EachBrowserLabelReachesItsExchange) {
  auto offers = std::make_shared<EchoOffers>();
  DoorRig rig({.browsers = offers});
  const Device paired = Device::make();
  rig.pair(paired);
  const Device stranger = Device::make();

  EXPECT_EQ(reply_of(rig.client(paired, "vorelan/webrtc/1", {"--send", "offer-1"})),
            "webrtc:offer-1");
  EXPECT_EQ(reply_of(rig.client(stranger, "vorelan/lobby/1", {"--send", "offer-2"})),
            "lobby:offer-2");
  std::lock_guard lock(offers->mu);
  // The order is fixed because the first client's run has ended before the second starts. The
  // stranger was never paired, yet its lobby offer is taken.
  EXPECT_EQ(offers->calls,
            (std::vector<std::string>{"webrtc " + paired.key, "lobby " + stranger.key}));
  // The lobby's permit is held by the exchange that runs.
  EXPECT_EQ(offers->free_while_held, LobbyPermits::kLobbies - 1);
}

TEST(DoorConnections, BrowserThatIsNotPairedIsClosedBeforeItsOffer) {
  auto offers = std::make_shared<EchoOffers>();
  DoorRig rig({.browsers = offers});
  auto r = rig.client(Device::make(), "vorelan/webrtc/1", {"--send", "offer", "--hold"});
  EXPECT_NE(r.out.find("closed code=403 reason=not paired"), std::string::npos) << r.out;
  std::lock_guard lock(offers->mu);
  EXPECT_TRUE(offers->calls.empty());
}

// Keys from away cannot hold the lobby: their offers are refused before they take a permit, so
// a browser at home still gets one.
TEST(DoorConnections, LobbyOfferFromAwayIsRefusedBeforeItTakesAPermit) {
  auto offers = std::make_shared<EchoOffers>();
  DoorRig rig({.browsers = offers});
  // The rig's home test now turns down loopback too, so a client on this machine counts as being
  // away.
  rig.at_home = false;
  // One try more than there are permits: if refused offers kept theirs, none would be left for the
  // browser at home below.
  for (int i = 0; i < static_cast<int>(LobbyPermits::kLobbies) + 1; ++i) {
    auto r = rig.client(Device::make(), "vorelan/lobby/1", {"--send", "offer", "--hold"});
    EXPECT_NE(r.out.find("closed code=451 reason=only at home"), std::string::npos) << r.out;
    EXPECT_EQ(rig.lobbies->available(), LobbyPermits::kLobbies);
  }
  {
    // The block frees the mutex before the next client runs. Held any longer, it would stall
    // take_lobby_offer(), and this thread would wait for a reply that cannot come.
    std::lock_guard lock(offers->mu);
    EXPECT_TRUE(offers->calls.empty());
  }
  rig.at_home = true;
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/lobby/1", {"--send", "offer-3"})),
            "lobby:offer-3");
}

TEST(DoorConnections, UnknownLabelIsRefusedInTheHandshake) {
  DoorRig rig;
  const Device paired = Device::make();
  rig.pair(paired);
  // The device is paired and the request is well-formed HTTP, so the label alone is the reason for
  // the refusal.
  auto r = rig.client(paired, "vorelan/other/1", {"--send", "GET / HTTP/1.1\r\n\r\n"});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("reply "), std::string::npos) << r.out;
}

TEST(DoorConnections, TunnelAndPairingLabelsStillReachTheirHandlers) {
  DoorRig rig;
  const Device paired = Device::make();
  rig.pair(paired);
  // Connection: close asks the server to end after this one answer rather than wait for another
  // request.
  const auto hello = reply_of(rig.client(paired, "vorelan/tunnel/1",
                                         {"--send",
                                          "GET /v1/hello HTTP/1.1\r\nHost: door\r\n"
                                          "Connection: close\r\n\r\n"}));
  // rfind with position 0 is a prefix test: it can match only at the very start.
  EXPECT_EQ(hello.rfind("HTTP/1.1 200", 0), 0u) << hello;
  // This device is new to the hub: joining has to work for a key that is not yet paired.
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/join/1",
                                {"--send", R"({"name":"TV","kind":"tv"})"})),
            R"({"ok":true,"error":null})");
}

}  // namespace
}  // namespace keel::server::remote::door
