// POST /v1/play and /v1/play/stopped over real HTTP on 127.0.0.1: the body's refusals, title
// look-ups, an enhanced plan whose address ffprobe plays through the stand-in worker, the
// second screen on the second slot after the capacity check, a third screen told the GPU is
// busy, the GPU meter reading a fake nvidia-smi, and the screens table holding each screen
// once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "keel/core/json.hpp"
#include "keel/server/api/play.hpp"
#include "support/enhanced_rig.hpp"

namespace keel::server::api::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnhancedRig;
using testing::Fetched;

constexpr const char* kItem = "i_aaaaaaaaaaaaaaaa";

std::string body_for(const std::string& device_id, const std::string& extra = "") {
  return R"({"item":")" + std::string(kItem) + R"(","device":{"id":")" + device_id +
         R"(","name":"Screen )" + device_id + R"(","class":"immersive"})" + extra + "}";
}

class Play : public ::testing::Test {
 protected:
  Fetched post(const std::string& path, const std::string& body,
               const std::string& type = "application/json") {
    const auto file = rig.dir.path() / ("body" + std::to_string(n++) + ".json");
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> args{"-X", "POST", "--data-binary", "@" + file.string()};
    if (!type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type});
    return rig.curl(path, args);
  }
  static core::json::Value json(const Fetched& f) {
    return core::json::Value::parse(f.body, nullptr, false);
  }

  EnhancedRig rig;
  int n = 0;
};

TEST_F(Play, BodyRefusals) {
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string text;
  };
  const std::vector<Case> cases{
      {body_for("a"), "", 415, "Expected request with `Content-Type: application/json`"},
      {body_for("a"), "text/plain", 415, "Expected request"},
      {"{\"item\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"item":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"item":"x","device":{}})", "application/json", 422, "class"},
      {R"({"item":"x","audio":1.5,"device":{"class":"tv"}})", "application/json", 422, "audio"},
      {R"({"item":"x","item":"y","device":{"class":"tv"}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `item` at line "
       "1 column 18"},
      {R"({"item":"x","device":{"class":"tv","class":"tv"}})", "application/json", 422,
       "duplicate field `class` at line 1 column 42"},
      {R"({"item":"x","device":{"class":"tv"},"prefs":")" + std::string(70000, 'a') + "\"}",
       "application/json", 413, ""},
  };
  for (const auto& c : cases) {
    const auto f = post("/v1/play", c.body, c.type);
    EXPECT_EQ(f.status, c.status) << c.body.substr(0, 60);
    EXPECT_NE(f.body.find(c.text), std::string::npos) << f.body;
  }
  EXPECT_EQ(rig.server.state->screens->size(), 0u);
}

TEST_F(Play, TitleLookups) {
  struct Case {
    std::string item;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"plex-", 404, "no such title"},
      {"i_zzzzzzzzzzzzzzzz", 404, "no such title"},
      {"", 404, "no such title"},
      {"12345", 409, "Link Plex in Vorelan Server on your PC."},
      {"plex-12345", 409, "Link Plex in Vorelan Server on your PC."},
      // A key no Plex title can have is never sent upstream, but answers as Plex would.
      {"plex-12a45", 409, "Link Plex in Vorelan Server on your PC."},
      {"plex-jf_0123", 409, "Link Plex in Vorelan Server on your PC."},
  };
  for (const auto& c : cases) {
    const auto f =
        post("/v1/play", R"({"item":")" + c.item + R"(","device":{"class":"immersive"}})");
    EXPECT_EQ(f.status, c.status) << c.item;
    EXPECT_NE(f.body.find(c.message), std::string::npos) << f.body;
  }
  EXPECT_EQ(rig.server.state->screens->size(), 0u);
}

