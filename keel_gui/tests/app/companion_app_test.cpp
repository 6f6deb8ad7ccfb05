#include "keel/gui/app/companion_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "../updates/fake_engine.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/instance/claim.hpp"

namespace keel::gui::app {
namespace {

using namespace std::chrono_literals;
using core::testing::ManualClock;

server::platform::ScreenEntry playing_screen(std::string name, std::int64_t at_ms) {
  server::platform::ScreenEntry e;
  e.id = name;
  e.name = std::move(name);
  e.state = server::platform::ScreenState::Playing;
  e.at_ms = at_ms;
  return e;
}

// What the application asked of the server side.
struct BackendLog {
  int snapshots = 0;
  std::vector<std::string> dispatched;
  std::vector<bool> visible;
  int update_shutdowns = 0;
  int finishes = 0;
  /// What the backend's shutdown answers.
  std::optional<std::string> finish_failure;
  core::Settings settings;
  bool paused = false;
  bool playing = false;
  /// The library revision the snapshots carry; none: no library.
  std::optional<std::uint64_t> revision;
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(BackendLog& log) : log_(log) {}
  BackendSnapshot snapshot() override {
    ++log_.snapshots;
    BackendSnapshot s;
    s.settings = std::make_shared<core::Settings>(log_.settings);
    s.jobs.paused = log_.paused;
    s.taken_ms = 1'700'000'000'000;
    if (log_.playing) s.screens.push_back(playing_screen("Living room TV", s.taken_ms));
    if (log_.revision) s.library = core::library::LibrarySnapshot::empty_at(*log_.revision, 0);
    return s;
  }
  void dispatch(UiCommand command) override { log_.dispatched.push_back(debug_text(command)); }
  void set_window_visible(bool visible) override { log_.visible.push_back(visible); }
  std::optional<SessionHandler> session_handler() override { return std::nullopt; }
  void shut_down_for_update() override { ++log_.update_shutdowns; }
  std::optional<std::string> finish() override {
    ++log_.finishes;
    return log_.finish_failure;
  }

 private:
  BackendLog& log_;
};

// The native window as a list of what was asked of it.
class FakeWindow final : public NativeWindow {
 public:
  std::vector<std::string> calls;
  bool close_request = false;
  std::optional<bool> is_minimized = false;
  std::optional<Size> inside = Size{1180, 720};
  std::optional<Size> monitor = Size{1280, 800};
  bool dark_mode = true;

  void set_visible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
  void restore() override { calls.emplace_back("restore"); }
  void focus() override { calls.emplace_back("focus"); }
  void close() override { calls.emplace_back("close"); }
  bool close_requested() override { return std::exchange(close_request, false); }
  void cancel_close() override { calls.emplace_back("cancel-close"); }
  std::optional<bool> minimized() override { return is_minimized; }
  std::optional<Size> inner_size() override { return inside; }
  std::optional<Size> monitor_size() override { return monitor; }
  void set_inner_size(Size size) override {
    calls.push_back("size " + std::to_string(static_cast<int>(size.width)) + "x" +
                    std::to_string(static_cast<int>(size.height)));
    inside = size;
  }
  void set_clipboard(const std::string& text) override { calls.push_back("clipboard " + text); }
  void set_theme(ThemePreference preference) override {
    calls.push_back(preference == ThemePreference::Dark    ? "theme dark"
                    : preference == ThemePreference::Light ? "theme light"
                                                           : "theme system");
  }
  bool dark() const override { return dark_mode; }
};

struct TrayLog {
  std::deque<tray::TrayAction> pending;
  bool checked = false;
  std::vector<bool> paused;
  std::vector<std::optional<std::string>> updates;
  tray::TrayPresence presence = tray::TrayPresence::Shown;
};

class FakeTray final : public tray::Tray {
 public:
  explicit FakeTray(TrayLog& log) : log_(log) {}
  void set_paused(bool paused) override {
    if (log_.paused.empty() || log_.paused.back() != paused) log_.paused.push_back(paused);
  }
  void set_update(const std::optional<std::string>& version) override {
    if (log_.updates.empty() || log_.updates.back() != version) log_.updates.push_back(version);
  }
  std::vector<tray::TrayAction> drain() override {
    std::vector<tray::TrayAction> out(log_.pending.begin(), log_.pending.end());
    log_.pending.clear();
    return out;
  }
  bool pause_checked() const override { return log_.checked; }
  tray::TrayPresence presence() const override { return log_.presence; }

