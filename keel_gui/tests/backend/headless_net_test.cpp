#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/headless_support.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/json.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui {
namespace {

using core::testing::eventually;
using core::testing::free_port;
using core::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::headless;
using testing::quick_library;
using testing::save;
using testing::start_headless;

TEST(Headless, ASecondLaunchAsksTheFirstAndExits) {
  core::testing::TempDir home;
  const auto port = free_port();
  core::Settings settings;
  settings.network.port = port;
  settings.network.advertise_bonjour = false;
  const auto data = core::AppPaths::below_home(home.path()).data_dir;
  const auto cmd = headless(home);
  ASSERT_TRUE(save(home, settings));
  auto first = start_headless(home, "first.log");
  ASSERT_TRUE(first) << first.error().text();
  const std::string hello_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/hello";
  ASSERT_TRUE(eventually([&] {
    return core::testing::run_tool({"curl", "-s", "--max-time", "2", hello_url}).exit_code == 0;
  })) << slurp(home / "first.log");
  EXPECT_TRUE(fs::exists(data / "instance.lock"));

  jobs::process::RunOptions limits;
  limits.time_limit = 20s;
  auto second = jobs::process::capture(cmd, limits);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status.code, 0);
  // The program logs to its daily file.
  const auto log_file = core::AppPaths::below_home(home.path()).logs_dir / "server.log";
  EXPECT_TRUE(eventually([&] {
    return slurp(log_file).find("a second launch asked for the window") != std::string::npos;
  })) << slurp(log_file);
  EXPECT_FALSE(fs::exists(data / "show.request"));  // consumed by the first

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    auto done = first->try_wait();
    return done && *done;
  }));
  EXPECT_EQ(first->status()->code, 0) << slurp(home / "first.log");
  EXPECT_NE(core::testing::run_tool({"curl", "-s", "--max-time", "2", hello_url}).exit_code, 0);
}

// A media folder in `home` with the one short film "Northern Lights".
fs::path one_title(const core::testing::TempDir& home) {
  const auto media = home / "media";
  fs::create_directories(media);
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                               "-pix_fmt", "yuv420p", (media / "Northern Lights.mp4").string()});
  return media;
}

core::testing::ToolResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "5"});
  return core::testing::run_tool(args);
}

// Waits for `title` in the catalogue at `base`, then puts a position for its first part; true
// when the server took it.
bool keep_a_position(const std::string& base, const std::string& title, double position_sec) {
  std::string item;
  std::string part;
  const bool listed = eventually([&] {
    auto doc = core::json::parse(curl({base + "/v1/library"}).out);
    if (!doc || !doc->is_object() || !(*doc)["items"].is_array()) return false;
    for (const auto& entry : (*doc)["items"]) {
      if (entry.value("title", "") != title || entry["parts"].empty()) continue;
      item = entry["id"].get<std::string>();
      part = entry["parts"][0]["id"].get<std::string>();
      return true;
    }
    return false;
  });
  EXPECT_TRUE(listed) << curl({base + "/v1/library"}).out;
  if (!listed) return false;
  const auto put = curl(
      {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
       R"({"position_sec":)" + std::to_string(position_sec) + R"(,"part_ids":[")" + part + R"("]})",
       "-o", "/dev/null", "-w", "%{http_code}", base + "/v1/items/" + item + "/progress"});
  EXPECT_EQ(put.out, "200") << put.err;
  return put.out == "200";
}

// How long a test waits for the program to exit after SIGTERM: a guard against a hang, far
// beyond the staged shutdown's own limits (server 4 s, jobs and the rest of the 6 s deadline,
// the 1 s write, then the runtime's 1 s for leftovers). Whether the stages kept to their limits
// is read from the log ("did not ... in time"), not timed.
constexpr auto kShutdownPatience = 60s;