// A resume position at or past the recorded end of the 600-second title starts the stream at
// its last segment; one before the end starts where it says.
TEST_F(Play, StartsPastTheEndPlayTheLastSegment) {
  struct Case {
    std::string start;
    std::string in_url;
  };
  const std::vector<Case> cases{
      {"601", "&start=596.000"},
      {"600", "&start=596.000"},
      {"1e9", "&start=596.000"},
      {"599.5", "&start=599.500"},
      {"0", ""},
  };
  for (const auto& c : cases) {
    const auto f = post("/v1/play", body_for("a", R"(,"start_sec":)" + c.start));
    ASSERT_EQ(f.status, 200) << c.start << " " << f.body;
    const auto a = json(f);
    ASSERT_EQ(a["delivery"], "enhanced") << f.body;
    const std::string url = a["url"];
    if (c.in_url.empty()) {
      EXPECT_EQ(url.find("&start="), std::string::npos) << url;
    } else {
      EXPECT_TRUE(url.ends_with(c.in_url)) << c.start << " " << url;
    }
  }
}

TEST_F(Play, EnhancedAddressPlaysAndScreensShareTheSlots) {
  testing::make_hls(rig.files(), 4);
  std::ofstream(rig.files() / "status.json") << R"({"capacity_fps":60,"fps":24,"upscale":true})";
  // A fake nvidia-smi that writes a reading a little faster than the real one.
  const auto tool = rig.dir.path() / "nvidia-smi";
  std::ofstream(tool) << "#!/bin/sh\nwhile :; do echo '37, 12, 0, 2048, 8192'; sleep 0.05; done\n";
  ::chmod(tool.c_str(), 0755);
  rig.server.state->gpu_meter = std::make_shared<platform::GpuMeter>(tool.string());

  // The first screen: an enhanced stream on slot 0.
  const auto first =
      post("/v1/play", body_for("den", R"(,"start_sec":90,"audio":7,"prefs":{"BurnSubtitle":2})"));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto a = json(first);
  EXPECT_EQ(first.body.find("{\"delivery\":\"enhanced\",\"label\":"), 0u) << first.body;
  EXPECT_EQ(a["reason"], nullptr);
  EXPECT_EQ(a["shelf"], "2d");
  EXPECT_EQ(a["source"], "folders");
  const std::string url = a["url"].get<std::string>();
  EXPECT_EQ(url.find("/v1/enhanced/" + std::string(kItem) + "/index.m3u8?tv=1&"), 0u) << url;
  EXPECT_NE(url.find("&audio=1&"), std::string::npos) << url;
  EXPECT_NE(url.find("&pgs=2"), std::string::npos) << url;
  EXPECT_EQ(url.substr(url.size() - 13), "&start=90.000");

  // The address plays; the request starts slot 0's worker.
  const auto probe = core::testing::run_tool({"ffprobe", "-v", "error", "-count_packets",
                                              "-show_entries", "stream=codec_name,nb_read_packets",
                                              "-of", "csv=p=0", rig.url(url)});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("h264,96"), std::string::npos) << probe.out;

  // The GPU meter was started by the slot and reads the fake tool.
  auto& meter = *rig.server.state->gpu_meter;
  std::optional<platform::Usage> usage;
  for (int i = 0; i < 200 && !usage; ++i) {
    usage = meter.average(0.5s, std::chrono::steady_clock::now());
    if (!usage) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(usage);
  EXPECT_DOUBLE_EQ(usage->compute, 0.37);
  EXPECT_DOUBLE_EQ(usage->memory_total_mb, 8192);

  // The second screen fits beside it (the worker reports 60 fps of capacity) and gets slot 1.
  const auto second = post("/v1/play", body_for("bed"));
  ASSERT_EQ(second.status, 200);
  const std::string url2 = json(second)["url"].get<std::string>();
  EXPECT_EQ(url2.find("/v1/enhanced/" + std::string(kItem) + "~1/index.m3u8?"), 0u) << url2;

  // A third screen plays the file itself and is told who holds the GPU.
  const auto third = post("/v1/play", body_for("hall"));
  ASSERT_EQ(third.status, 200);
  const auto c = json(third);
  EXPECT_EQ(c["delivery"], "direct");
  EXPECT_EQ(c["label"], nullptr);
  EXPECT_EQ(c["url"], "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/media");
  const std::string reason = c["reason"].get<std::string>();
  EXPECT_NE(reason.find("Screen den and Screen bed"), std::string::npos) << reason;

  // The first screen asks again: still slot 0, and still one entry in the screens table.
  const auto again = post("/v1/play", body_for("den"));
  EXPECT_EQ(json(again)["url"].get<std::string>().find("~"), std::string::npos);
  auto& leases = *rig.server.state->gpu_leases;
  const auto now = std::chrono::steady_clock::now();
  const auto screens = rig.server.state->screens->snapshot(leases.holders(now), 0);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[0].id, "den");
  EXPECT_EQ(screens[0].title, "Test film");
  EXPECT_EQ(screens[0].client, "Vorelan");
  EXPECT_TRUE(screens[0].gpu);
  std::vector<std::string> ids;
  for (const auto& s : screens) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"bed", "den", "hall"}));
  const auto hall =
      std::find_if(screens.begin(), screens.end(), [](const auto& s) { return s.id == "hall"; });
  EXPECT_FALSE(hall->gpu);
  EXPECT_EQ(hall->description.rfind("Original: ", 0), 0u);

  // A stop notice answers 204 whether or not a slot is freed (the lease is younger than 5 s).
  EXPECT_EQ(post("/v1/play/stopped", R"({"device":"bed"})").status, 204);
  EXPECT_EQ(post("/v1/play/stopped", R"({"device":"nobody"})").status, 204);
  EXPECT_EQ(leases.holders(std::chrono::steady_clock::now()).size(), 2u);
  EXPECT_EQ(post("/v1/play/stopped", R"({})").status, 422);
}