 private:
  TrayLog& log_;
};

// A dialog that answers from a queue and remembers its titles.
class FakePicker final : public Picker {
 public:
  FakePicker(std::vector<std::string>& titles, std::optional<std::filesystem::path> answer)
      : titles_(titles), answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    titles_.push_back(title);
    return answer_;
  }
  std::optional<std::filesystem::path> pick_file(const std::string& title) override {
    titles_.push_back(title);
    return answer_;
  }

 private:
  std::vector<std::string>& titles_;
  std::optional<std::filesystem::path> answer_;
};

class CompanionAppTest : public ::testing::Test {
 protected:
  // The full start over the fakes; `with_tray` decides whether an icon exists.
  std::unique_ptr<CompanionApp> make(bool with_tray, bool start_hidden,
                                     std::optional<core::InstanceLock> lock = std::nullopt,
                                     ShowWatcher::Spawn spawn = ShowWatcher::spawn_thread) {
    CompanionApp::Platform p;
    p.repaint = [this] { ++repaints_; };
    if (with_tray) p.tray = std::make_unique<FakeTray>(tray_);
    p.start_backend = [this](std::function<void()>) -> Result<std::unique_ptr<Backend>> {
      return std::unique_ptr<Backend>(std::make_unique<FakeBackend>(backend_));
    };
    p.picker = std::make_unique<FakePicker>(picker_titles_, picked_);
    p.make_engine = [this](std::function<void()>, bool) -> std::unique_ptr<updates::Engine> {
      return std::make_unique<updates::FakeEngine>(update_state_, update_calls_);
    };
    p.data_dir = home_.path();
    p.spawn = std::move(spawn);
    p.clock = &clock_;
    return CompanionApp::make(std::move(p), std::move(lock), start_hidden, window_);
  }

  // One frame's logic; the clock moves on by a frame.
  bool frame(CompanionApp& app) {
    const bool changed = app.logic(window_, nullptr);
    clock_.advance_ms(16);
    return changed;
  }

  core::testing::TempDir home_;
  ManualClock clock_;
  BackendLog backend_;
  TrayLog tray_;
  FakeWindow window_;
  std::vector<std::string> picker_titles_;
  std::optional<std::filesystem::path> picked_ = std::filesystem::path("/media/films");
  updates::UpdateState update_state_ = updates::UpdateState::idle(false);
  updates::FakeEngine::Calls update_calls_;
  std::atomic<int> repaints_{0};
};

TEST_F(CompanionAppTest, StartsHiddenOnlyWhenAnIconCanBringItBack) {
  struct Case {
    bool tray;
    bool start_hidden;
    bool hidden;
  };
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false},
                       Case{false, false, false}}) {
    backend_.visible.clear();
    window_.calls.clear();
    auto app = make(c.tray, c.start_hidden);
    SCOPED_TRACE(testing::Message() << "tray " << c.tray << " start_hidden " << c.start_hidden);
    EXPECT_EQ(app->hidden(), c.hidden);
    EXPECT_EQ(backend_.visible, std::vector<bool>{!c.hidden});
    EXPECT_EQ(window_.calls.size() == 1 && window_.calls[0] == "hide", c.hidden);
    // The first snapshot is in the model before the first frame.
    EXPECT_GE(backend_.snapshots, 1);
  }
}

