#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(Headless, ASecondLaunchAsksTheFirstAndExits) {
  core::testing::TempDir home;
  const auto port = free_port();
  core::Settings settings;
  settings.network.port = port;
  settings.network.advertise_bonjour = false;
  const core::OsFileSystem os;
  const auto data = core::AppPaths::below_home(home.path()).data_dir;
  ASSERT_TRUE(core::SettingsStore::in_folder(data).save(os, settings));

  jobs::process::Command cmd;
  cmd.program = KEEL_HEADLESS;
  cmd.env = std::vector<std::string>{
      "VORELAN_HOME=" + home.path().string(), "HOME=" + home.path().string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=" + std::string(::getenv("PATH"))};
  jobs::process::LiveOptions options;
  options.stderr_file = home / "first.log";
  options.stdout_to_file = true;
  auto first = jobs::process::LiveChild::start(cmd, options);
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

}  // namespace
}  // namespace keel::gui
