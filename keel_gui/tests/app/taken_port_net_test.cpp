// A port that another program holds, as the window meets it: the window application over the
// real host shows why nothing listens where the server's state is shown, and the server
// listens once the port is free or another one is saved in Settings, without a restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/env_override.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/app/companion_app.hpp"
#include "keel/gui/backend/app_host.hpp"

namespace keel::gui::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::testing::eventually;
using core::testing::free_port;
using core::testing::slurp;
using namespace std::chrono_literals;

// VORELAN_HOME for the life of the object.
class HomeOverride {
 public:
  explicit HomeOverride(const fs::path& home) : env_("VORELAN_HOME", home.string()) {}

 private:
  core::testing::EnvOverride env_;
};

std::string busy_text(std::uint16_t port) {
  return "Could not listen on TCP port " + std::to_string(port) +
         ": that port is already in use by another program";
}

bool hello_answers(std::uint16_t port) {
  return core::testing::run_tool({"curl", "-s", "--max-time", "5", "-o", "/dev/null",
                                  "http://127.0.0.1:" + std::to_string(port) + "/v1/hello"})
             .exit_code == 0;
}

class TakenPortTest : public ::testing::Test {
 protected:
  TakenPortTest() : home_override(home.path()) {
    // The other program: a real listener on the server's port.
    holder.emplace(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    core::Settings settings;
    settings.network.port = port;
    settings.network.advertise_bonjour = false;
    settings.jobs.thumbnails = false;
    settings.jobs.detect_vr_content = false;
    EXPECT_TRUE(core::SettingsStore::in_folder(paths().data_dir)
                    .save(core::OsFileSystem{}, settings)
                    .has_value());

    // The host as the program starts it, below the temporary home.
    auto options = HostOptions::platform_default();
    EXPECT_TRUE(options) << options.error().text();
    options->machine_name = "Test PC";
    options->executable = "/opt/Vorelan Server/vorelan";
    options->autostart = std::make_shared<autostart::XdgAutostart>(
        home / "config/autostart", std::make_shared<core::OsFileSystem>());
    options->advertiser = nullptr;
    auto started = AppHost::start(std::move(*options), {});
    EXPECT_TRUE(started) << started.error().text();
    host = started->get();
    window = CompanionApp::with_backend(std::move(*started), nullptr);
  }
  ~TakenPortTest() override { window->end_backend(); }

  core::AppPaths paths() const { return core::AppPaths::below_home(home.path()); }

  // Refreshes the window's model until `pred` holds.
  template <class P>
  bool shows(P pred) {
    return eventually(
        [&] {
          window->refresh();
          return pred(window->model());
        },
        30s);
  }

  static bool notice_says(const model::AppModel& m, const std::string& text) {
    const auto all = m.all_notices();
    return std::any_of(all.begin(), all.end(), [&](const Notice& n) {
      return n.text == text && n.kind == NoticeKind::Error;
    });
  }

  // The status line and the notice of a server without a listener, and nothing listening.
  void expect_the_taken_port_shown() {
    ASSERT_TRUE(shows([&](const model::AppModel& m) {
      return host->shared()->state().kind == BackendState::Kind::Running &&
             m.server.state.kind == server::ServerState::Kind::Failed;
    })) << window->model().status_line();
    const auto& m = window->model();
    EXPECT_EQ(m.server.state, server::ServerState::failed(busy_text(port)));
    EXPECT_TRUE(m.status_line().starts_with("Failed: " + busy_text(port) +
                                            std::string(model::kStatusSeparator) + "0 clients"))
        << m.status_line();
    EXPECT_TRUE(notice_says(m, "The server could not start: " + busy_text(port)))
        << m.status_line();
    EXPECT_FALSE(m.server.address);
  }

  // Running on `listening`, as the status line and the notices show it, and hello answers.
  void expect_listening_on(std::uint16_t listening) {
    const std::string running_line =
        "Running" + std::string(model::kStatusSeparator) + "Port " + std::to_string(listening);
    ASSERT_TRUE(shows([&](const model::AppModel& m) {
      return m.status_line().starts_with(running_line);
    })) << window->model().status_line();
    EXPECT_TRUE(hello_answers(listening));
    const auto all = window->model().all_notices();
    for (const auto& n : all) {
      EXPECT_EQ(n.text.find("could not start"), std::string::npos) << n.text;
    }
  }

  core::testing::TempDir home;
  HomeOverride home_override;
  std::uint16_t port = free_port();
  asio::io_context other;
  std::optional<asio::ip::tcp::acceptor> holder;
  AppHost* host = nullptr;
  std::unique_ptr<CompanionApp> window;
};

TEST_F(TakenPortTest, TheReasonIsShownAndTheServerListensOnceThePortIsFreed) {
  expect_the_taken_port_shown();
  holder.reset();
  expect_listening_on(port);
}

TEST_F(TakenPortTest, AnotherPortSavedInSettingsListensWhileTheFirstStaysTaken) {
  expect_the_taken_port_shown();

  auto& draft = window->model().settings;
  const auto next = free_port();
  draft.edited.network.port = next;
  auto save = draft.request_save(0);
  ASSERT_EQ(save.kind, model::SaveRequest::Kind::Save) << draft.error.value_or("");
  host->dispatch(cmd::SaveSettings{std::move(save.settings)});

  expect_listening_on(next);
  EXPECT_TRUE(eventually([&] {
    return slurp(paths().data_dir / "settings.json").find("\"port\": " + std::to_string(next)) !=
           std::string::npos;
  })) << slurp(paths().data_dir / "settings.json");
}

}  // namespace
}  // namespace keel::gui::app
