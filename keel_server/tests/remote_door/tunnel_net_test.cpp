// Tunnel connections of the door, driven by door_client over real UDP on 127.0.0.1: HTTP/1.1
// on QUIC streams to the real router, the device's marks, refusals and closes, usage counting
// and the link meter.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "door_rig.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/server/remote/door/extensions.hpp"

namespace keel::server::remote::door {
namespace {

namespace fs = std::filesystem;
namespace http = transport::http;
using testing::Device;
using testing::DoorOptions;
using testing::DoorRig;

// Opened in binary mode so that line endings in media and HTTP bytes are not translated. A file
// that cannot be opened gives an empty string, which answers_of turns into no answers, so the
// callers' size checks catch it.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Answer {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Splits the answers of one stream by their Content-Length.
std::vector<Answer> answers_of(std::string_view bytes) {
  std::vector<Answer> out;
  while (!bytes.empty()) {
    const auto end = bytes.find("\r\n\r\n");
    // A head that never ended is dropped and not reported as an answer.
    if (end == std::string_view::npos) break;
    Answer a;
    a.head = std::string(bytes.substr(0, end));
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    a.status = static_cast<unsigned>(std::stoul(a.head.substr(9, 3)));
    std::size_t length = 0;
    // Header names ignore letter case, so the search runs on a lowercase copy and `head` keeps the
    // text as sent. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::string lower = a.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 16 is the length of "content-length: ". Without the header the length stays 0, and whatever
    // follows the head would be read as the next answer; chunked bodies are not decoded.
    if (const auto cl = lower.find("content-length: "); cl != std::string::npos) {
      length = std::stoul(lower.substr(cl + 16));
    }
    a.body = std::string(bytes.substr(end + 4, length));
    // If the body was cut short, end + 4 + length lies past the data, and remove_prefix beyond the
    // size is undefined, hence the min. The short body itself remains visible in `body`.
    bytes.remove_prefix(std::min(bytes.size(), end + 4 + length));
    out.push_back(std::move(a));
  }
  return out;
}

// `extra` holds whole header lines, each with its own "\r\n"; the last "\r\n" added here is the
// blank line that ends the head. A header passed without its line end would leave the head open.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: door\r\n" + extra + "\r\n";
}

class Tunnel : public ::testing::Test {
 protected:
  // One request on a tunnel stream of `device`; the answers that came back.
  std::vector<Answer> ask(DoorRig& rig, const Device& device, const std::string& request) {
    // One file for each rig, used again by every call, so calls on the same rig must not overlap.
    const fs::path out = rig.data.path() / "reply.bin";
    auto r = rig.client(device, "vorelan/tunnel/1", {"--send", request, "--out", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return answers_of(read_file(out));
  }

  // A tunnel of `device` that asks for hello and then holds its connection, once the door
  // has answered the request.
  std::future<core::testing::ToolResult> held(DoorRig& rig, const Device& device) {
    // The rig is captured by reference and must outlive the future, so callers declare it first.
    // The device is copied because the thread may still use it after this function returns. The
    // client holds its connection until the door closes it, so get() waits for whatever the test
    // does to end the tunnel.
    auto client = std::async(std::launch::async, [&rig, device] {
      return rig.client(device, "vorelan/tunnel/1", {"--send", get("/v1/hello"), "--hold"});
    });
    // Waits at most about 10 s. Running out is not reported here; callers notice it when they look
    // for the 200 in the client's output. A served request on any connection of the registry ends
    // the wait.
    for (int i = 0; i < 1000; ++i) {
      bool served = false;
      for (const auto& c : rig.serving.server.registry->snapshot()) {
        served = served || c.requests > 0;
      }
      if (served) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client;
  }
};

TEST_F(Tunnel, RedeemedDeviceGetsHelloAndRangedMediaEqualToTheFile) {
  DoorRig rig;
  const Device device = Device::make();
  auto invite = rig.hub->create_invite();
  ASSERT_TRUE(invite);
  const std::string token = invite->link.substr(invite->link.find("&token=") + 7);
  // The link names the key the door proves.
  EXPECT_EQ(invite->link.substr(0, invite->link.find("&token=")),
            std::string(kPairLinkPrefix) + transport::quic::key_text(rig.endpoint->id()));
  auto paired =
      rig.client(device, "vorelan/pair/1",
                 {"--send", R"({"token":")" + token + R"(","name":"Vision","kind":"headset"})"});
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err;
  EXPECT_NE(paired.out.find(R"(reply {"ok":true,"error":null})"), std::string::npos) << paired.out;
  ASSERT_TRUE(rig.hub->device(device.key));

  auto hello = ask(rig, device, get("/v1/hello"));
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].status, 200) << hello[0].body;

  const fs::path film = rig.serving.lib() / "film.mp4";
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24", "-t", "1",
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               film.string()});
  // The size and time come from the file just made, so the published record agrees with what is on
  // disk.
  core::library::MediaSource media;
  media.path = film;
  media.etag = "\"f1\"";
  media.mime = "video/mp4";
  auto meta = rig.serving.os.metadata(film);
  ASSERT_TRUE(meta);
  media.size = meta->size;
  media.mtime_ms = meta->mtime_ms;
  ::keel::server::testing::PublishedPart part{
      core::dto::PartRecord{.id = ::keel::server::testing::ServingRig::part_id()},
      core::library::PartEntry{media, {}, {}}};
  part.record.playable.mode = core::dto::ServingMode::Direct;
  rig.serving.publish({part});
  const std::string bytes = read_file(film);
  // The range below ends at byte 4099, so a shorter film would give a cut range and a misleading
  // failure.
  ASSERT_GT(bytes.size(), 4200u);

