// Pairing and joining over the door with door_client: the invite redeemed from anywhere, joining
// only from a home path, the request limit, and the hub's refusals as answers.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "door_rig.hpp"
#include "keel/server/remote/door/pairing.hpp"

namespace keel::server::remote::door {
namespace {

using testing::Device;
using testing::DoorRig;

// Returns what follows the first "reply " up to the end of that line. With no newline after it,
// find gives npos, the length becomes huge and substr cuts it to the rest of the output. With no
// reply at all, both output streams come back behind "(none) ", so a failed comparison shows what
// the client printed instead.
std::string reply_of(const core::testing::ToolResult& r) {
  const auto at = r.out.find("reply ");
  if (at == std::string::npos) return "(none) " + r.out + r.err;
  return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

// The reason is pasted in without JSON escaping, so this matches the hub's answer only for reasons
// that hold no quotes, backslashes or control characters.
std::string refusal(std::string_view why) {
  return R"({"ok":false,"error":")" + std::string(why) + R"("})";
}

constexpr std::string_view kOk = R"({"ok":true,"error":null})";

TEST(DoorJoin, DeviceAtHomeJoinsAndJoiningAgainIsStillOk) {
  DoorRig rig;
  const Device device = Device::make();
  const std::string request = R"({"name":"Den TV","kind":"tv"})";
  EXPECT_EQ(reply_of(rig.client(device, "vorelan/join/1", {"--send", request})), kOk);
  EXPECT_EQ(reply_of(rig.client(device, "vorelan/join/1", {"--send", request})), kOk);
  const auto paired = rig.hub->device(device.key);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->name, "Den TV");
  EXPECT_EQ(paired->kind, DeviceKind::Tv);
  // Both joins came from the same key, so the second must find the first record and not add
  // another.
  EXPECT_EQ(rig.hub->view().devices.size(), 1u);
}

TEST(DoorJoin, DeviceNotOnAHomePathIsRefusedAndNothingIsPaired) {
  DoorRig rig;
  rig.at_home = false;
  const Device device = Device::make();
  EXPECT_EQ(reply_of(rig.client(device, "vorelan/join/1",
                                {"--send", R"({"name":"Den TV","kind":"tv"})"})),
            refusal(kOnlyAtHome));
  // The refusal text alone would not show that the hub stayed unchanged, so the record is looked
  // up as well.
  EXPECT_FALSE(rig.hub->device(device.key));
}

TEST(DoorJoin, RequestsUpToTheLimitAreRead) {
  DoorRig rig;
  const std::string object = R"({"name":"Den","kind":"tv"})";
  // Pads with spaces because the reader accepts trailing whitespace. The object is 26 bytes, so
  // kPairRequestLimit - 26 spaces bring the text to exactly the limit while it still parses.
  const std::string exact = object + std::string(kPairRequestLimit - object.size(), ' ');
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/join/1", {"--send", exact})), kOk);
  // One more space changes nothing in the JSON, so only the length can cause this refusal.
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/join/1", {"--send", exact + " "})),
            refusal(kUnreadable));
  // Far below the limit, but a character other than whitespace after the object makes the whole
  // request unreadable.
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/join/1", {"--send", object + "x"})),
            refusal(kUnreadable));
  // Every request came from a new device, so a count of one shows that neither refused request
  // left a record.
  EXPECT_EQ(rig.hub->view().devices.size(), 1u);
}

TEST(DoorPairing, InviteIsRedeemedOnceAndFromOutsideTheHomeToo) {
  DoorRig rig;
  rig.at_home = false;
  auto invite = rig.hub->create_invite();
  ASSERT_TRUE(invite);
  // Takes everything after "&token=" (7 characters), which relies on the token being the last part
  // of the link.
  const std::string token = invite->link.substr(invite->link.find("&token=") + 7);
  const auto request = [&](const std::string& t) {
    return R"({"token":")" + t + R"(","name":"Phone","kind":"handheld"})";
  };
  const Device device = Device::make();
  // A token the hub does not know gets the same answer as a spent one, and the attempt does not
  // use up the invite: the next request still redeems it.
  EXPECT_EQ(reply_of(rig.client(device, "vorelan/pair/1", {"--send", request("wrong")})),
            refusal(core::to_text(PairError::LinkUsed)));
  EXPECT_EQ(reply_of(rig.client(device, "vorelan/pair/1", {"--send", request(token)})), kOk);
  // A second device with the right token is refused because the first redemption spent it.
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/pair/1", {"--send", request(token)})),
            refusal(core::to_text(PairError::LinkUsed)));
  // Without a token the request already fails while being read, so the answer is kUnreadable and
  // not the text for a used link.
  EXPECT_EQ(reply_of(rig.client(Device::make(), "vorelan/pair/1",
                                {"--send", R"({"name":"Phone","kind":"handheld"})"})),
            refusal(kUnreadable));
  const auto paired = rig.hub->device(device.key);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->kind, DeviceKind::Handheld);
  EXPECT_EQ(rig.hub->view().devices.size(), 1u);
}

// A device that stops the answer's stream: the failure names the code it stopped it with.
TEST(DoorPairReply, WriteStoppedByThePeerCarriesItsCode) {
  namespace asio = boost::asio;
  namespace quic = transport::quic;
  transport::testing::QuicLoop loop{2};
  auto server = loop.server(quic::SecretKey::generate(), {"vorelan/pair/1"});
  auto client = loop.client(quic::SecretKey::generate());
  const auto pair = loop.connect(server, client, "vorelan/pair/1");
  std::optional<std::uint64_t> seen;
  // The coroutine reaches its locals through the lambda's reference captures, so both the lambda
  // and those locals must outlive the run. Calling a temporary lambda and running the coroutine
  // later would leave it with dangling captures.
  auto exchange = [&]() -> asio::awaitable<tl::expected<void, std::string>> {
    auto opened = co_await pair.client_conn->open_stream();
    if (!opened) co_return tl::unexpected(std::string("open failed"));
    // Opening a QUIC stream sends nothing by itself, so the peer can accept it only after some
    // bytes arrive. The temporary string behind the buffer lives until the end of this full
    // expression, which includes the wait for the write.
    auto [wec, w] = co_await asio::async_write(*opened, asio::buffer(std::string("{}")),
                                               asio::as_tuple(asio::use_awaitable));
    auto accepted = co_await pair.server_conn->accept_stream();
    if (!accepted) co_return tl::unexpected(std::string("accept failed"));
    opened->reset(77);
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // Once the transport knows the stream is stopped, the answer's write fails.
    for (int i = 0; i < 800 && !accepted->close_code(); ++i) {
      // Polls up to 800 times, 25 ms apart, so a stop that never arrives ends the wait after about
      // 20 s and does not hang the test.
      poll.expires_after(std::chrono::milliseconds(25));
      co_await poll.async_wait(asio::use_awaitable);
    }
    // Recorded before the send, so a failure tells a stop code that never arrived from one that
    // send_pair_reply reported wrongly.
    seen = accepted->close_code();
    const PairReply reply{true, std::nullopt};
    co_return co_await send_pair_reply(*accepted, reply);
  };
  const auto sent = loop.run(exchange());
  EXPECT_EQ(seen, std::optional<std::uint64_t>(77));
  // Must be an ASSERT: reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "sending stopped by peer: error 77");
  loop.close({server, client});
}

}  // namespace
}  // namespace keel::server::remote::door
