#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/compose/running.hpp"

namespace keel::gui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class RunningTest : public ::testing::Test {
 protected:
  RunningTest() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      const auto path = dir.write_file(std::string("bin/") + tool,
                                       std::string("#!/bin/sh\necho '") + tool + " version 6.0'\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    settings.network.port = free_port();
    settings.network.advertise_bonjour = false;
    settings.tools.ffmpeg_path = dir / "bin/ffmpeg";
    settings.tools.ffprobe_path = dir / "bin/ffprobe";
  }
  ~RunningTest() override {
    work.reset();
    for (auto& t : threads) t.join();
    pool.join();
  }

  tl::expected<std::shared_ptr<Running>, ComposeError> start(core::Settings s) {
    ComposeInputs inputs{core::AppPaths::below_home(dir.path()), "Test PC", nullptr,
                         io.get_executor(), pool.get_executor()};
    auto wrapped = [](ComposeInputs in, core::Settings s)
        -> asio::awaitable<std::optional<tl::expected<std::shared_ptr<Running>, ComposeError>>> {
      co_return co_await Running::start(std::move(in), std::move(s));
    };
    return *asio::co_spawn(io, wrapped(std::move(inputs), std::move(s)), asio::use_future).get();
  }

  std::optional<std::string> shutdown(std::shared_ptr<Running> r) {
    return asio::co_spawn(io, Running::shutdown(std::move(r)), asio::use_future).get();
  }

  core::testing::TempDir dir;
  core::Settings settings;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{4};
};

TEST_F(RunningTest, ComposesEveryPartAndShutsDownInStages) {
  auto running = start(settings);
  ASSERT_TRUE(running) << running.error().text;
  auto& r = **running;
  std::vector<std::string_view> names;
  for (const auto& t : r.settings_targets()) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"server", "library", "jobs"}));
  EXPECT_EQ(r.server->status().address->port(), settings.network.port);
  EXPECT_EQ(*r.tools.ffmpeg.path, dir / "bin/ffmpeg");
  EXPECT_EQ(r.cache->limit(), Running::kCacheLimit);
  EXPECT_FALSE(r.gate->streaming());
  EXPECT_TRUE(r.gone(dir / "nothing-here"));
  EXPECT_FALSE(r.gone(dir / "bin/ffmpeg"));

  // A change to the user state is written by the last stage.
  ASSERT_TRUE(r.hub->apply(core::library::Observation(
      core::library::SetFavorite{core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa").value(), true})));
  core::testing::CapturedLog log;
  EXPECT_EQ(shutdown(*running), std::nullopt);
  EXPECT_TRUE(fs::exists(core::AppPaths::below_home(dir.path()).data_dir / "user.json"));
  EXPECT_EQ(log.text().find("shutdown stage failed"), std::string::npos) << log.text();
  EXPECT_EQ(r.server->status().state.kind, server::ServerState::Kind::Stopped);
  EXPECT_TRUE(r.jobs->queue()->closed());
}

TEST_F(RunningTest, InvalidSettingsStartNothing) {
  auto bad = settings;
  bad.jobs.max_probe = 20;
  auto running = start(bad);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, ComposeError::Kind::Core);
  EXPECT_EQ(running.error().text, "invalid settings: jobs.max_probe: 20 is outside 1..=16");
  EXPECT_FALSE(fs::exists(core::AppPaths::below_home(dir.path()).data_dir / "server_id"));
}

TEST_F(RunningTest, AStateFileOfANewerVersionFailsTheComposition) {
  const auto data = core::AppPaths::below_home(dir.path()).data_dir;
  dir.write_file(data / "user.json", R"({"schema":7,"rules_version":2})");
  auto running = start(settings);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, ComposeError::Kind::Core);
  EXPECT_TRUE(running.error().text.starts_with("state file: ")) << running.error().text;
  // Nothing listens: the server was never started.
  asio::io_context probe;
  asio::ip::tcp::socket s(probe);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), settings.network.port), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace keel::gui
