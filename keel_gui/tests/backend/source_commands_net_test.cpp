/*
 * Drives an AppHost with link and unlink commands against a fake Jellyfin server and checks the
 * outcome in the host's snapshot and, for linking, over HTTP on the host's own port. The outcome
 * may arrive after dispatch has returned, so the tests poll the snapshot before they check
 * anything else. Every test gets its own folder, port, fake and host.
 */
#include <gtest/gtest.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/json.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "support/fake_jellyfin.hpp"
#include "support/raw_client.hpp"

// The window's Jellyfin commands through the whole host: dispatch starts the task on the
// server runtime, the status poller brings the outcome into the snapshot, and the hosted
// server's own status endpoint reports it.
namespace keel::gui {
namespace {

using core::testing::eventually;
using server::testing::FakeJellyfin;

class SourceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // HostOptions carries no port here, so the settings have to be saved under the same paths
    // before the host starts; that is how it comes to listen on port_.
    core::Settings s;
    s.network.port = port_;
    s.network.advertise_bonjour = false;
    const core::OsFileSystem os;
    ASSERT_TRUE(core::SettingsStore::in_folder(paths().data_dir).save(os, s));
    HostOptions options;
    options.paths = paths();
    options.machine_name = "Test PC";
    options.executable = dir_ / "vorelan";
    auto started = AppHost::start(std::move(options), nullptr);
    ASSERT_TRUE(started) << started.error().text();
    host_ = std::move(*started);
    ASSERT_TRUE(eventually([&] {
      return host_->shared()->state().kind == BackendState::Kind::Running;
    })) << host_->shared()->state().failure;
  }

  core::AppPaths paths() const { return core::AppPaths::below_home(dir_.path()); }

  core::json::Value jellyfin_status() {
    server::testing::RawClient c(port_);
    c.send(
        "GET /v1/jellyfin-source/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // A body that is not JSON becomes an empty Value, so the caller's comparison fails instead of
    // the parse.
    return core::json::parse(c.read_response().body).value_or(core::json::Value());
  }

  // A status that has not arrived yet matches neither true nor false, so waiting for false also
  // waits for the first poll.
  bool snapshot_says_linked(bool linked) {
    const auto jellyfin = host_->snapshot().sources.jellyfin;
    return jellyfin && jellyfin->view.is_object() && jellyfin->view["linked"] == linked;
  }

  bool has_notice_from(std::string_view prefix) {
    for (const auto& n : host_->snapshot().notices) {
      if (n.text.starts_with(prefix)) return true;
    }
    return false;
  }

  core::testing::TempDir dir_;
  std::uint16_t port_ = core::testing::free_port();
  FakeJellyfin jellyfin_;
  // Declared last and so destroyed first, while the folder and the fake server still exist.
  std::unique_ptr<AppHost> host_;
};

TEST_F(SourceCommands, JellyfinLinksAndUnlinksFromTheWindowsCommands) {
  ASSERT_TRUE(eventually([&] { return snapshot_says_linked(false); }));

  host_->dispatch(
      cmd::LinkJellyfin{jellyfin_.base(), FakeJellyfin::kUser, FakeJellyfin::kPassword});
  ASSERT_TRUE(eventually([&] { return snapshot_says_linked(true); }));
  EXPECT_EQ(jellyfin_status()["linked"], true);
  EXPECT_EQ(jellyfin_status()["server"]["address"], jellyfin_.base());
  EXPECT_FALSE(has_notice_from("Jellyfin"));

  host_->dispatch(cmd::UnlinkJellyfin{});
  ASSERT_TRUE(eventually([&] { return snapshot_says_linked(false); }));
  EXPECT_EQ(jellyfin_status()["linked"], false);
}

TEST_F(SourceCommands, AFailedSignInIsOneNotice) {
  host_->dispatch(cmd::LinkJellyfin{jellyfin_.base(), FakeJellyfin::kUser, "wrong"});
  // Waits on the short prefix only, so that a notice with other wording fails the next check with
  // its own message and not by a timeout.
  ASSERT_TRUE(eventually([&] { return has_notice_from("Jellyfin"); }));
  EXPECT_TRUE(has_notice_from("Jellyfin: Jellyfin did not accept that name and password."));
  EXPECT_FALSE(host_->snapshot().source_busy);
}

}  // namespace
}  // namespace keel::gui
