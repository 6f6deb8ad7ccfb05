// The headless program over a damaged settings.json: it starts with the default settings (port
// 47800, no library folders) and the catalogue restored from library.json. The default port is
// fixed, so the test runs itself again inside a network namespace of its own, where nothing
// else can hold that port and nothing it binds reaches the machine's network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/headless_support.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/json.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"

namespace keel::gui {
namespace {

using core::testing::eventually;
using core::testing::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set in the copy of the test that runs inside the namespace.
constexpr const char* kInside = "KEEL_TEST_IN_OWN_NETNS";

bool inside_own_namespace() { return ::getenv(kInside) != nullptr; }

// Runs the current test again in a new network namespace whose loopback is up; its output
// and exit status.
core::testing::ToolResult run_in_own_namespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> argv{"unshare"};
  // Without root a user namespace comes first, in which this process is root.
  argv.push_back(::geteuid() == 0 ? "--net" : "--map-root-user");
  if (::geteuid() != 0) argv.push_back("--net");
  argv.insert(argv.end(), {"--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"",
                           fs::read_symlink("/proc/self/exe").string(), filter});
  ::setenv(kInside, "1", 1);
  core::testing::ToolOptions options;
  options.time_limit = 240s;
  auto ran = core::testing::run_tool(argv, options);
  ::unsetenv(kInside);
  return ran;
}

// The program over `home`; no system bus reaches it, so it advertises nothing anywhere.
tl::expected<jobs::process::LiveChild, jobs::process::ProcessError> start(
    const core::testing::TempDir& home, const std::string& log_name) {
  auto cmd = testing::headless(home);
  cmd.env->push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  jobs::process::LiveOptions options;
  options.stderr_file = home / log_name;
  options.stdout_to_file = true;
  return jobs::process::LiveChild::start(cmd, options);
}

core::testing::ToolResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
  return core::testing::run_tool(args);
}

struct Answer {
  std::string status;
  std::string body;
};

Answer get(const std::string& url) {
  auto r = curl({"-w", "\n%{http_code}", url});
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {r.out, ""};
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

// The one title of the catalogue at `base` once it is ready (with its thumbnail when
// `thumb`): its id and its first part's media path.
std::optional<std::pair<std::string, std::string>> ready_title(const std::string& base,
                                                               bool thumb) {
  auto doc = core::json::parse(curl({base + "/v1/library"}).out);
  if (!doc || !doc->is_object() || !(*doc)["items"].is_array()) return std::nullopt;
  for (const auto& item : (*doc)["items"]) {
    if (item.value("state", "") != "ready" || item["parts"].empty()) continue;
    if (thumb && !item["thumb_path"].is_string()) continue;
    return std::pair{item["id"].get<std::string>(),
                     item["parts"][0]["media_path"].get<std::string>()};
  }
  return std::nullopt;
}

constexpr std::string_view kRefusal = "its folder is not one of the library folders";

// A title listed as ready whose folder this run does not have (settings.json was damaged, so
// there are no folders) is refused on every route that would read it: a 4xx answer that says
// why, one log line each, and the processor stream's playlist refused as its segments are.
TEST(HeadlessUnconfigured, ATitleOutsideTheFoldersIsRefusedWithTheReason) {
  if (!inside_own_namespace()) {
    const auto ran = run_in_own_namespace();
    if (ran.out.find("Operation not permitted") != std::string::npos ||
        ran.err.find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "this machine refuses a network namespace: " << ran.err;
    }
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out;
    return;
  }

  core::testing::TempDir home;
  const auto paths = core::AppPaths::below_home(home.path());
  const auto media = home / "media";
  fs::create_directories(media);
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f",
                               "lavfi", "-i", "sine=frequency=440:duration=2", "-pix_fmt",
                               "yuv420p", "-c:a", "aac", "-shortest",
                               (media / "Northern Lights.mp4").string()});
  const std::string base = "http://127.0.0.1:47800";

  // A first run with the folder: the title becomes ready with its thumbnail, and library.json
  // keeps it.
  core::Settings settings = testing::quick_library(47800, media);
  settings.jobs.thumbnails = true;
  ASSERT_TRUE(testing::save(home, settings));
  {
    auto host = start(home, "first.log");
    ASSERT_TRUE(host) << host.error().text();
    ASSERT_TRUE(eventually([&] { return ready_title(base, true).has_value(); }, 60s))
        << curl({base + "/v1/library"}).out << slurp(home / "first.log");
    ASSERT_TRUE(testing::terminate(*host, 15s));
    EXPECT_EQ(host->status()->code, 0) << slurp(home / "first.log");
  }

  // settings.json damaged: set aside, the defaults (no folders) in its place.
  home.write_file(paths.data_dir / "settings.json", "{\"schema\": 1, \"folders\": [");
  auto host = start(home, "second.log");
  ASSERT_TRUE(host) << host.error().text();
  std::optional<std::pair<std::string, std::string>> title;
  ASSERT_TRUE(eventually([&] { return (title = ready_title(base, true)).has_value(); }, 60s))
      << curl({base + "/v1/library"}).out << slurp(home / "second.log");
  const auto& [item, media_path] = *title;
  const std::string part = media_path.substr(
      media_path.find("/parts/") + 7, media_path.find("/media") - media_path.find("/parts/") - 7);
  const std::string rung = "?cpu=1&maxh=240&abr=800";
  const std::vector<std::string> urls{
      base + media_path,
      base + "/v1/items/" + item + "/parts/" + part + "/audio",
      base + "/v1/items/" + item + "/thumb",
      base + "/v1/enhanced/" + item + "/index.m3u8" + rung,
      base + "/v1/enhanced/" + item + "/init.mp4" + rung,
      base + "/v1/enhanced/" + item + "/seg/0.m4s" + rung,
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto answer = get(url);
    EXPECT_EQ(answer.status, "409") << answer.body;
    auto doc = core::json::parse(answer.body);
    ASSERT_TRUE(doc && doc->is_object()) << answer.body;
    EXPECT_EQ((*doc)["error"].value("code", ""), "not_ready") << answer.body;
    EXPECT_NE((*doc)["error"].value("message", "").find(kRefusal), std::string::npos)
        << answer.body;
  }

  ASSERT_TRUE(testing::terminate(*host, 15s));
  EXPECT_EQ(host->status()->code, 0) << slurp(home / "second.log");
  // One line for each refusal, naming the title and its file.
  const std::string log = slurp(paths.logs_dir / "server.log");
  std::size_t lines = 0;
  for (auto at = log.find("a title outside the library folders was refused");
       at != std::string::npos;
       at = log.find("a title outside the library folders was refused", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, urls.size()) << log;
  EXPECT_NE(log.find((media / "Northern Lights.mp4").string()), std::string::npos) << log;
}

}  // namespace
}  // namespace keel::gui
