/*
 * Exercises byte formatting, the opening of addresses, the settings worker and the diagnostics
 * refresh, mostly against real temporary files. WorkerRig joins a settings controller with a
 * scripted target, a store on disk and a HostShared, and runs the coroutines to their end on its
 * own io context. What they did is then read from the controller's current settings, from
 * settings.json and from the notices in HostShared. The opener test starts a shell script instead
 * and polls the log that it writes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/fake_settings_target.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/tool_stubs.hpp"
#include "keel/gui/format/format.hpp"
#include "keel/gui/tasks/host_tasks.hpp"
#include "keel/gui/tasks/settings_worker.hpp"
#include "keel/gui/tasks/system_open.hpp"

namespace keel::gui::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary, so two states of a file compare byte for byte. A file that cannot be opened
// gives an empty string, which lets the opener test poll a log that does not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Small values get one decimal and large ones none: 1280 / 1024 = 1.25 prints as 1.2, while
// 102'400 is plain 100. One byte short of a MiB stays in KiB and rounds up to 1024. TiB is the
// last unit, so the largest 64-bit value becomes 2^64 / 2^40 = 16777216 TiB.
TEST(FormatBytes, UnitsOf1024) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},
      {1536, "1.5 KiB"},
      {102'400, "100 KiB"},
      {1'048'575, "1024 KiB"},
      {1'048'576, "1.0 MiB"},
      {std::uint64_t{1} << 50, "1024 TiB"},
      {~std::uint64_t{0}, "16777216 TiB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format::format_bytes(n), text) << n;
}

// The scheme is matched in any letter case and a host must follow it. Blanks, line breaks, a
// leading dash and raw non-ASCII bytes are refused as well, since an accepted address is handed to
// another program as an argument.
TEST(OpenUrl, OnlyHttpAndHttpsAddressesWithAHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/help", true},
      {"http://192.168.1.5:8096/web", true},
      {"HTTPS://Example.com", true},
      {"http://[::1]:47800/", true},
      {"https://user@host/x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"http:///path", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--help", false},
      {"-https://example.com", false},
      {"https://ex\xc3\xa4mple.com", false},
      {"ftp://example.com", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_openable_url(url), ok) << url;
}

// The script logs how many arguments it got and then the first one, so both a split address and an
// altered one would show.
TEST(OpenUrl, TheOpenerGetsTheAddressAsItsOneArgument) {
  core::testing::TempDir dir;
  const auto opener = dir.write_file(
      "opener", "#!/bin/sh\necho \"$#\" >> \"$0.log\"\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  // Full of characters that a shell would act on, such as $(...), ; | and backquotes. It must
  // arrive unchanged, which it would not if it passed through a shell.
  const std::string url = "https://example.com/a?b=1&c=$(touch${IFS}x);d|e`f`";
  ASSERT_TRUE(open_url(url, opener));
  const auto log = opener.string() + ".log";
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The opener may still be running when open_url returns, so its log is polled. The log starts
  // with "1" and a line break, so a search from index 2 finds the break that ends the address, and
  // with it a complete log.
  while (slurp(log).find('\n', 2) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slurp(log), "1\n" + url + "\n");

  auto refused = open_url("file:///etc/passwd", opener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only http and https addresses are opened");
  // A program that does not exist has to come back as a failed result.
  EXPECT_FALSE(open_with_system("x", dir / "missing-opener"));
}

// A controller over scripted targets and a real settings.json, with the host state.
class WorkerRig {
 public:
  WorkerRig() {
    target = std::make_shared<core::testing::FakeSettingsTarget>("server", log);
    core::Settings initial;
    initial.folders.push_back({"/media/films", true});
    // Quick stand-ins answer "-version" like the real tools.
    core::testing::write_version_stubs(dir);
    initial.tools.ffmpeg_path = dir / "bin/ffmpeg";
    initial.tools.ffprobe_path = dir / "bin/ffprobe";
    controller = std::make_shared<core::SettingsController>(
        initial, core::SettingsController::TargetList{target},
        std::make_shared<core::StoreSink>(core::SettingsStore::in_folder(dir.path()), fs_view),
        events, io.get_executor());
  }

  /// Sends the operations, closes the channel and runs the worker to its end.
  void run(std::vector<SettingsOp> ops) {
    // A new channel for each call, so one rig can run several batches against the same controller.
    auto [tx, rx] = make_settings_channel();
    for (auto& op : ops) tx.send(std::move(op));
    // Closing is what lets the worker finish: it handles the queued operations, then finds the
    // channel closed and returns, and run_co with it.
    tx.close();
    core::testing::run_co(io, run_settings_worker(std::move(rx), controller, shared));
  }

  core::testing::TempDir dir;
  std::shared_ptr<core::OsFileSystem> fs_view = std::make_shared<core::OsFileSystem>();
  std::shared_ptr<core::EventBus> events = core::EventBus::make();
  std::shared_ptr<core::testing::TargetCallLog> log =
      std::make_shared<core::testing::TargetCallLog>();
  std::shared_ptr<core::testing::FakeSettingsTarget> target;
  // Declared before the controller, which holds this context's executor and so has to be destroyed
  // first.
  boost::asio::io_context io;
  std::shared_ptr<core::SettingsController> controller;
  int repaints = 0;
  std::shared_ptr<HostShared> shared = std::make_shared<HostShared>(
      core::AppPaths::below_home("/h"), std::make_shared<core::Settings>(), [this] { ++repaints; });
};

TEST(SettingsWorker, AppliesInOrderAndKeepsTheLastRefusal) {
  WorkerRig rig;
  std::vector<SettingsOp> ops;
  ops.push_back({SettingsOp::AddFolder{"/media/tv"}});
  // The rig's own folder with a trailing slash. It counts as a duplicate, so the list ends at two
  // entries, and the refusal quotes the path as it was sent.
  ops.push_back({SettingsOp::AddFolder{"/media/films/"}});
  rig.run(std::move(ops));
  const auto& folders = rig.controller->current()->folders;
  ASSERT_EQ(folders.size(), 2U);
  EXPECT_EQ(folders[1].path, fs::path("/media/tv"));
  EXPECT_NE(slurp(rig.dir / "settings.json").find("/media/tv"), std::string::npos);
  EXPECT_EQ(rig.shared->notices().settings_error(), "/media/films/ is already in the list.");
  // One repaint for each operation, the refused one included.
  EXPECT_EQ(rig.repaints, 2);

  // No change clears the refusal and writes nothing.
  const auto saved = slurp(rig.dir / "settings.json");
  std::vector<SettingsOp> none;
  none.push_back({SettingsOp::RemoveFolder{"/not/listed"}});
  rig.run(std::move(none));
  EXPECT_EQ(rig.shared->notices().settings_error(), std::nullopt);
  EXPECT_EQ(slurp(rig.dir / "settings.json"), saved);
  // Of the three operations only the adding of /media/tv reached the target; neither the duplicate
  // nor the removal of an unlisted folder did.
  EXPECT_EQ(rig.log->calls().size(), 1U);
}

TEST(SettingsWorker, ARefusingTargetLeavesTheSettingsAsTheyWere) {
  WorkerRig rig;
  // The target's next answer is a refusal, which has to stop the change before it is stored.
  rig.target->script(tl::make_unexpected(core::Error::settings_apply("server", "port busy")));
  core::testing::CapturedLog log;
  std::vector<SettingsOp> ops;
  auto next = std::make_unique<core::Settings>();
  next->network.port = 48001;
  ops.push_back({SettingsOp::Replace{std::move(next)}});
  rig.run(std::move(ops));
  EXPECT_EQ(rig.controller->current()->network.port, core::Settings{}.network.port);
  EXPECT_EQ(rig.shared->notices().settings_error(), "server: port busy");
  EXPECT_NE(log.text().find("warning a settings change was refused why=server: port busy"),
            std::string::npos);
  // No earlier change was saved here, so the missing file proves that the refused one was not
  // written either.
  EXPECT_FALSE(fs::exists(rig.dir / "settings.json"));
}

// Answers with an error or with nothing, so the refresh needs no system firewall and its verdict
// becomes Unreadable.
class NoFirewall final : public server::diagnostics::FirewallProbe {
 public:
  boost::asio::awaitable<tl::expected<std::string, std::string>> list_inbound_rules() override {
    co_return tl::make_unexpected(std::string("no firewall here"));
  }
  boost::asio::awaitable<tl::expected<server::diagnostics::NetworkCategory, std::string>>
  active_network_category() override {
    co_return tl::make_unexpected(std::string("no network here"));
  }
  std::optional<std::string> program_path() const override { return std::nullopt; }
};

TEST(RefreshDiagnostics, ReportsAToolOnlyWhenTheStoredResultLackedIt) {
  WorkerRig rig;
  auto running = std::make_shared<Running>();
  // Blocking work goes to the same context as the coroutine, so running that one context completes
  // both.
  running->blocking = rig.io.get_executor();
  auto core =
      std::make_shared<HostCore>(HostCore{running, rig.controller, make_settings_channel().first});
  auto probe = std::make_shared<NoFirewall>();
  auto refresh = [&] {
    core::testing::run_co(rig.io, refresh_diagnostics(rig.shared, core, probe));
  };

  refresh();  // the first result: nothing to compare with
  EXPECT_TRUE(rig.shared->notices().list().empty());
  const auto record = rig.shared->diagnostics();
  ASSERT_TRUE(record.tools && record.tools->ffmpeg.path);
  EXPECT_EQ(*record.tools->ffmpeg.path, rig.dir / "bin/ffmpeg");
  ASSERT_TRUE(record.firewall);
  EXPECT_EQ(record.firewall->server.kind, server::diagnostics::FirewallVerdict::Kind::Unreadable);

  // Only the stored record loses ffprobe; the stub is still on disk. The next refresh finds it
  // again, which looks like a tool installed in the meantime.
  rig.shared->with_diagnostics([](DiagnosticsRecord& d) { d.tools->ffprobe.path.reset(); });
  refresh();
  ASSERT_EQ(rig.shared->notices().list().size(), 1U);
  EXPECT_TRUE(rig.shared->notices().list()[0].text.starts_with("A tool that was missing"));
  refresh();  // still found: no second notice
  EXPECT_EQ(rig.shared->notices().list().size(), 1U);

  // Another refresh running: this one returns at once.
  ASSERT_TRUE(rig.shared->try_take(HostShared::Busy::ToolSearch));
  // With the record cleared, a search that did run would fill it in again. It has to stay empty
  // while the test holds the busy flag.
  rig.shared->with_diagnostics([](DiagnosticsRecord& d) { d.tools.reset(); });
  refresh();
  EXPECT_FALSE(rig.shared->diagnostics().tools);
}

}  // namespace
}  // namespace keel::gui::tasks
