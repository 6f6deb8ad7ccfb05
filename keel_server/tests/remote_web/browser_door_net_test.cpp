// Browsers through a real door on 127.0.0.1: door_client delivers the offer over QUIC, the real
// web door answers it through the stand-in Portwick, and the test plays the browser's data
// channel. The lobby's own exchange and its ends, and the offers' answers and failure texts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "browser_end.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/remote/web/lobby.hpp"
#include "keel/server/remote/web/offers.hpp"
#include "keel/server/remote/web/stream.hpp"
#include "remote_door/door_rig.hpp"

namespace keel::server::remote::web_door {
namespace {

using core::testing::eventually;
using door::LobbyPermits;
using door::testing::Device;
using door::testing::DoorRig;
using testing::Browser;
using web_door_helper::HelperOptions;

constexpr std::string_view kLobby = "vorelan/lobby/1";
constexpr std::string_view kWebrtc = "vorelan/webrtc/1";
// Longer than any test: a session that ends does so for the reason the test gives it.
constexpr LobbyTimes kLasting{.lifetime = std::chrono::minutes(10)};

// The answer door_client read back; none when the stream ended without one.
std::optional<std::string> answer_of(const core::testing::ToolResult& r) {
  // The first "reply " in the output decides, and the 13 compared characters are the length of
  // "reply ended: ". The answer runs from after the six characters of "reply " to the end of that
  // line: in "reply abc\n" the newline is at 9, so 9 - 0 - 6 = 3 characters, "abc". Without a
  // newline the count is huge and substr stops at the end of the text.
  const auto at = r.out.find("reply ");
  if (at == std::string::npos || r.out.compare(at, 13, "reply ended: ") == 0) return std::nullopt;
  return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

std::shared_ptr<WebDoor> web_door(LobbyTimes times = {},
                                  std::filesystem::path program = KEEL_FAKE_PORTWICK) {
  return std::make_shared<WebDoor>(HelperOptions{std::move(program)}, times);
}

// A lobby session opened through the door: the offer answered, the data channel accepted.
void open_lobby(DoorRig& rig, const Device& device, Browser& browser) {
  const auto r = rig.client(device, std::string(kLobby), {"--send", browser.offer()});
  ASSERT_EQ(answer_of(r), "answer for " + browser.offer()) << r.out << r.err;
  browser.accept();
}

// Polled, because a session ends on its own time after the link closes. It compares with the full
// count, so it holds only while no other lobby session is open.
bool permits_back(const DoorRig& rig) {
  return eventually([&] { return rig.lobbies->available() == LobbyPermits::kLobbies; });
}

TEST(LobbyOverDoor, BrowserAtHomeJoinsAndOnlyItsFirstRequestIsAnswered) {
  // The wait for a second reply below lasts until the session's lifetime is over, so the lifetime
  // is short here.
  DoorRig rig({.browsers = web_door({.lifetime = std::chrono::seconds(5)})});
  const Device device = Device::make();
  Browser browser;
  open_lobby(rig, device, browser);
  // The offer's stream has ended; the session holds the permit now.
  EXPECT_EQ(rig.lobbies->available(), LobbyPermits::kLobbies - 1);

  browser.link(portwick::FrameType::SelectedAddress, "127.0.0.1:5000");
  // The largest 32-bit stream id, 2^32 - 1, must come back unchanged in the reply.
  browser.send(4294967295u, Kind::Head, R"({"join":{"name":"Kitchen tablet","kind":"handheld"}})");
  EXPECT_EQ(browser.next(), frame(4294967295u, Kind::Head, R"({"ok":true,"name":"Test PC"})"));
  const auto joined = rig.hub->device(device.key);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->name, "Kitchen tablet");
  EXPECT_EQ(joined->kind, DeviceKind::Handheld);

  // A second request gets nothing: the link only ends, at the session's lifetime.
  browser.send(7, Kind::Head, "{}");
  // `next` has no read limit here: it returns a frame if one is sent and none only when the link
  // ends, so a late reply would be caught too.
  EXPECT_FALSE(browser.next());
  EXPECT_TRUE(permits_back(rig));

  // Paired now, the browser's WebRTC offers are taken.
  Browser again;
  const auto r = rig.client(device, std::string(kWebrtc), {"--send", again.offer()});
  EXPECT_EQ(answer_of(r), "answer for " + again.offer()) << r.out;
}

TEST(LobbyOverDoor, RepliesByWhereTheBrowserIsAndWhatItAsks) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // selected address reported before the request
    std::optional<std::string> after;   // ... and right after it
    std::string request;
    std::string reply;
    bool joins;
  };
  const std::string outside = R"({"ok":false,"error":"Only a browser at home can find this PC."})";
  const std::string unreadable = R"({"ok":false,"error":"The request could not be read."})";
  const std::string named = R"({"ok":true,"name":"Test PC"})";
  // The address is judged before the request: a public or unknown one gets the same refusal
  // whatever was asked. At home, a missing or null join still gets the PC's name but pairs
  // nothing, and the array form gives the same fields by position. An unknown kind, a repeated key
  // or text after the JSON makes the whole request unreadable.
  const std::vector<Case> cases{
      {"public address",
       "203.0.113.9:5000",
       {},
       R"({"join":{"name":"A","kind":"tv"}})",
       outside,
       false},
      {"no address", {}, {}, "{}", outside, false},
      {"address after the request", {}, "127.0.0.1:5000", R"({"join":null})", named, false},
      {"empty request", "127.0.0.1:5000", {}, "{}", named, false},
      {"array form", "127.0.0.1:5000", {}, R"([["B","headset"]])", named, true},
      {"unknown kind",
       "127.0.0.1:5000",
       {},
       R"({"join":{"name":"W","kind":"watch"}})",
       unreadable,
       false},
      {"join twice", "127.0.0.1:5000", {}, R"({"join":null,"join":null})", unreadable, false},
      {"trailing text", "127.0.0.1:5000", {}, "{} x", unreadable, false},
  };
  core::testing::CapturedLog log;
  // The long lifetime leaves the browser's `close` as what ends each session, and the one-second
  // home_wait keeps the case that never reports an address short.
  DoorRig rig({.browsers = web_door(
                   {.lifetime = kLasting.lifetime, .home_wait = std::chrono::seconds(1)})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so that a join in one row cannot make a later row look joined.
    const Device device = Device::make();
    Browser browser;
    open_lobby(rig, device, browser);
    // Frames travel in order over one connection, so this address is known before the request
    // arrives, while the one sent after it tests that the session waits instead of refusing at
    // once.
    if (c.before) browser.link(portwick::FrameType::SelectedAddress, *c.before);
    browser.send(3, Kind::Head, c.request);
    if (c.after) browser.link(portwick::FrameType::SelectedAddress, *c.after);
    EXPECT_EQ(browser.next(), frame(3, Kind::Head, c.reply));
    // Checked without polling: the join has to be in the hub by the time the reply is read.
    EXPECT_EQ(rig.hub->device(device.key).has_value(), c.joins);
    // The browser going away ends the session and frees its permit.
    browser.close();
    EXPECT_TRUE(permits_back(rig));
  }
  EXPECT_NE(log.text().find("info refused a browser from outside the home device="),
            std::string::npos);
}

TEST(LobbyOverDoor, FirstMessageThatIsNotARequestEndsTheSessionSilently) {
  DoorRig rig({.browsers = web_door(kLasting)});
  // "abcd" is four bytes, one short of the five-byte frame header (four for the stream id, one for
  // the kind). The other message is a whole frame, but a Body where a Head has to come first.
  for (const std::string& first : {std::string("abcd"), frame(3, Kind::Body, "{}")}) {
    Browser browser;
    open_lobby(rig, Device::make(), browser);
    browser.link(portwick::FrameType::SelectedAddress, "127.0.0.1:5000");
    // Goes through `link` because `send` would wrap the text in a valid frame.
    browser.link(portwick::FrameType::Data, first);
    // A proper request right behind the bad message must stay unanswered as well: the first
    // message alone decides.
    browser.send(3, Kind::Head, "{}");
    EXPECT_FALSE(browser.next());
    EXPECT_TRUE(permits_back(rig));
  }
}

TEST(LobbyOverDoor, FifthBrowserIsBusyUntilOneSessionEnds) {
  DoorRig rig({.browsers = web_door(kLasting)});
  // Held by pointer because a Browser owns an io_context and can be neither copied nor moved into
  // the vector.
  std::vector<std::unique_ptr<Browser>> browsers;
  for (std::size_t i = 0; i < LobbyPermits::kLobbies; ++i) {
    browsers.push_back(std::make_unique<Browser>());
    open_lobby(rig, Device::make(), *browsers.back());
  }
  EXPECT_EQ(rig.lobbies->available(), 0u);
  Browser fifth;
  // Calls the client directly, as `open_lobby` would expect an answer and then accept a connection
  // that never comes.
  const auto busy =
      rig.client(Device::make(), std::string(kLobby), {"--send", fifth.offer(), "--hold"});
  EXPECT_NE(busy.out.find("closed code=451 reason=busy"), std::string::npos) << busy.out;
  EXPECT_FALSE(answer_of(busy));

  browsers.front()->close();
  // The permit comes back some time after the close; an offer sent before that would be turned
  // away as busy too.
  ASSERT_TRUE(eventually([&] { return rig.lobbies->available() == 1; }));
  Browser next;
  open_lobby(rig, Device::make(), next);
}

TEST(LobbyOverDoor, DoorStoppingEndsTheSession) {
  DoorRig rig({.browsers = web_door(kLasting)});
  Browser browser;
  open_lobby(rig, Device::make(), browser);
  // The browser stays connected and the lifetime is ten minutes, so the stop is the only thing
  // here that can end the session.
  rig.stop.stop();
  EXPECT_FALSE(browser.next());
  EXPECT_TRUE(permits_back(rig));
}

TEST(OffersOverDoor, AnswerIsWrittenAsIsAndTheSessionServesTheRouter) {
  DoorRig rig({.browsers = web_door()});
  const Device device = Device::make();
  rig.pair(device);
  Browser browser;
  const auto r = rig.client(device, std::string(kWebrtc), {"--send", browser.offer()});
  EXPECT_EQ(answer_of(r), "answer for " + browser.offer()) << r.out << r.err;
  browser.accept();

  // Sent ahead of the request because a session that does not know the browser's address yet
  // answers 451 instead of asking the router.
  browser.link(portwick::FrameType::SelectedAddress, "127.0.0.1:5000");
  browser.send(9, Kind::Head, R"({"method":"GET","url":"/v1/hello"})");
  browser.send(9, Kind::End, "");
  const auto head = browser.next();
  ASSERT_TRUE(head);
  const auto h = read_frame(*head);
  EXPECT_EQ(h->stream, 9u);
  EXPECT_EQ(h->kind, static_cast<std::uint8_t>(Kind::Head));
  // rfind from position 0 is a prefix test: the status and the layout are fixed, the header fields
  // after them are left open.
  EXPECT_EQ(h->payload.rfind(R"({"status":200,"headers":[)", 0), 0u) << h->payload;
  // The body may come in any number of frames, so this reads until End. A link that closes early
  // fails the ASSERT and leaves the loop.
  for (;;) {
    const auto f = browser.next();
    ASSERT_TRUE(f);
    const auto v = read_frame(*f);
    ASSERT_EQ(v->stream, 9u);
    if (v->kind == static_cast<std::uint8_t>(Kind::End)) break;
    ASSERT_EQ(v->kind, static_cast<std::uint8_t>(Kind::Body));
  }
  // The session came in through the door: the device counts as seen.
  EXPECT_TRUE(rig.hub->device(device.key)->last_seen_ms);
}

TEST(OffersOverDoor, FailuresWriteNothingBackAndAreLoggedWithTheirText) {
  struct Case {
    const char* name;
    std::string_view label;
    std::string offer;
    std::string logged;
  };
  // "error:" takes six characters, so the whole offer is exactly kOfferLimit long.
  const std::string longest = "error:" + std::string(kOfferLimit - 6, 'x');
  const std::vector<Case> cases{
      {"helper error", kWebrtc, "error:no peer connection",
       "a browser's WebRTC offer failed device={} error=no peer connection"},
      {"too long", kWebrtc, std::string(kOfferLimit + 1, 'x'),
       "a browser's WebRTC offer failed device={} error=stream too long"},
      // Exactly the limit is handed over: the helper's own answer comes back.
      {"at the limit", kWebrtc, longest,
       "a browser's WebRTC offer failed device={} error=" + longest.substr(6)},
      {"lobby helper error", kLobby, "error:no data channel",
       "a browser's lobby offer failed device={} error=no data channel"},
      {"lobby too long", kLobby, std::string(kOfferLimit + 1, 'x'),
       "a browser's lobby offer failed device={} error=stream too long"},
  };
  core::testing::CapturedLog log;
  // Lets debug lines through to the capture, where the failure texts are looked for.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  DoorRig rig({.browsers = web_door()});
  // The rows share one door and one helper, so a failed offer must also leave both fit for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Device device = Device::make();
    // Every device is paired, lobby rows included, so that no row fails for want of pairing.
    rig.pair(device);
    const auto r = rig.client(device, std::string(c.label), {"--send", c.offer});
    EXPECT_FALSE(answer_of(r)) << r.out;
    std::string expected = c.logged;
    expected.replace(expected.find("{}"), 2, device.key);
    // The client can be done before the door has written its line, hence the wait.
    EXPECT_TRUE(eventually([&] { return log.text().find(expected) != std::string::npos; }));
    // A failed lobby offer gives its permit back at once.
    EXPECT_TRUE(permits_back(rig));
  }
}

TEST(OffersOverDoor, MissingHelperLeavesTheLobbyPermitFree) {
  core::testing::CapturedLog log;
  spdlog::default_logger()->set_level(spdlog::level::debug);
  DoorRig rig({.browsers = web_door({}, "/nonexistent/Portwick")});
  const Device device = Device::make();
  // Any text will do as the offer, since no helper starts to read it.
  const auto r = rig.client(device, std::string(kLobby), {"--send", "offer"});
  EXPECT_FALSE(answer_of(r)) << r.out;
  EXPECT_TRUE(permits_back(rig));
  // Matches up to the device's key only; the error text behind it is left open.
  EXPECT_TRUE(eventually([&] {
    return log.text().find("a browser's lobby offer failed device=" + device.key) !=
           std::string::npos;
  }));
  // This device was not paired beforehand, and a failed offer must not add it.
  EXPECT_FALSE(rig.hub->device(device.key));
}

}  // namespace
}  // namespace keel::server::remote::web_door
