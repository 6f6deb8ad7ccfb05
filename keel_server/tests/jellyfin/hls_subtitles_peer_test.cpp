// hls.js, the web players' HLS library, in headless Chromium: a page served from the server's
// own origin loads the processor stream's master playlist of a folder title, lists its
// subtitle renditions and buffers the stream's first fragment.
// hls.js comes from the build cache (scripts/setup.sh); without it, or without Chromium, the
// test is skipped with the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "jellyfin/subtitle_rig.hpp"
#include "keel/core/json.hpp"

namespace keel::server::testing {
namespace {

namespace fs = std::filesystem;
namespace http = transport::http;

fs::path hlsjs_dir() {
  if (const char* env = std::getenv("KEEL_HLSJS_DIR"); env != nullptr && *env != '\0') return env;
  if (const std::string_view configured = KEEL_HLSJS_DIR; !configured.empty()) {
    return fs::path(configured);
  }
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    cache = fs::path(home) / ".cache";
  }
  return cache / "vorelan-build/hlsjs-1.5.20";
}

std::string page_for(const std::string& master) {
  return R"(<!doctype html><html><body><pre id="out">pending</pre><video id="v" muted></video>
<script src="/peer/hls.min.js"></script>
<script>
const out = document.getElementById('out');
const hls = new Hls();
let listed = null;
hls.on(Hls.Events.MANIFEST_LOADED, (event, data) => {
  listed = {subtitles: data.subtitles.map(s => ({name: s.name, lang: s.lang || null, url: s.url})),
            levels: data.levels.map(l => ({url: [].concat(l.url)[0], width: l.width,
                                           height: l.height, codecs: l.codecSet || null}))};
});
hls.on(Hls.Events.FRAG_BUFFERED, (event, data) => {
  if (out.textContent !== 'pending' || data.frag.type !== 'main') return;
  listed.buffered = data.frag.sn;
  out.textContent = JSON.stringify(listed);
  // Nothing more to load: the rest of the virtual time budget then passes at once.
  hls.destroy();
});
hls.on(Hls.Events.ERROR, (event, data) => {
  if (!data.fatal || out.textContent !== 'pending') return;
  out.textContent = JSON.stringify({error: data.details, url: data.url || null,
                                    code: data.response ? data.response.code : null});
  hls.destroy();
});
hls.loadSource(')" +
         master + R"(');
hls.attachMedia(document.getElementById('v'));
</script></body></html>)";
}

// Serves the test page and hls.js from the server's own origin; everything else goes on.
class PeerPages final : public http::Layer {
 public:
  PeerPages(http::ServicePtr inner, std::string page, std::string script)
      : Layer(std::move(inner)), page_(std::move(page)), script_(std::move(script)) {}

  boost::asio::awaitable<http::Response> call(http::Request& req) const override {
    if (req.path() == "/peer/page.html") {
      co_return http::Response::with_body(200, "text/html; charset=utf-8", page_);
    }
    if (req.path() == "/peer/hls.min.js") {
      co_return http::Response::with_body(200, "text/javascript", script_);
    }
    co_return co_await inner_->call(req);
  }

 private:
  std::string page_;
  std::string script_;
};

// The processor road as the README gives it: the master names a rung the road accepts, and
// hls.js buffers the first fragment of the stream FFmpeg makes.
TEST(HlsJs, PlaysTheProcessorStreamFromTheMasterAndListsItsSubtitles) {
  const fs::path script = hlsjs_dir() / "node_modules/hls.js/dist/hls.min.js";
  if (!fs::exists(script)) {
    GTEST_SKIP() << "hls.js is not installed at " << script.string()
                 << " (scripts/setup.sh fetches it; KEEL_HLSJS_DIR names another folder)";
  }
  if (core::testing::run_tool({"chromium", "--version"}).exit_code != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  const std::string master = "/v1/enhanced/" + SubtitleRig::item() + "/master.m3u8?cpu=1";
  const std::string code = slurp(script);
  SubtitleRig rig([&](std::shared_ptr<const api::ApiState> state) -> http::ServicePtr {
    return std::make_shared<PeerPages>(jellyfin::server_router(std::move(state)), page_for(master),
                                       code);
  });
  rig.serve_processor();

  const fs::path profile = rig.dir.path() / "chromium-profile";
  core::testing::ToolOptions options;
  options.stderr_mode = core::testing::StderrMode::Discard;
  options.time_limit = std::chrono::seconds(90);
  // Virtual time runs on while hls.js waits on its own timers for the stream's first segment
  // (FFmpeg is still starting), so the budget leaves room for many reloads; the page stops
  // loading once it has its answer.
  const auto run = core::testing::run_tool(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-extensions", "--user-data-dir=" + profile.string(),
       "--virtual-time-budget=120000", "--dump-dom", rig.url("/peer/page.html")},
      options);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto open = run.out.find("<pre id=\"out\">");
  const auto close = run.out.find("</pre>", open);
  ASSERT_NE(open, std::string::npos) << run.out;
  std::string text = run.out.substr(open + 14, close - open - 14);
  // The DOM dump escapes these in text.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), to);
    }
  }
  const auto doc = core::json::parse(text);
  ASSERT_TRUE(doc && doc->is_object()) << text;
  ASSERT_TRUE(doc->contains("subtitles")) << text;
  ASSERT_TRUE(doc->contains("buffered")) << text;
  ASSERT_EQ((*doc)["levels"].size(), 1u) << text;
  const auto& level = (*doc)["levels"][0];
  EXPECT_NE(level.value("url", "").find("/index.m3u8?cpu=1&maxh=540&abr=2500&seg=4"),
            std::string::npos)
      << text;
  EXPECT_EQ(level.value("width", 0), 64) << text;
  EXPECT_EQ(level.value("height", 0), 36) << text;
  std::vector<std::string> names;
  std::vector<std::string> languages;
  for (const auto& s : (*doc)["subtitles"]) {
    names.push_back(s.value("name", ""));
    languages.push_back(s["lang"].is_string() ? s["lang"].get<std::string>() : "");
    EXPECT_NE(s.value("url", "").find("/v1/enhanced/" + SubtitleRig::item() + "/subs/"),
              std::string::npos)
        << s.dump();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"English 'SDH' (1)", "Deutsch (2)", "Subtitles 4 (4)"}))
      << text;
  EXPECT_EQ(languages, (std::vector<std::string>{"eng", "ger", "fr"})) << text;
}

}  // namespace
}  // namespace keel::server::testing