// A worker whose stream has ended is stopped by the next play request, in either slot: an
// idle worker would keep its GPU memory.
TEST_F(Play, EveryIdleWorkerIsRetired) {
  testing::make_hls(rig.files(), 2);
  std::ofstream(rig.files() / "status.json") << R"({"capacity_fps":60,"fps":24,"upscale":true})";
  auto& leases = *rig.server.state->gpu_leases;
  for (const char* screen : {"den", "bed"}) {
    const auto f = post("/v1/play", body_for(screen));
    ASSERT_EQ(f.status, 200) << f.body;
    const std::string url = json(f)["url"].get<std::string>();
    const std::string seg = url.substr(0, url.find("/index.m3u8")) + "/seg/0.m4s";
    ASSERT_EQ(rig.curl(seg).status, 200) << seg;
  }
  ASSERT_TRUE(rig.host->is_worker_alive(0));
  ASSERT_TRUE(rig.host->is_worker_alive(1));

  // Both streams end (their stop notices come later than a lease's first seconds).
  const auto later = std::chrono::steady_clock::now() + 10s;
  leases.stopped(std::string_view("den"), later);
  leases.stopped(std::string_view("bed"), later);
  ASSERT_EQ(leases.idle_slots(std::chrono::steady_clock::now()), (std::vector<unsigned>{0, 1}));

  // A screen that plays the file itself takes no slot; both idle workers go.
  const auto off = post("/v1/play", body_for("hall", R"(,"prefs":{"Off":true})"));
  ASSERT_EQ(json(off)["delivery"], "direct");
  EXPECT_FALSE(rig.host->is_worker_alive(0));
  EXPECT_FALSE(rig.host->is_worker_alive(1));
}