// The icon is made at once and a host takes it when it can: until one shows it, closing quits
// and the Settings page says so; a window hidden behind an icon no host shows comes back.
TEST_F(CompanionAppTest, TheIconCountsOnceAHostShowsItAndAHiddenWindowIsNotStranded) {
  tray_.presence = tray::TrayPresence::Waiting;
  backend_.settings.app.close_to_tray = true;
  auto app = make(true, true);
  EXPECT_TRUE(app->hidden());
  EXPECT_FALSE(app->model().tray_present);
  frame(*app);
  EXPECT_TRUE(app->hidden());

  // No host took it within the wait: the window shows.
  tray_.presence = tray::TrayPresence::Absent;
  EXPECT_TRUE(frame(*app));
  EXPECT_FALSE(app->hidden());
  EXPECT_EQ(backend_.visible.back(), true);
  EXPECT_FALSE(app->model().tray_present);
  window_.calls.clear();
  window_.close_request = true;
  frame(*app);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"close"});

  // A host that starts later shows the icon: from then on closing hides the window.
  auto later = make(true, false);
  tray_.presence = tray::TrayPresence::Shown;
  window_.close_request = false;
  EXPECT_TRUE(frame(*later));
  EXPECT_TRUE(later->model().tray_present);
  window_.calls.clear();
  window_.close_request = true;
  frame(*later);
  EXPECT_TRUE(later->hidden());
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"cancel-close", "hide"}));
}

TEST_F(CompanionAppTest, ClosingHidesWithTheIconAndQuitEndsEvenThen) {
  backend_.settings.app.close_to_tray = true;
  auto app = make(true, false);
  frame(*app);
  window_.calls.clear();
  window_.close_request = true;
  frame(*app);
  EXPECT_TRUE(app->hidden());
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"cancel-close", "hide"}));
  EXPECT_EQ(backend_.visible.back(), false);

  // The menu's Quit closes for real, close-to-tray or not.
  window_.calls.clear();
  tray_.pending.push_back(tray::TrayAction::Quit);
  frame(*app);
  EXPECT_TRUE(app->quitting());
  EXPECT_EQ(window_.calls, std::vector<std::string>{"close"});
}

TEST_F(CompanionAppTest, ClosingEndsTheProgramWithoutTheSettingOrWithoutAnIcon) {
  for (const bool tray : {true, false}) {
    backend_.settings.app.close_to_tray = !tray;  // with the icon the setting is off
    auto app = make(tray, false);
    // The Settings page tells that closing quits exactly when there is no icon.
    EXPECT_EQ(app->model().tray_present, tray);
    frame(*app);
    window_.calls.clear();
    window_.close_request = true;
    frame(*app);
    EXPECT_FALSE(app->hidden()) << tray;
    EXPECT_EQ(window_.calls, std::vector<std::string>{"close"}) << tray;
  }
}

// The program's exit status follows how the server's shutdown ended.
TEST_F(CompanionAppTest, EndingTheBackendTellsWhyItsShutdownDidNotEndCleanly) {
  for (const auto& failure : std::vector<std::optional<std::string>>{
           std::nullopt, "the library state could not be written at shutdown"}) {
    backend_.finishes = 0;
    backend_.finish_failure = failure;
    auto app = make(false, false);
    frame(*app);
    EXPECT_EQ(app->end_backend(), failure);
    EXPECT_EQ(backend_.finishes, 1);
    // Once gone, nothing is stopped again.
    EXPECT_EQ(app->end_backend(), std::nullopt);
    EXPECT_EQ(backend_.finishes, 1);
  }
}

TEST_F(CompanionAppTest, AShowRequestShowsTheHiddenWindowWithFocus) {
  auto app = make(true, true);
  ASSERT_TRUE(app->hidden());
  window_.calls.clear();
  app->show_flag()->store(true);
  frame(*app);
  EXPECT_FALSE(app->hidden());
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show", "restore", "focus"}));
  EXPECT_EQ(backend_.visible.back(), true);
  EXPECT_FALSE(app->show_flag()->load());
}

TEST_F(CompanionAppTest, TheIconsEventsReachTheirHandlers) {
  auto app = make(true, true);
  tray_.checked = true;
  tray_.pending = {tray::TrayAction::SetPausedOn, tray::TrayAction::ShowWindow};
  frame(*app);
  EXPECT_EQ(backend_.dispatched, std::vector<std::string>{"PauseJobs(true)"});
  EXPECT_FALSE(app->hidden());
  // The model's paused state goes to the icon; the icon does not report it back as a click.
  backend_.paused = true;
  app->frame_asked();  // the host wakes the window on a change
  clock_.advance_ms(300);
  frame(*app);
  EXPECT_EQ(tray_.paused.back(), true);
  EXPECT_EQ(backend_.dispatched.size(), 1u);
}