  auto ranged = ask(rig, device,
                    get("/v1/items/i_aaaaaaaaaaaaaaaa/parts/" +
                            ::keel::server::testing::ServingRig::part_id().text() + "/media",
                        "Range: bytes=100-4099\r\n"));
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].status, 206) << ranged[0].head;
  // Both ends of a byte range are included: 100 to 4099 is 4'000 bytes.
  EXPECT_EQ(ranged[0].body, bytes.substr(100, 4000));

  // The tunnel's bytes were counted under the path it ran on.
  std::uint64_t local = 0;
  // Adds up all days, since a run across midnight may split the usage between two.
  for (const auto& [day, use] : rig.hub->usage().days()) local += use.local.bytes;
  // More than the media bytes alone, because the heads and the hello exchange went through the
  // tunnel too.
  EXPECT_GT(local, 4000u);
}

TEST_F(Tunnel, TwoRequestsOnOneStreamAreAnsweredInOrder) {
  DoorRig rig;
  const Device device = Device::make();
  rig.pair(device);
  // Both requests are sent at once on one stream. Their different statuses show the order: the 404
  // must not come before the 200.
  auto answers = ask(rig, device, get("/v1/hello") + get("/v1/nowhere"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 404);
}

TEST_F(Tunnel, DeviceThatIsNotPairedIsClosedWithNotPaired) {
  DoorRig rig;
  auto r = rig.client(Device::make(), "vorelan/tunnel/1", {"--hold"});
  EXPECT_NE(r.out.find("closed code=403 reason=not paired"), std::string::npos) << r.out;
}

TEST_F(Tunnel, RemovedDeviceIsClosedAndThenRefused) {
  DoorRig rig;
  const Device device = Device::make();
  rig.pair(device);
  auto holding = held(rig, device);
  // held() returned only after a request was served, so the removal meets a live tunnel. Removed
  // any earlier, the device could be turned away as "not paired" and the "removed" close would go
  // untested.
  rig.hub->remove(device.key);
  const auto r = holding.get();
  EXPECT_NE(r.out.find("reply HTTP/1.1 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("closed code=403 reason=removed"), std::string::npos) << r.out;

  // The key is now unknown to the hub, so a new connection is refused like that of a device never
  // paired.
  auto again = rig.client(device, "vorelan/tunnel/1", {"--hold"});
  EXPECT_NE(again.out.find("closed code=403 reason=not paired"), std::string::npos) << again.out;
}

TEST_F(Tunnel, StoppingTheDoorEndsTheTunnelWithDone) {
  DoorRig rig;
  const Device device = Device::make();
  rig.pair(device);
  auto holding = held(rig, device);
  // Stopping is an orderly end, so the held tunnel closes with code 0 and not with one of the
  // refusal codes.
  rig.stop.stop();
  const auto r = holding.get();
  EXPECT_NE(r.out.find("reply HTTP/1.1 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("closed code=0 reason=done"), std::string::npos) << r.out;
  // The endpoint bound only the address it was given.
  for (const auto& local : rig.endpoint->local_endpoints()) {
    EXPECT_TRUE(local.address().is_loopback()) << local.address().to_string();
  }
}

TEST_F(Tunnel, DeviceAwayIsRefusedHomeOnlyRoutesAndEveryRequestIsNotThisPc) {
  struct Case {
    // The whole request as sent on the stream; `at_home` is set on the rig just before it goes
    // out.
    std::string request;
    bool at_home;
    unsigned status;
    std::string message;  // in the body; empty: anything
  };
  const std::string only_home = "That is only available at home.";
  const std::string on_the_pc = "Plex is linked on the PC itself";
  const std::vector<Case> cases{
      {"POST /v1/plex/link HTTP/1.1\r\nHost: door\r\nContent-Length: 0\r\n\r\n", false, 403,
       only_home},
      {get("/v1/jellyfin-source/discover"), false, 403, only_home},
      {"POST /v1/jellyfin-source/link HTTP/1.1\r\nHost: door\r\nContent-Length: 2\r\n\r\n{}", false,
       403, only_home},
      {get("/v1/hello"), false, 200, ""},
      // At home the filter lets it through, but the link code is shown on the PC only.
      {"POST /v1/plex/link HTTP/1.1\r\nHost: door\r\nContent-Length: 0\r\n\r\n", true, 403,
       on_the_pc},
  };
  // Serving outside must be on, or a device away would be closed with 451 before any route could
  // answer 403.
  DoorRig rig(DoorOptions{.outside = true});
  const Device device = Device::make();
  rig.pair(device);
  for (const auto& c : cases) {
    // Each ask() is a new client run with its own connection, so the changed place applies from
    // the next request on, with the same rig and pairing.
    rig.at_home = c.at_home;
    auto answers = ask(rig, device, c.request);
    ASSERT_EQ(answers.size(), 1u) << c.request;
    EXPECT_EQ(answers[0].status, c.status) << c.request << answers[0].body;
    if (!c.message.empty()) {
      EXPECT_NE(answers[0].body.find(c.message), std::string::npos) << c.request << answers[0].body;
    }
  }
  // Away, the status of the Jellyfin source is no home-only path.
  rig.at_home = false;
  // Only the absence of the home-only message is checked, as the status code here depends on the
  // source and not on where the device is.
  auto status = ask(rig, device, get("/v1/jellyfin-source/status"));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].body.find(only_home), std::string::npos) << status[0].body;
}

TEST_F(Tunnel, DeviceOutsideTheHomeIsClosedWhileTheDoorServesOnlyTheHome) {
  DoorRig rig(DoorOptions{.outside = false});
  const Device device = Device::make();
  rig.pair(device);
  // Changed after pairing, so the close comes from the place and not from a missing record, which
  // would give 403.
  rig.at_home = false;
  auto r = rig.client(device, "vorelan/tunnel/1", {"--hold"});
  EXPECT_NE(r.out.find("closed code=451 reason=only at home"), std::string::npos) << r.out;
}

TEST_F(Tunnel, PartialRequestHeadIsCutOffAtTheHeaderTimeout) {
  DoorRig rig(DoorOptions{.header_timeout = std::chrono::seconds(1)});
  const Device device = Device::make();
  rig.pair(device);
  // The head breaks off inside the Host line and the stream is left open, so neither a blank line
  // nor an end of stream can finish the request. Only the one-second timeout set above can end it.
  auto r = rig.client(device, "vorelan/tunnel/1",
                      {"--send", "GET /v1/hello HTTP/1.1\r\nHost: do", "--no-finish"});
  EXPECT_NE(r.out.find("reply ended"), std::string::npos) << r.out;
}

// The answer of "/test/meter" is announced to the request's link meter, as the enhanced
// routes announce theirs.
class MeterRoute final : public http::Layer {
 public:
  // 524'288 bytes. The same constant sizes the body and the announcement, which must agree because
  // the measurement ends when the announced bytes have left.
  static constexpr std::size_t kBody = 512 * 1024;
  MeterRoute(http::ServicePtr inner, std::shared_ptr<std::shared_ptr<LinkMeter>> seen)
      : Layer(std::move(inner)), seen_(std::move(seen)) {}
  boost::asio::awaitable<http::Response> call(http::Request& req) const override {
    // Every other path goes on to the real router unchanged.
    if (req.path() != "/test/meter") co_return co_await inner_->call(req);
    const auto* away = req.extensions.get<RemoteDevice>();
    const auto* key = req.extensions.get<DeviceKey>();
    // Checks the marks the tunnel must have set for a device away: both present, the same key in
    // each, and a meter. Anything else answers 500, so the failure shows up in the test's status
    // check.
    if (away == nullptr || key == nullptr || away->id != key->text || !away->meter) {
      co_return http::Response::with_body(500, "text/plain", "no meter");
    }
    *seen_ = away->meter;
    // Announced before the response is returned, so the meter knows of the bytes before the first
    // of them can leave.
    away->meter->sending(kBody);
    co_return http::Response::with_body(200, "application/octet-stream", std::string(kBody, 'm'));
  }

 private:
  // A box shared with the test, because the route is built inside the rig, out of the test's
  // reach. The meter put into it stays alive after the request and its connection are gone.
  std::shared_ptr<std::shared_ptr<LinkMeter>> seen_;
};

TEST_F(Tunnel, LinkMeterOfAnAwayDeviceMeasuresTheTunnel) {
  auto seen = std::make_shared<std::shared_ptr<LinkMeter>>();
  DoorRig rig(DoorOptions{.outside = true, .wrap = [seen](http::ServicePtr router) {
                            return std::make_shared<MeterRoute>(std::move(router), seen);
                          }});
  const Device device = Device::make();
  rig.pair(device);
  rig.at_home = false;
  auto answers = ask(rig, device, get("/test/meter"));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].status, 200) << answers[0].body;
  EXPECT_EQ(answers[0].body.size(), MeterRoute::kBody);
  ASSERT_TRUE(*seen);
  // The watcher ends its measurement once the announced bytes have left.
  std::optional<double> rate;
  // The rate appears some time after the client has its answer, so it is polled for at most about
  // 10 s.
  for (int i = 0; i < 1000 && !rate; ++i) {
    rate = (*seen)->reading(std::chrono::steady_clock::now()).rate_bps;
    if (!rate) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 0.0);
  std::uint64_t direct = 0, relayed = 0;
  for (const auto& [day, use] : rig.hub->usage().days()) {
    direct += use.direct.bytes;
    relayed += use.relayed.bytes;
  }
  // The client connects over loopback, yet the rig's home test now says no, so the bytes count as
  // direct and not local. Heads and requests come on top of the body, hence more than kBody.
  EXPECT_GT(direct, MeterRoute::kBody);
  EXPECT_EQ(relayed, 0u);
}

}  // namespace
}  // namespace keel::server::remote::door