// The label promises only what the worker will do: with the encoder this computer measured, a
// 4K picture of the 24 fps title keeps up, or it does not and the title plays as it is.
TEST_F(Play, TheLabelPromisesOnlyWhatTheMeasuredCostsAllow) {
  const std::string line =
      "probe ok: Test Chip VideoToolbox HEVC Main10 ready RIFE available (GPU) SHADER upscale "
      "available (RAVU-lite) HDR ready (Vorelan Auto HDR) PGS burn-in";
  struct Case {
    const char* name;
    std::string costs;
    std::string delivery;
    std::optional<std::string> label;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"Fits", "Test Chip\t1.000 2.000\n", "enhanced", "1080p → 4K · Shader upscale", {}},
      // The last record of this chip is in force; other chips' records do not count.
      {"SlowEncoder",
       "Test Chip\t1.000 2.000\nTest Chip\t1.000 113.400\nOther\t1.000 1.000\n",
       "direct",
       {},
       "This title is already as sharp as this computer can make it."},
      // The encoder keeps up, but the upscaler, at 124 ms a 1080p picture, does not.
      {"SlowUpscaler",
       "Test Chip\tupscale\t124.279\nTest Chip\t1.000 2.000\n",
       "direct",
       {},
       "This title is already as sharp as this computer can make it."},
      // The last worker timed its upscaler fast enough (20 ms) but the one before did not
      // (40 ms): the next worker may measure either, so no upscale is promised.
      {"UpscalerTimesVary",
       "Test Chip\tupscale\t40.000\nTest Chip\tupscale\t20.000\nTest Chip\t1.000 2.000\n",
       "direct",
       {},
       "This title is already as sharp as this computer can make it."},
      {"UpscalerKeepsUpEveryTime",
       "Test Chip\tupscale\t21.000\nTest Chip\tupscale\t20.000\nTest Chip\t1.000 2.000\n",
       "enhanced",
       "1080p → 4K · Shader upscale",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.measured(line, c.costs);
    // One screen, which keeps the GPU it holds.
    const auto got = post("/v1/play", body_for("den"));
    ASSERT_EQ(got.status, 200) << got.body;
    const auto a = json(got);
    EXPECT_EQ(a["delivery"], c.delivery) << got.body;
    if (c.label) {
      EXPECT_EQ(a["label"], *c.label) << got.body;
    } else {
      EXPECT_EQ(a["label"], nullptr) << got.body;
    }
    if (c.reason) {
      EXPECT_EQ(a["reason"], *c.reason) << got.body;
    } else {
      EXPECT_EQ(a["reason"], nullptr) << got.body;
    }
  }
}

TEST_F(Play, OffPrefsAndProbeFailurePlayTheFile) {
  const auto off = post("/v1/play", body_for("a", R"(,"prefs":{"Off":true})"));
  EXPECT_EQ(json(off)["delivery"], "direct");
  const auto on = post("/v1/play", body_for("b", R"(,"prefs":{"Off":"true"})"));
  EXPECT_EQ(json(on)["delivery"], "enhanced");

  EnhancedRig down("fail: no worker here");
  const auto file = down.dir.path() / "b.json";
  std::ofstream(file) << body_for("a");
  const auto f = down.curl("/v1/play", {"-X", "POST", "--data-binary", "@" + file.string(), "-H",
                                        "Content-Type: application/json"});
  ASSERT_EQ(f.status, 200);
  EXPECT_NE(f.body.find("\"delivery\":\"direct\""), std::string::npos) << f.body;
  EXPECT_EQ(down.server.state->screens->size(), 1u);
}

}  // namespace
}  // namespace keel::server::api::play

namespace keel::server::api::play {
namespace {

TEST(TitleRef, TheFormsOfAnItemText) {
  struct Case {
    std::string item;
    bool remote;
    std::string key;
    std::string canonical;
  };
  const std::vector<Case> cases{
      {"plex-123", true, "123", "plex-123"},
      {"12345", true, "12345", "plex-12345"},
      {"plex-jf_0123456789abcdef0123456789abcdef", true, "jf_0123456789abcdef0123456789abcdef",
       "plex-jf_0123456789abcdef0123456789abcdef"},
      {"plex-", false, "plex-", "plex-"},
      {"i_aaaaaaaaaaaaaaaa", false, "i_aaaaaaaaaaaaaaaa", "i_aaaaaaaaaaaaaaaa"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = title_ref(c.item);
    EXPECT_EQ(r.remote, c.remote) << c.item;
    EXPECT_EQ(r.key, c.key) << c.item;
    EXPECT_EQ(r.canonical, c.canonical) << c.item;
  }
}

TEST(StreamAddress, SlotAndStart) {
  EXPECT_EQ(stream_address("i_a", 0, "tv=1", std::nullopt), "/v1/enhanced/i_a/index.m3u8?tv=1");
  EXPECT_EQ(stream_address("plex-5", 1, "tv=0", 12.5),
            "/v1/enhanced/plex-5~1/index.m3u8?tv=0&start=12.500");
  EXPECT_EQ(stream_address("i_a", 0, "q", 0.0), "/v1/enhanced/i_a/index.m3u8?q");
  EXPECT_EQ(stream_address("i_a", 0, "q", -3.0), "/v1/enhanced/i_a/index.m3u8?q");
}

}  // namespace
}  // namespace keel::server::api::play