TEST_F(CompanionAppTest, ATinyWindowGetsItsSizeBackAtMostEveryFiveSeconds) {
  auto app = make(false, false);
  window_.inside = Size{300, 200};
  core::testing::CapturedLog log;
  frame(*app);
  // 90 % of the 1280 × 800 monitor, but never more than 1180 × 720.
  EXPECT_EQ(window_.calls, std::vector<std::string>{"size 1152x720"});
  EXPECT_NE(log.text().find("the window was shown with almost no inside; giving it its size back"),
            std::string::npos);
  window_.inside = Size{300, 200};
  window_.calls.clear();
  clock_.advance_ms(4'000);
  frame(*app);
  EXPECT_TRUE(window_.calls.empty());
  clock_.advance_ms(1'000);
  window_.monitor = Size{1000, 600};
  frame(*app);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"size 900x540"});
  // A minimised window, or one whose state is unknown, is left alone.
  for (const std::optional<bool> minimized : {std::optional<bool>(true), std::optional<bool>()}) {
    window_.calls.clear();
    window_.inside = Size{300, 200};
    window_.is_minimized = minimized;
    clock_.advance_ms(6'000);
    frame(*app);
    EXPECT_TRUE(window_.calls.empty());
  }
}

TEST_F(CompanionAppTest, TheThemeChangesAtTheNextFrameAndSystemFirstChangesNothing) {
  auto app = make(false, false);
  frame(*app);
  EXPECT_TRUE(window_.calls.empty());
  backend_.settings.app.theme = core::Theme::Dark;
  app->frame_asked();  // the host wakes the window on a change
  clock_.advance_ms(300);
  frame(*app);  // the refresh reads the new setting
  frame(*app);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"theme dark"});
  backend_.settings.app.theme = core::Theme::System;
  app->frame_asked();  // the host wakes the window on a change
  clock_.advance_ms(300);
  frame(*app);
  frame(*app);
  EXPECT_EQ(window_.calls.back(), "theme system");
}

