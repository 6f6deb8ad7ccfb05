/*
 * Checks what the GUI reads from a backend in three situations: the environment override for
 * packaging, a backend that only carries an error message, and a host still in its Starting state.
 * The last two go through the same pair of calls: dispatch sends a command in, and a fresh
 * snapshot shows what it changed. The host tests keep their own pointer to the HostShared that the
 * host uses, so they can alter its state directly and see the result in the next snapshot.
 */
#include <gtest/gtest.h>

#include "keel/core/testing/captured_log.hpp"
#include "keel/gui/backend/app_host.hpp"

namespace keel::gui {
namespace {

class FakeEnv final : public core::EnvironmentSource {
 public:
  std::optional<std::string> value;
  // Answers for one name only, so the "1" case passes only if force_packaged asks for exactly this
  // variable.
  std::optional<std::string> var(std::string_view name) const override {
    return name == "VORELAN_FORCE_PACKAGED" ? value : std::nullopt;
  }
  std::optional<std::string> account_home() const override { return std::nullopt; }
};

TEST(ForcePackaged, OnlyTheTextOne) {
  // Only the exact text "1" counts: "01" has the same numeric value and "true" reads as yes, yet
  // both must give false, as must an empty or unset variable.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, want] : cases) {
    FakeEnv env;
    env.value = value;
    EXPECT_EQ(force_packaged(env), want) << value.value_or("(unset)");
  }
}

TEST(OfflineBackend, ShowsItsMessageUntilDismissed) {
  OfflineBackend offline("The server could not start: i/o error: disk gone");
  auto s = offline.snapshot();
  ASSERT_EQ(s.notices.size(), 1U);
  EXPECT_EQ(s.notices[0],
            (Notice{"The server could not start: i/o error: disk gone", NoticeKind::Error}));
  EXPECT_EQ(s.library->revision(), 0U);
  EXPECT_EQ(*s.settings, core::Settings{});
  EXPECT_TRUE(s.connections.empty());
  EXPECT_FALSE(s.cache);
  EXPECT_FALSE(offline.session_handler());
  offline.dispatch(cmd::Rescan{});
  // An unrelated command must leave the notice in place; only the dismissal below clears it.
  EXPECT_EQ(offline.snapshot().notices.size(), 1U);
  offline.dispatch(cmd::DismissNotices{});
  EXPECT_TRUE(offline.snapshot().notices.empty());
}

// A host whose composition never finishes: it stays Starting.
std::unique_ptr<AppHost> starting_host(std::shared_ptr<HostShared> shared) {
  auto options = std::make_shared<HostOptions>();
  // Read the paths before the next statement moves `shared` away.
  options->paths = shared->paths();
  return std::make_unique<AppHost>(std::make_unique<HostRuntime>(), std::move(shared),
                                   std::move(options));
}

TEST(AppHostSnapshot, BeforeTheServerRunsItShowsTheStartAndTheReadSettings) {
  core::Settings read;
  read.network.port = 48123;
  auto shared = std::make_shared<HostShared>(core::AppPaths::below_home("/h"),
                                             std::make_shared<core::Settings>(read), nullptr);
  // Passes a copy of the pointer, so the test can go on changing the state the host reads.
  auto host = starting_host(shared);
  auto s = host->snapshot();
  EXPECT_EQ(s.server.state.kind, server::ServerState::Kind::Starting);
  EXPECT_EQ(s.library->revision(), 0U);
  EXPECT_EQ(s.library->items().size(), 0U);
  EXPECT_TRUE(s.connections.empty());
  EXPECT_FALSE(s.cache);
  EXPECT_EQ(s.settings->network.port, 48123);
  EXPECT_GT(s.taken_ms, 0);

  // A refusal shows as an extra error notice in every snapshot until dismissed.
  shared->notices().push(NoticeKind::Info, "hello");
  shared->notices().set_settings_error("server: port busy");
  shared->hand_over({"invite", "abc"});
  ASSERT_TRUE(shared->try_take(HostShared::Busy::Firewall));
  s = host->snapshot();
  EXPECT_EQ(s.notices, (std::vector<Notice>{{"hello", NoticeKind::Info},
                                            {"The settings were not applied: server: port busy",
                                             NoticeKind::Error}}));
  EXPECT_EQ(s.handover, (std::vector<Handover>{{"invite", "abc"}}));
  // The taken Firewall slot is the third of the five flags.
  EXPECT_EQ(s.busy, (std::array<bool, 5>{false, false, true, false, false}));
  // Taking a snapshot drains the handover, so "invite" appears once, while both notices stay.
  s = host->snapshot();
  EXPECT_EQ(s.notices.size(), 2U);
  EXPECT_TRUE(s.handover.empty());

  // While not running, every command is dropped with a debug line and no notice.
  core::testing::CapturedLog log;
  // The level is global to the process, so it is put back to info after the two dispatches.
  spdlog::set_level(spdlog::level::debug);
  host->dispatch(cmd::LinkJellyfin{"http://h", "anna", "hunter2"});
  host->dispatch(cmd::DismissNotices{});
  spdlog::set_level(spdlog::level::info);
  EXPECT_NE(log.text().find("debug ignored: the backend is not running command=LinkJellyfin { "
                            "address: \"http://h\", username: \"anna\", password: <hidden> }"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  // The dismissal was dropped too, so both notices remain.
  EXPECT_EQ(host->snapshot().notices.size(), 2U);

  shared->set_failed("state file: written by a newer version");
  s = host->snapshot();
  EXPECT_EQ(s.server.state, server::ServerState::failed("state file: written by a newer version"));
}

}  // namespace
}  // namespace keel::gui
