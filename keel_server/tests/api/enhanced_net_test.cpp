// The worker road of the enhanced-stream routes over real HTTP on 127.0.0.1, forwarding to the
// stand-in worker program: ffprobe plays the stream through the server, curl's HEAD and Range
// requests are answered as the worker answers them, the worker sees the paths and queries it
// should, its failures become the server's errors, the status route picks its slot, the
// capacity check asks only running workers, and pre-starts run once per item.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "support/enhanced_rig.hpp"
#include "support/raw_client.hpp"

namespace keel::server::api::enhanced {
namespace {

namespace fs = std::filesystem;
namespace http = transport::http;
using namespace std::chrono_literals;
using testing::EnhancedRig;

constexpr const char* kItem = "i_aaaaaaaaaaaaaaaa";
const std::string kBase = std::string("/v1/enhanced/") + kItem;

class EnhancedRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hls = new core::testing::TempDir("keel-hls-");
    testing::make_hls(hls->path(), 6);
  }
  static void TearDownTestSuite() {
    delete hls;
    hls = nullptr;
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(hls->path())) {
      fs::copy_file(e.path(), rig.files() / e.path().filename());
    }
  }

  static inline core::testing::TempDir* hls = nullptr;
  EnhancedRig rig;
};

TEST_F(EnhancedRoad, FfprobePlaysTheStreamThroughTheServer) {
  const auto r =
      core::testing::run_tool({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                               "stream=codec_name,width,nb_read_packets", "-of", "csv=p=0",
                               rig.url(kBase + "/index.m3u8?tv=1&q=4")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 6 s at 24 frames per second, all of it read through the server.
  EXPECT_NE(r.out.find("h264,320,144"), std::string::npos) << r.out;
  // The worker saw the playlist with the query, the initialisation segment and every segment.
  const auto seen = rig.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "GET " + kBase + "/index.m3u8?tv=1&q=4 HTTP/1.1");
  for (const char* file : {"/init.mp4", "/seg/0.m4s", "/seg/1.m4s", "/seg/2.m4s"}) {
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [&](const std::string& l) { return l.find(kBase + file) != l.npos; }),
              seen.end())
        << file;
  }
}

