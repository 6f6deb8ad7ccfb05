// The real answerer behind the accept loop, without a browser: offers it must refuse, and the
// complete answer to one it can take.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "keel/core/json.hpp"
#include "keel/core/testing/waiting.hpp"
#include "portwick/serve.hpp"
#include "portwick/testing/fake_stun.hpp"
#include "portwick/testing/frame_client.hpp"
#include "portwick/webrtc_answerer.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
namespace json = keel::core::json;
using testing::FrameClient;

constexpr std::string_view kToken = "answerer-token";

class Door {
 public:
  explicit Door(WebRtcConfig config = {})
      : answerer_(*WebRtcAnswerer::create(std::move(config))),
        work_(io_.get_executor()),
        listener_(*listen_loopback(io_.get_executor())) {
    port = listener_.local_endpoint().port();
    asio::co_spawn(io_, accept_links(listener_, token_, *answerer_), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Door() {
    asio::post(io_, [this] { listener_.close(); });
    work_.reset();
    io_.stop();
    runner_.join();
  }
  std::uint16_t port = 0;

 private:
  Token token_{std::string(kToken)};
  std::unique_ptr<WebRtcAnswerer> answerer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor listener_;
  std::thread runner_;
};

std::string offer_json(std::string_view type, std::string_view sdp) {
  std::string out;
  json::Writer(out).begin_object().member("type", type).member("sdp", sdp).end_object();
  return out;
}

constexpr std::string_view kSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

TEST(WebRtcAnswerer, OffersItCannotTakeGetAnErrorFrame) {
  Door door;
  struct Case {
    std::string offer;
    std::string_view error;
  };
  const Case cases[] = {
      {offer_json("answer", kSdp), "only an offer can be answered"},
      {offer_json("Rollback", kSdp), "only an offer can be answered"},
      {offer_json("offer", "v=0\r\n"), "the offer has no data channel section"},
      {offer_json("hello", kSdp), "unknown variant `hello`"},
  };
  for (const auto& c : cases) {
    FrameClient client(door.port);
    client.send_hello(kToken, c.offer);
    auto frame = client.read();
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->type, FrameType::Error);
    EXPECT_NE(frame->payload.find(c.error), std::string::npos) << frame->payload;
    EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
  }
}

TEST(WebRtcAnswerer, AnswersOnceAndCompletely) {
  Door door;
  FrameClient client(door.port);
  client.send_hello(kToken, offer_json("OFFER", kSdp));
  auto frame = client.read();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_EQ(frame->type, FrameType::Answer) << frame->payload;
  EXPECT_TRUE(frame->payload.starts_with(R"({"type":"answer","sdp":")")) << frame->payload;
  auto doc = json::parse(frame->payload);
  ASSERT_TRUE(doc);
  const std::string sdp = (*doc)["sdp"].get<std::string>();
  for (std::string_view part : {"a=setup:active\r\n", "a=mid:0\r\n", "a=fingerprint:sha-256 ",
                                "a=ice-ufrag:", "a=sctp-port:5000\r\n",
                                "a=max-message-size:262144\r\n", "a=end-of-candidates\r\n"}) {
    EXPECT_NE(sdp.find(part), std::string::npos) << part << " in\n" << sdp;
  }
  // No loopback, link-local or IPv6 candidate is ever offered.
  for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1)) {
    const std::string line = sdp.substr(at, sdp.find("\r\n", at) - at);
    EXPECT_EQ(line.find(" 127."), std::string::npos) << line;
    EXPECT_EQ(line.find(" 169.254."), std::string::npos) << line;
    EXPECT_EQ(line.find(':', 12), std::string::npos) << line;
    EXPECT_NE(line.find(" typ host"), std::string::npos) << line;  // no STUN in tests
  }
  // The server ending the link ends it on Portwick's side as well.
  client.shutdown_send();
  EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
}

TEST(WebRtcAnswerer, GatheringThatDoesNotFinishIsAnsweredWithWhatItHas) {
  // A STUN server on loopback that never answers keeps gathering open far beyond the link's
  // 15-s deadline; the answer goes out at the gathering limit instead.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WebRtcConfig config;
  config.stun = {{"127.0.0.1", silent.local_endpoint().port()}};
  config.gather_limit = std::chrono::milliseconds(300);
  Door door(config);
  FrameClient client(door.port);
  client.send_hello(kToken, offer_json("offer", kSdp));
  auto frame = client.read();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->type, FrameType::Answer) << frame->payload;
}

TEST(WebRtcAnswerer, EveryStunServerOfTheListIsAsked) {
  // The first server listed is dead; the second must be asked all the same.
  using testing::FakeStun;
  FakeStun dead(false);
  FakeStun alive(true);
  WebRtcConfig config;
  config.stun = {dead.server(), alive.server()};
  Door door(config);
  FrameClient client(door.port);
  client.send_hello(kToken, offer_json("offer", kSdp));
  auto frame = client.read();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_EQ(frame->type, FrameType::Answer) << frame->payload;
  // The answer can go out on the live server's reply before the silent server's thread has
  // counted its request.
  EXPECT_TRUE(keel::core::testing::eventually([&] { return dead.requests() >= 1; }));
  EXPECT_GE(alive.requests(), 1);
}

}  // namespace
}  // namespace portwick