TEST_F(CompanionAppTest, ALibraryThatKeepsChangingRefreshesOnceASecondUnlessTheUserActs) {
  backend_.revision = 1;
  auto app = make(false, false);
  clock_.advance_ms(1'000);
  frame(*app);
  // A new revision at every snapshot: the host's wakes no longer bring the refresh forward.
  backend_.revision = 2;
  clock_.advance_ms(1'000);
  EXPECT_TRUE(frame(*app));
  int taken = backend_.snapshots;
  backend_.revision = 3;
  app->frame_asked();
  EXPECT_EQ(app->until_refresh(), CompanionApp::kIdleRefresh - std::chrono::milliseconds(16));
  clock_.advance_ms(300);
  EXPECT_FALSE(frame(*app));
  EXPECT_EQ(backend_.snapshots, taken);
  clock_.advance_ms(700);
  EXPECT_TRUE(frame(*app));
  EXPECT_EQ(backend_.snapshots, taken + 1);
  // A command of the user's does: its outcome shows a quarter of a second later.
  taken = backend_.snapshots;
  std::vector<UiCommand> rescan;
  rescan.emplace_back(cmd::Rescan{});
  app->handle_commands(window_, std::move(rescan));
  app->frame_asked();
  clock_.advance_ms(300);
  EXPECT_TRUE(frame(*app));
  EXPECT_EQ(backend_.snapshots, taken + 1);
  // Once the revision stands still, the wakes count again.
  clock_.advance_ms(1'000);
  frame(*app);
  taken = backend_.snapshots;
  app->frame_asked();
  clock_.advance_ms(300);
  EXPECT_TRUE(frame(*app));
  EXPECT_EQ(backend_.snapshots, taken + 1);
}

TEST_F(CompanionAppTest, AVisibleWindowRefreshesWhenAskedOrOnceASecond) {
  auto app = make(false, false);
  const int first = backend_.snapshots;  // the start takes one
  // Unasked: frames come and go without snapshots until a second has passed.
  EXPECT_FALSE(frame(*app));
  EXPECT_EQ(app->until_refresh(), CompanionApp::kIdleRefresh - std::chrono::milliseconds(16));
  clock_.advance_ms(900);
  EXPECT_FALSE(frame(*app));
  EXPECT_EQ(backend_.snapshots, first);
  clock_.advance_ms(100);
  EXPECT_TRUE(frame(*app));
  EXPECT_EQ(backend_.snapshots, first + 1);
  // Asked: a quarter of a second after the last refresh, and only once per asking.
  app->frame_asked();
  EXPECT_EQ(app->until_refresh(), CompanionApp::kRefreshEvery - std::chrono::milliseconds(16));
  clock_.advance_ms(100);
  EXPECT_FALSE(frame(*app));
  clock_.advance_ms(150);
  EXPECT_TRUE(frame(*app));
  EXPECT_EQ(backend_.snapshots, first + 2);
  clock_.advance_ms(300);
  EXPECT_FALSE(frame(*app));
  EXPECT_EQ(backend_.snapshots, first + 2);
}

TEST_F(CompanionAppTest, AHiddenWindowTakesNoSnapshotsButTheUpdatersLook) {
  auto app = make(true, true);
  const int at_start = backend_.snapshots;
  for (int i = 0; i < 20; ++i) {
    clock_.advance_ms(300);
    frame(*app);
  }
  EXPECT_EQ(backend_.snapshots, at_start);
  // A ready update makes the hidden window look once a minute.
  update_state_ = updates::UpdateState::ready("1.2.0");
  frame(*app);
  EXPECT_EQ(backend_.snapshots, at_start + 1);
  clock_.advance_ms(30'000);
  frame(*app);
  EXPECT_EQ(backend_.snapshots, at_start + 1);
  EXPECT_EQ(tray_.updates.back(), std::optional<std::string>("1.2.0"));
}

TEST_F(CompanionAppTest, CommandsRunInOrderAndTheFolderDialogRunsInPlace) {
  auto app = make(false, false);
  std::vector<UiCommand> commands;
  commands.emplace_back(cmd::Rescan{});
  commands.emplace_back(cmd::PickFolder{});
  commands.emplace_back(cmd::ShowPanel{Panel::Settings});
  commands.emplace_back(cmd::ClearCache{});
  commands.emplace_back(cmd::CopyText{"http://127.0.0.1:47800"});
  app->handle_commands(window_, std::move(commands));
  EXPECT_EQ(picker_titles_, std::vector<std::string>{"Add a library folder"});
  EXPECT_EQ(backend_.dispatched,
            (std::vector<std::string>{"Rescan", "AddFolder(\"/media/films\")", "ClearCache"}));
  EXPECT_EQ(app->panel(), Panel::Settings);
  EXPECT_EQ(window_.calls, std::vector<std::string>{"clipboard http://127.0.0.1:47800"});

  // A cancelled dialog adds nothing.
  picked_.reset();
  auto cancelled = make(false, false);
  backend_.dispatched.clear();
  std::vector<UiCommand> again;
  again.emplace_back(cmd::PickFolder{});
  cancelled->handle_commands(window_, std::move(again));
  EXPECT_TRUE(backend_.dispatched.empty());
}

TEST_F(CompanionAppTest, RevertDropsTheDraftsEditsAndANewPortRunsTheDiagnostics) {
  auto app = make(false, false);
  auto& draft = app->model().settings;
  draft.edited.network.port = 9;
  draft.error = "The port must be 1024 or higher.";
  std::vector<UiCommand> commands;
  commands.emplace_back(cmd::RevertSettings{});
  app->handle_commands(window_, std::move(commands));
  EXPECT_EQ(draft.edited, draft.saved);
  EXPECT_FALSE(draft.error);
  EXPECT_TRUE(backend_.dispatched.empty());

  backend_.settings.network.port = 47900;
  app->frame_asked();  // the host wakes the window on a change
  clock_.advance_ms(300);
  frame(*app);
  EXPECT_EQ(backend_.dispatched, std::vector<std::string>{"RunDiagnostics"});
  EXPECT_FALSE(app->model().port_changed);
}

TEST_F(CompanionAppTest, InstallWaitsWhileBusyAndRestartsWhenQuiet) {
  update_state_ = updates::UpdateState::ready("1.2.0");
  auto app = make(false, false);
  auto install = [&] {
    std::vector<UiCommand> commands;
    commands.emplace_back(cmd::InstallUpdate{});
    app->handle_commands(window_, std::move(commands));
  };
  // While a screen plays the click is answered with the reason and remembered.
  backend_.playing = true;
  install();
  EXPECT_EQ(update_calls_.install, 0);
  EXPECT_TRUE(app->model().update.restart_requested);
  EXPECT_TRUE(app->model().update.busy_reason);
  // Once quiet, the next click restarts.
  backend_.playing = false;
  install();
  EXPECT_EQ(update_calls_.install, 1);
  EXPECT_EQ(backend_.update_shutdowns, 1);
  EXPECT_FALSE(app->model().update.restart_requested);
  // A visible window comes back visible.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "restart-minimized"));

  std::vector<UiCommand> check;
  check.emplace_back(cmd::CheckForUpdates{});
  app->handle_commands(window_, std::move(check));
  EXPECT_EQ(update_calls_.check, 1);

  // From the icon of a hidden window: the relaunch is to come back hidden.
  auto hidden = make(true, true);
  tray_.pending.push_back(tray::TrayAction::RestartToUpdate);
  frame(*hidden);
  EXPECT_EQ(update_calls_.install, 2);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "restart-minimized"));
}

TEST_F(CompanionAppTest, WithoutAServerTheWindowsOwnCommandsStillWork) {
  auto app = CompanionApp::with_backend(
      std::make_unique<OfflineBackend>("The server could not start: no port"), nullptr, &clock_);
  ASSERT_FALSE(app->model().notices.empty());
  EXPECT_EQ(app->model().notices.front().text, "The server could not start: no port");
  std::vector<UiCommand> commands;
  commands.emplace_back(cmd::ShowPanel{Panel::Diagnostics});
  commands.emplace_back(cmd::CopyText{"x"});
  commands.emplace_back(cmd::CheckForUpdates{});
  commands.emplace_back(cmd::Rescan{});
  commands.emplace_back(cmd::Quit{});
  app->handle_commands(window_, std::move(commands));
  EXPECT_EQ(app->panel(), Panel::Diagnostics);
  EXPECT_TRUE(app->quitting());
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"clipboard x", "close"}));
  EXPECT_EQ(app->model().update.running_version, "1.0.0");
}