TEST_F(EnhancedRoad, HeadAndRangeAsTheWorkerAnswersThem) {
  const std::string seg = testing::read_file(rig.files() / "seg1.m4s");
  auto head = rig.curl(kBase + "/seg/1", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(seg.size()));
  EXPECT_EQ(head.headers["content-type"], "video/mp4");
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_EQ(head.headers["cache-control"], "no-store");
  EXPECT_EQ(rig.seen().back(), "HEAD " + kBase + "/seg/1.m4s HTTP/1.1");

  auto part = rig.curl(kBase + "/seg/0001.m4s", {"-H", "Range: bytes=10-109"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, seg.substr(10, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 10-109/" + std::to_string(seg.size()));
  EXPECT_EQ(part.headers["content-length"], "100");

  auto past = rig.curl(kBase + "/init.mp4", {"-H", "Range: bytes=99999999-99999999"});
  const auto init = testing::read_file(rig.files() / "init.mp4");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */" + std::to_string(init.size()));

  auto playlist = rig.curl(kBase + "/index.m3u8", {"-I"});
  EXPECT_EQ(playlist.headers["content-type"], "application/vnd.apple.mpegurl");
}

TEST_F(EnhancedRoad, PathsQueriesSlotsAndRatesReachingTheWorker) {
  struct Case {
    std::string client;
    std::string worker;
  };
  const std::vector<Case> cases{
      {kBase + "~1/index.m3u8?first=3000&abr=8000",
       kBase + "/index.m3u8?first=3000&abr=8000&rate=3000"},
      {kBase + "/index.m3u8?first=x&first=2500&abr=8000&a=%20b",
       kBase + "/index.m3u8?first=x&first=2500&abr=8000&a=%20b&rate=2500"},
      {kBase + "/index.m3u8?first=3000", kBase + "/index.m3u8?first=3000"},
      {kBase + "~1/seg/12?first=3000&abr=8000",
       kBase + "/seg/12.m4s?first=3000&abr=8000&rate=3000"},
      {kBase + "/seg/7", kBase + "/seg/7.m4s"},
      {"/v1/enhanced/plex-12345~1/init.mp4?x=1", "/v1/enhanced/plex-12345/init.mp4?x=1"},
  };
  for (const auto& c : cases) {
    rig.forget_seen();
    rig.curl(c.client);
    const auto seen = rig.seen();
    ASSERT_EQ(seen.size(), 1u) << c.client;
    EXPECT_EQ(seen[0], "GET " + c.worker + " HTTP/1.1") << c.client;
  }
  // "~1" went to the second worker, the rest to the first.
  EXPECT_TRUE(rig.host->worker_pid(0));
  EXPECT_TRUE(rig.host->worker_pid(1));
  // Only real items got a rate-control entry.
  EXPECT_TRUE(rig.server.state->live_rates->state(std::string(kItem) + "~1"));
  rig.curl("/v1/enhanced/i_zzzzzzzzzzzzzzzz/index.m3u8?first=3000&abr=8000");
  rig.curl("/v1/enhanced/nonsense/seg/1?first=3000&abr=8000");
  EXPECT_EQ(rig.server.state->live_rates->size(), 2u);
}

TEST_F(EnhancedRoad, RefusalsBeforeTheWorkerIsAsked) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {kBase + "~2/index.m3u8", 400, "malformed item id"},
      {kBase + "~0/init.mp4", 400, "malformed item id"},
      {"/v1/enhanced/plex-123456789012345678901/index.m3u8", 400, "malformed item id"},
      {"/v1/enhanced/plex-/index.m3u8", 400, "malformed item id"},
      {"/v1/enhanced/i_zzzzzzzzzzzzzzzz/index.m3u8", 404, "no such item"},
      {"/v1/enhanced/i_bbbbbbbbbbbbbbbb/seg/1", 409, "the item is not ready to stream"},
      {kBase + "/seg/.m4s", 400, "malformed segment number"},
      {kBase + "/seg/-1", 400, "malformed segment number"},
      {kBase + "/seg/1.5", 400, "malformed segment number"},
      {kBase + "/seg/4294967296", 400, "malformed segment number"},
      {kBase + "/index.m3u8?a=%22%23", 200, ""},
  };
  for (const auto& c : cases) {
    auto f = rig.curl(c.path);
    EXPECT_EQ(f.status, c.status) << c.path;
    if (!c.message.empty()) {
      EXPECT_NE(f.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << f.body;
    }
  }
  // A raw space or "#" in the query never reaches the worker.
  rig.forget_seen();
  testing::RawClient raw(rig.server.port);
  raw.send("GET " + kBase + "/index.m3u8?a=\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto answer = raw.read_response();
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("malformed query string"), std::string::npos) << answer.body;
  EXPECT_TRUE(rig.seen().empty());

  // A Range the worker link cannot carry is the client's fault, not the enhancer's silence:
  // no retry is asked for, and the worker never hears of it.
  struct RangeCase {
    std::string file;
    std::string range;
    int status;
    std::string message;
  };
  const std::vector<RangeCase> ranges{
      {"/seg/1", "bytes=0-\xe2\x82\xac", 400, "malformed range header"},
      {"/init.mp4", "bytes=0-1,\t2-3", 400, "malformed range header"},
      {"/seg/1", "bytes=" + std::string(300, '1') + "-", 416,
       "the requested range is outside the file"},
  };
  for (const auto& c : ranges) {
    testing::RawClient client(rig.server.port);
    client.send("GET " + kBase + c.file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + c.range +
                "\r\n\r\n");
    const auto got = client.read_response();
    EXPECT_EQ(got.status, c.status) << c.range;
    EXPECT_NE(got.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << got.body;
    EXPECT_EQ(got.header("retry-after"), std::nullopt) << c.range;
  }
  EXPECT_TRUE(rig.seen().empty());
}

TEST_F(EnhancedRoad, WorkerTroubleBecomesTheServersAnswer) {
  struct Case {
    std::string mode;
    int status;
    std::string message;
    std::string retry_after;
  };
  const std::vector<Case> cases{
      {"409", 409, "another enhanced stream replaced this one", ""},
      {"503", 503, "the enhancer: still preparing the title", "1"},
      {"drop", 503, "the PC's enhancer did not answer in time", "1"},
  };
  for (const auto& c : cases) {
    rig.set_mode(c.mode);
    auto f = rig.curl(kBase + "/seg/3");
    EXPECT_EQ(f.status, c.status) << c.mode;
    EXPECT_NE(f.body.find(c.message), std::string::npos) << f.body;
    EXPECT_EQ(f.has("retry-after") ? f.headers["retry-after"] : "", c.retry_after) << c.mode;
  }
  rig.set_mode("ok");
  auto missing = rig.curl(kBase + "/seg/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("no such item or segment"), std::string::npos);
}

TEST_F(EnhancedRoad, ASegmentCutShortByTheWorkerIsCutShortForTheClient) {
  // The worker states 1000 bytes and sends three: the segment is passed on as it arrives, so
  // the client got the head already, and must see the body end early, never a whole answer.
  rig.set_mode("short");
  const auto r =
      core::testing::run_tool({"curl", "-s", "-o", "/dev/null", "-w",
                               "%{http_code} %{size_download}", rig.url(kBase + "/seg/2")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "200 3");
  // A worker that states more than any segment is refused before a byte is passed on.
  rig.set_mode("huge");
  EXPECT_EQ(rig.curl(kBase + "/seg/2").status, 503);
  rig.set_mode("ok");
  EXPECT_EQ(rig.curl(kBase + "/seg/2").body, testing::read_file(rig.files() / "seg2.m4s"));
}

TEST_F(EnhancedRoad, SubtitleFetchGivesTheWorkersAnswerUnchanged) {
  std::ofstream(rig.files() / "track.vtt") << "WEBVTT\n";
  auto fetch = [&](std::string item, std::string file) {
    auto task = fetch_subs(*rig.server.state, std::move(item), std::move(file), http::Method::Get,
                           "/v1/enhanced/x/subs/a.m3u8?x=1", std::chrono::seconds(3));
    return boost::asio::co_spawn(rig.server.io, std::move(task), boost::asio::use_future).get();
  };
  const auto got = fetch(std::string(kItem) + "~1", "track.vtt");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "WEBVTT\n");
  EXPECT_EQ(rig.seen().back(), "GET " + kBase + "/track.vtt?x=1 HTTP/1.1");
  EXPECT_TRUE(rig.host->worker_pid(1));
  const auto missing = fetch(kItem, "none.vtt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto bad = fetch("i_zzzzzzzzzzzzzzzz", "track.vtt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 404);
}

TEST_F(EnhancedRoad, StatusPicksItsSlotAndPassesTheWorkersJson) {
  std::ofstream(rig.files() / "status.json") << R"({"fps":24.0,"upscale":true})";
  for (const auto& [query, slot] : std::vector<std::pair<std::string, unsigned>>{
           {"", 0}, {"?slot=2", 0}, {"?slot=x", 0}, {"?slot=1", 1}, {"?slot=+1", 1}}) {
    rig.forget_seen();
    auto f = rig.curl("/v1/enhanced/status" + query);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, R"({"fps":24.0,"upscale":true})");
    EXPECT_EQ(f.headers["content-type"], "application/json");
    EXPECT_EQ(f.headers["cache-control"], "no-store");
    ASSERT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.seen()[0], "GET /v1/enhanced/status HTTP/1.1");
    EXPECT_TRUE(rig.host->worker_pid(slot)) << query;
  }
  EXPECT_EQ(rig.curl("/v1/enhanced/status?slot=%zz").status, 400);
}

// A remote link's meter whose link once carried 1 MB in 4 s (a slow link, 2 Mbit/s) and sends
// nothing since. Its watcher's context is never run: what the routes announce stays outstanding.
struct SlowLink {
  boost::asio::io_context unused;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<LinkMeter> meter = remote::LinkMeter::make(
      [] { return std::uint64_t{0}; }, unused.get_executor(), {[t = started] { return t; }, {}});
  SlowLink() {
    meter->sending(1'000'000);
    meter->poll(started + std::chrono::seconds(4), 1'000'000);
  }
};

// Marks every request as carried in by the remote door over `meter`'s link.
class RemoteDoor final : public http::Layer {
 public:
  RemoteDoor(http::ServicePtr inner, std::shared_ptr<LinkMeter> meter)
      : http::Layer(std::move(inner)), meter_(std::move(meter)) {}
  boost::asio::awaitable<http::Response> call(http::Request& req) const override {
    req.extensions.insert(RemoteLink{meter_});
    co_return co_await inner_->call(req);
  }

 private:
  std::shared_ptr<LinkMeter> meter_;
};

TEST(EnhancedRoadRemote, SegmentsOverTheRemoteDoorAreNotedOnItsMeter) {
  SlowLink link;
  auto meter = link.meter;
  ASSERT_EQ(meter->reading(std::chrono::steady_clock::now()).rate_bps, 2'000'000.0);
  EnhancedRig rig("ok: Test GPU VSR ready", [meter](std::shared_ptr<const ApiState> s) {
    return std::make_shared<RemoteDoor>(build_router(std::move(s)), meter);
  });
  testing::make_hls(rig.files(), 4);
  const auto seg = testing::read_file(rig.files() / "seg1.m4s");
  // Without the adaptive keys nothing is noted; HEAD notes nothing either.
  rig.curl(kBase + "/seg/1");
  rig.curl(kBase + "/seg/1?first=3000&abr=8000", {"-I"});
  EXPECT_EQ(meter->outstanding(), 0u);
  const auto got = rig.curl(kBase + "/seg/1?first=3000&abr=8000");
  EXPECT_EQ(got.body, seg);
  EXPECT_EQ(meter->outstanding(), seg.size());
  // The slow link's reading reached the rate control: the worker was asked for a lower rate.
  const auto seen = rig.seen();
  EXPECT_NE(seen.back().find("&rate="), std::string::npos);
}

TEST(EnhancedRoadDown, NoWorkerAnswersNotRunningWithTheProbeText) {
  EnhancedRig rig("fail: fake probe failed");
  auto f = rig.curl(kBase + "/index.m3u8");
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.headers["retry-after"], "1");
  EXPECT_NE(f.body.find("the PC's enhancer is not running (fake probe failed)"), std::string::npos)
      << f.body;
}

TEST(OwnSpeed, ReadsTheStatusBody) {
  EXPECT_EQ(OwnSpeed::from_status(R"({"capacity_fps":60,"fps":24.5,"upscale":true})"),
            (OwnSpeed{60.0, 24.5, true}));
  EXPECT_EQ(OwnSpeed::from_status(R"({"capacity_fps":"60","fps":null,"upscale":1})"), (OwnSpeed{}));
  for (const char* bad : {"", "[1]", "not json", "{\"fps\":"}) {
    EXPECT_EQ(OwnSpeed::from_status(bad), OwnSpeed{}) << bad;
  }
}

TEST(FitsBeside, TheCapacityRule) {
  const OwnSpeed busy{60, 24, true};
  struct Case {
    std::vector<OwnSpeed> speeds;
    std::optional<double> mine;
    bool fits;
  };
  const std::vector<Case> cases{
      {{}, 60.0, true},
      {{busy}, 24.0, true},          // 52.8 <= 78
      {{busy}, 48.0, false},         // 79.2 > 78
      {{busy}, std::nullopt, true},  // unknown counts as 24
      {{busy}, 0.0, true},
      {{{60, 31, true}}, 24.0, true},
      {{{60, 31.5, true}}, 24.0, false},
      {{{60, 24, false}}, 24.0, false},
      {{{0, 24, true}}, 24.0, false},
      {{busy, {100, 10, true}}, 24.0, true},   // (24 + 34) x 1.1 = 63.8 <= 60 x 1.3
      {{busy, {100, 10, true}}, 40.0, false},  // 81.4 > 78
      // The factors are the doubles just below 1.1 and 1.3: 13 x 1.1 == 11 x 1.3 would fit,
      // 39 x 1.1 > 33 x 1.3 would not.
      {{{11, 1, true}}, 12.0, false},
      {{{33, 15, true}}, 24.0, true},
  };
  EXPECT_EQ(kNeedFactor, std::nextafter(1.1, 0.0));
  EXPECT_EQ(kRoomFactor, std::nextafter(1.3, 0.0));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fits_beside(cases[i].speeds, cases[i].mine), cases[i].fits) << i;
  }
}