TEST(Headless, ServesHelloKeepsAPositionAndShutsDownWithinItsDeadline) {
  core::testing::TempDir home;
  const auto port = free_port();
  const auto media = one_title(home);
  core::Settings settings = quick_library(port, media);
  const auto paths = core::AppPaths::below_home(home.path());
  ASSERT_TRUE(save(home, settings));
  auto host = start_headless(home, "stderr.log");
  ASSERT_TRUE(host) << host.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually([&] { return curl({base + "/v1/hello"}).exit_code == 0; }))
      << slurp(home / "stderr.log");
  EXPECT_NE(curl({base + "/v1/hello"}).out.find("\"name\":"), std::string::npos);
#ifdef KEEL_HEADLESS_JEMALLOC
  // The build links the program with jemalloc; a linker that dropped it would leave glibc's.
  EXPECT_NE(slurp(fs::path("/proc") / std::to_string(host->pid()) / "maps").find("libjemalloc"),
            std::string::npos);
#endif

  // The title once listed; then a position for it, which only the last write may keep.
  ASSERT_TRUE(keep_a_position(base, "Northern Lights", 42.5));

  ASSERT_TRUE(testing::terminate(*host, kShutdownPatience));
  EXPECT_EQ(host->status()->code, 0) << slurp(home / "stderr.log");

  for (const char* name : {"library.json", "user.json"}) {
    SCOPED_TRACE(name);
    const auto parsed = core::json::parse(slurp(paths.data_dir / name));
    ASSERT_TRUE(parsed.has_value()) << slurp(paths.data_dir / name);
    EXPECT_TRUE(parsed->is_object());
  }
  EXPECT_NE(slurp(paths.data_dir / "user.json").find("42.5"), std::string::npos)
      << slurp(paths.data_dir / "user.json");

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .+)");
  std::istringstream log(slurp(paths.logs_dir / "server.log"));
  std::size_t lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
  }
  EXPECT_GT(lines, 2u);
  // No stage met its limit: the shutdown kept to its deadline.
  EXPECT_EQ(slurp(paths.logs_dir / "server.log").find("did not"), std::string::npos)
      << slurp(paths.logs_dir / "server.log");
}

// A state file of a newer version ends the program with the reason, as a newer settings file
// does, rather than leaving it up and serving nothing; the file stays as it was.
TEST(Headless, AStateFileOfANewerVersionEndsTheProgramWithTheReason) {
  struct Case {
    const char* file;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"library.json", R"({"schema":99,"rules_version":2,"revision":1,"files":[]})"},
      {"user.json", R"({"schema":7,"rules_version":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    core::testing::TempDir home;
    core::Settings settings;
    settings.network.port = free_port();
    settings.network.advertise_bonjour = false;
    ASSERT_TRUE(save(home, settings));
    const auto file = core::AppPaths::below_home(home.path()).data_dir / c.file;
    home.write_file(file, c.bytes);

    jobs::process::RunOptions limits;
    limits.time_limit = 60s;
    const auto ran = jobs::process::capture(headless(home), limits);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->status.code, 1) << ran->stderr_bytes;
    EXPECT_NE(ran->stderr_bytes.find("The server could not start: state file: " + file.string() +
                                     " was written by a newer version of the app"),
              std::string::npos)
        << ran->stderr_bytes;
    EXPECT_EQ(slurp(file), c.bytes);
  }
}

