// The Network and Screens pages over the snapshot of a real host whose server listens on
// loopback and has served a request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/autostart/autostart.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "pages/page_queries.hpp"

namespace keel::gui::panels {
namespace {

using namespace panels::testing;
using core::testing::eventually;
namespace fs = std::filesystem;

// Starts a real host in this process, has curl ask its server for the library, and draws both
// pages from the host's snapshot. The home folder and the saved settings must be in place before
// the host starts, since the request goes to the port chosen there.
TEST(NetworkPageOverARealServer, ListenerTotalsAndClientsComeFromTheServer) {
  core::testing::TempDir dir;
  ::setenv("VORELAN_HOME", dir.path().string().c_str(), 1);
  const auto os = std::make_shared<core::OsFileSystem>();
  // The port is picked beforehand because the request's URL and the listener text expected on the
  // page are both built from it.
  const std::uint16_t port = core::testing::free_port();
  core::Settings settings;
  settings.network.port = port;
  // With this off, the page's Bonjour row is expected to read "off" below.
  settings.network.advertise_bonjour = false;
  settings.jobs.thumbnails = false;
  settings.jobs.detect_vr_content = false;
  const auto paths = core::AppPaths::below_home(dir.path());
  ASSERT_TRUE(core::SettingsStore::in_folder(paths.data_dir).save(*os, settings));

  auto options = HostOptions::platform_default();
  ASSERT_TRUE(options) << options.error().text();
  options->machine_name = "Test PC";
  options->executable = "/opt/Vorelan Server/vorelan";
  // The autostart folder lies in the temporary home, which keeps the test away from the user's own
  // autostart entries.
  options->autostart = std::make_shared<autostart::XdgAutostart>(dir / "config/autostart", os);
  options->advertiser = nullptr;
  auto host = AppHost::start(std::move(*options), [] {});
  ASSERT_TRUE(host) << host.error().text();
  // The host can be returned before its backend runs, so the test waits for that state and prints
  // the backend's failure text if it is not reached.
  ASSERT_TRUE(eventually([&] {
    return (*host)->shared()->state().kind == BackendState::Kind::Running;
  })) << (*host)->shared()->state().failure;

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // This request is what gives the server a connection, a client and sent bytes to report.
  const auto answer =
      core::testing::run_tool({"curl", "-s", "--max-time", "30", base + "/v1/library"});
  ASSERT_EQ(answer.exit_code, 0) << answer.err;

  model::AppModel model;
  ASSERT_TRUE(eventually([&] {
    // Each try applies a fresh snapshot, since the figures may reach it some time after curl has
    // finished. The checks below need the address, the count and the client, so the wait asks for
    // all three.
    model.apply((*host)->snapshot());
    return model.server.address && model.server.connections >= 1 && !model.connections.empty();
  }));

  gui::testing::PageHarness::Options o;
  o.size = {1180.0f, 2600.0f};
  gui::testing::PageHarness h(o);
  const auto& network = h.frames(2, [&](Ui& ui) { network_page(ui, model); });
  EXPECT_EQ(value_of(network, "This PC only (plain HTTP)"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(value_of(network, "Bonjour"), "off");
  // The expected number is taken from the model, as the wait accepts one connection or more.
  EXPECT_EQ(value_of(network, "Connections"), std::to_string(model.server.connections));
  EXPECT_NE(value_of(network, "Bytes sent"), "0 B");
  // The firewall card's facts are this PC's.
  EXPECT_NE(network.find("On this PC: the plain HTTP listener takes connections from this PC "
                         "only, at 127.0.0.1:" +
                         std::to_string(port) + "."),
            nullptr);

  // The client that asked shows as a card of the Screens page.
  const auto& screens = h.frames(2, [&](Ui& ui) { screens::show(ui, model); });
  // The client has the loopback address because curl ran on this machine, and the empty state's
  // text must be gone once a client is listed.
  EXPECT_NE(screens.find("127.0.0.1"), nullptr);
  EXPECT_EQ(screens.find("No headset has connected yet"), nullptr);

  (*host)->shutdown_once();
  ::unsetenv("VORELAN_HOME");
}

}  // namespace
}  // namespace keel::gui::panels