TEST_F(EnhancedRoad, CapacityCheckAsksRunningWorkersOnly) {
  std::ofstream(rig.files() / "status.json") << R"({"capacity_fps":60,"fps":24,"upscale":true})";
  ASSERT_EQ(rig.curl(kBase + "/seg/0").status, 200);  // slot 0's worker runs now
  auto check = [&](std::vector<unsigned> slots, double mine) {
    auto task = second_stream_fits(slots, mine, *rig.host, rig.server.port);
    return boost::asio::co_spawn(rig.server.io, std::move(task), boost::asio::use_future).get();
  };
  EXPECT_TRUE(check({0}, 24.0));
  EXPECT_FALSE(check({0}, 48.0));
  // Slot 1 has no worker: it is not started just to be asked, and counts as not fitting.
  rig.forget_seen();
  EXPECT_FALSE(check({1}, 24.0));
  EXPECT_FALSE(rig.host->worker_pid(1));
  EXPECT_TRUE(rig.seen().empty());
}

TEST_F(EnhancedRoad, PrestartFetchesTheIndexOncePerItem) {
  ApiState& state = *rig.server.state;
  rig.set_mode("slow");
  prestart(state, kBase + "/master.m3u8?x=1", rig.server.io.get_executor());
  prestart(state, kBase + "/master.m3u8?x=1", rig.server.io.get_executor());
  prestart(state, "/v1/items/" + std::string(kItem) + "/thumb", rig.server.io.get_executor());
  for (int i = 0; i < 300 && state.prestarts->in_flight() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state.prestarts->in_flight(), 0u);
  EXPECT_EQ(rig.seen(),
            (std::vector<std::string>{"GET " + kBase + "/index.m3u8?x=1&warm=1 HTTP/1.1"}));
  // A pre-start of an item that is not ready logs one line and leaves the worker alone.
  rig.set_mode("ok");
  rig.forget_seen();
  core::testing::CapturedLog log;
  prestart(state, "/v1/enhanced/i_bbbbbbbbbbbbbbbb/master.m3u8", rig.server.io.get_executor());
  for (int i = 0; i < 100 && state.prestarts->in_flight() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.seen().empty());
}

}  // namespace
}  // namespace keel::server::api::enhanced