// A port that another program holds: without a window nobody can pick another, so the
// program says why on standard error and in its log, stops in stages and ends with a failure
// status, rather than running on with nothing listening.
TEST(Headless, APortThatAnotherProgramHoldsEndsTheProgramWithTheReason) {
  core::testing::TempDir home;
  const auto port = free_port();
  boost::asio::io_context other;
  boost::asio::ip::tcp::acceptor holder(
      other, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  core::Settings settings;
  settings.network.port = port;
  settings.network.advertise_bonjour = false;
  ASSERT_TRUE(save(home, settings));

  jobs::process::RunOptions limits;
  limits.time_limit = 60s;
  const auto ran = jobs::process::capture(headless(home), limits);
  ASSERT_TRUE(ran) << ran.error().text();
  const std::string reason = "Could not listen on TCP port " + std::to_string(port) +
                             ": that port is already in use by another program";
  EXPECT_EQ(ran->status.code, 1) << ran->stderr_bytes;
  EXPECT_NE(ran->stderr_bytes.find("The server could not start: " + reason), std::string::npos)
      << ran->stderr_bytes;
  const auto paths = core::AppPaths::below_home(home.path());
  const auto log = slurp(paths.logs_dir / "server.log");
  EXPECT_NE(log.find("the server is not listening"), std::string::npos) << log;
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  // Stopped in stages, its state written.
  EXPECT_NE(log.find("the staged shutdown finished"), std::string::npos) << log;
}

// The last write at shutdown fails, as on a full disk: user.json has become a folder, so the
// written file cannot be renamed onto it. The program says so and ends with a failure status.
TEST(Headless, AStateThatCannotBeWrittenAtShutdownEndsWithAFailureStatus) {
  core::testing::TempDir home;
  const auto port = free_port();
  const auto media = one_title(home);
  ASSERT_TRUE(save(home, quick_library(port, media)));
  auto host = start_headless(home, "stderr.log");
  ASSERT_TRUE(host) << host.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually([&] { return curl({base + "/v1/hello"}).exit_code == 0; }))
      << slurp(home / "stderr.log");

  const auto user_file = core::AppPaths::below_home(home.path()).data_dir / "user.json";
  fs::remove(user_file);
  fs::create_directories(user_file / "in the way");
  ASSERT_TRUE(keep_a_position(base, "Northern Lights", 42.5));

  ASSERT_TRUE(testing::terminate(*host, kShutdownPatience));
  EXPECT_EQ(host->status()->code, 1) << slurp(home / "stderr.log");
  EXPECT_NE(slurp(home / "stderr.log")
                .find("The server did not shut down cleanly: the library state could not be "
                      "written at shutdown"),
            std::string::npos)
      << slurp(home / "stderr.log");
}

// As a user runs it: no enhancer variable set, the programs where this build puts them. The
// server finds the worker beside its own folder, probes it and starts it ahead of the first
// stream, and hello announces what the worker offers.
TEST(Headless, FindsTheBuiltWorkerAndAnnouncesItsFeatures) {
#ifndef KEEL_SHEENVALE
  GTEST_SKIP() << "this build has no worker program";
#else
  const fs::path worker = KEEL_SHEENVALE;
  ASSERT_EQ(worker,
            fs::path(KEEL_HEADLESS).parent_path().parent_path() / "sheenvale" / "sheenvale");
  core::testing::TempDir home;
  const auto port = free_port();
  core::Settings settings;
  settings.network.port = port;
  settings.network.advertise_bonjour = false;
  ASSERT_TRUE(save(home, settings));
  auto host = start_headless(home, "stderr.log");
  ASSERT_TRUE(host) << host.error().text();
  const std::string hello_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/hello";
  // The worker's probe may take a while on a busy machine: the first hello waits for it.
  std::string hello;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = core::testing::run_tool({"curl", "-s", "--max-time", "90", hello_url});
        hello = r.out;
        return r.exit_code == 0;
      },
      120s))
      << slurp(home / "stderr.log");
  auto parsed = core::json::parse(hello);
  ASSERT_TRUE(parsed && parsed->is_object()) << hello;
  std::vector<std::string> features;
  for (const auto& f : (*parsed)["features"]) features.push_back(f.get<std::string>());
  EXPECT_NE(std::find(features.begin(), features.end(), "enhanced_hls"), features.end()) << hello;

  const auto log_file = core::AppPaths::below_home(home.path()).logs_dir / "server.log";
  EXPECT_TRUE(eventually(
      [&] {
        return slurp(log_file).find("started the enhancer worker ahead of the first stream") !=
               std::string::npos;
      },
      120s))
      << slurp(log_file);
  EXPECT_NE(slurp(log_file).find("spawned the enhancer worker on loopback"), std::string::npos);

  ASSERT_TRUE(testing::terminate(*host, kShutdownPatience));
  EXPECT_EQ(host->status()->code, 0) << slurp(home / "stderr.log");
#endif
}

}  // namespace
}  // namespace keel::gui