TEST_F(CompanionAppTest, TheShowWatcherAnswersASecondLaunch) {
  auto claim = instance::claim_instance(home_.path());
  ASSERT_TRUE(claim.lock);
  auto app = make(true, true, std::move(claim.lock));
  ASSERT_TRUE(app->has_watcher());
  // A second launch finds the lock held and leaves a show request.
  auto second = instance::claim_instance(home_.path());
  EXPECT_EQ(second.outcome, instance::InstanceClaim::Outcome::OtherInstance);
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!app->show_flag()->load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(app->show_flag()->load());
  EXPECT_GE(repaints_.load(), 1);
  frame(*app);
  EXPECT_FALSE(app->hidden());
}

TEST_F(CompanionAppTest, AWatcherThatCannotStartKeepsTheInstanceLock) {
  auto claim = instance::claim_instance(home_.path());
  ASSERT_TRUE(claim.lock);
  auto app = make(true, false, std::move(claim.lock), [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(app->has_watcher());
  EXPECT_TRUE(app->holds_lock());
  // Two copies would write the same state files: a second launch is still turned away.
  EXPECT_EQ(instance::claim_instance(home_.path()).outcome,
            instance::InstanceClaim::Outcome::OtherInstance);
  app.reset();
  EXPECT_EQ(instance::claim_instance(home_.path()).outcome,
            instance::InstanceClaim::Outcome::Acquired);
}

}  // namespace
}  // namespace keel::gui::app
